// pm_error: hands out the last failure text once.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "gpu/device.h"
#include "gpu/session_hooks.h"
#include "pallomir.h"

using namespace pm;

// Gives the host one failure text per call, with the engine's recorded error going before the
// device's pending one, which then stays for the next call.
extern "C" PM_API uint64_t pm_error(PmEngine* handle, char* buf, uint64_t cap) {
  Engine& engine = *engine_from(handle);
  append_refused_dispatch(engine);
  if (buf == nullptr) cap = 0;
  uint64_t n = 0;
  if (engine.error_len > 0) {
    n = std::min<uint64_t>(cap, engine.error_len);
    if (n) std::memcpy(buf, engine.error_text, n);
  } else if (engine.device != nullptr && !engine.device->pending_error.empty()) {
    FixedText<kDeviceErrorCapacity>& pending = engine.device->pending_error;
    n = std::min<uint64_t>(cap, pending.len);
    if (n) std::memcpy(buf, pending.data, n);
    pending.clear();
  }
  // Cleared even when buf was null or too short, so the recorded text cannot be fetched twice.
  engine.error_len = 0;
  return n;
}
