// pm_configure, pm_settings, pm_set_geometry, pm_get_geometry.
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "engine/settings_json.h"

// Passes settings as JSON text and geometry as a fixed record between the host and the Engine
// behind the handle. Each export turns away a null handle before touching the Engine. Only
// pm_configure records an error; the others return 0 or do nothing.
extern "C" PM_API int32_t pm_configure(PmEngine* handle, const char* text, uint64_t len) {
  if (!handle) return -1;
  pm::Engine& engine = *pm::engine_from(handle);
  pm::ErrorCode err;
  try {
    // Null text is accepted only with length 0, where it becomes an empty view; a null pointer
    // with a length would give a view over no memory.
    if (!text && len) {
      err = pm::ErrorCode::BadLength;
    } else {
      std::string_view json = text ? std::string_view(text, static_cast<size_t>(len)) : std::string_view{};
      err = pm::apply_settings_json(engine.settings, json);
    }
  } catch (const std::bad_alloc&) {
    err = pm::ErrorCode::OutOfMemory;
  }
  if (err == pm::ErrorCode::None) return 0;
  pm::record_error(engine, "configure", err);
  return -1;
}

extern "C" PM_API uint64_t pm_settings(PmEngine* handle, char* buf, uint64_t cap) {
  if (!handle) return 0;
  pm::Engine& engine = *pm::engine_from(handle);
  pm::Result<std::string> text = pm::settings_to_json(engine.settings);
  if (!text.ok()) return 0;
  const std::string& s = text.value();
  // Copies at most cap bytes and adds no terminator. The full size is returned even when the copy
  // is cut, so a call with a null buf tells the host how much room to bring.
  if (buf && cap) std::memcpy(buf, s.data(), cap < s.size() ? static_cast<size_t>(cap) : s.size());
  return s.size();
}

extern "C" PM_API void pm_set_geometry(PmEngine* handle, const PmGeometry* geometry) {
  if (!handle || !geometry) return;
  pm::geometry_from_record(*geometry, pm::engine_from(handle)->geometry);
}

extern "C" PM_API void pm_get_geometry(PmEngine* handle, PmGeometry* out) {
  if (!handle || !out) return;
  pm::geometry_to_record(pm::engine_from(handle)->geometry, *out);
}
