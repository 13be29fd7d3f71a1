// pm_events: hands queued event lines to the host.
#include "engine/engine.h"

extern "C" PM_API uint64_t pm_events(PmEngine* handle, char* buf, uint64_t cap) {
  if (!handle) return 0;
  pm::Engine& engine = *pm::engine_from(handle);
  size_t room = cap > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(cap);
  return pm::drain_events(engine.events, buf, room);
}
