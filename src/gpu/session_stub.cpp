// Placeholder session hooks until the GPU session (staging blocks, permanent
// buffers, refused-dispatch record) is built: nothing to obtain or release.
#include "engine/engine.h"
#include "gpu/session_hooks.h"

namespace pm {

ErrorCode open_gpu_session(Engine& /*engine*/) { return ErrorCode::None; }
void close_gpu_session(Engine& /*engine*/) {}
void append_refused_dispatch(Engine& /*engine*/) {}

}  // namespace pm
