// The Engine's side of its GpuSession: set-up in pm_create, release in
// pm_destroy, and the refused-dispatch detail of pm_error.
#include "gpu/session_hooks.h"

#include "engine/engine.h"

namespace pm {

ErrorCode open_gpu_session(Engine& engine) { return init_gpu_session(engine.gpu, *engine.device); }

void close_gpu_session(Engine& engine) { release_gpu_session(engine.gpu); }

void append_refused_dispatch(Engine& engine) {
  append_refused_dispatch_detail(engine.gpu, engine.error_text, engine.error_len, kErrorTextCapacity);
}

}  // namespace pm
