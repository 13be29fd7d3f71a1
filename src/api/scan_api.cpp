// Exports of the scan family: opening, installing, describing and closing the
// pattern source.
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "engine/engine.h"
#include "pallomir.h"
#include "scan/open_scan.h"
#include "scan/scan_info.h"
#include "scan/scan_source.h"
#include "scan/set_patterns.h"

using namespace pm;

// PmScanInfo crosses the C boundary by value, so its layout is pinned here: a moved field stops
// the build instead of making callers read the wrong bytes.
static_assert(sizeof(PmScanInfo) == 48);
static_assert(offsetof(PmScanInfo, format) == 28);
static_assert(offsetof(PmScanInfo, voltage) == 32);
static_assert(offsetof(PmScanInfo, size) == 40);

extern "C" {

// Returns 0, or -1 once the error is recorded in the engine. Running out of memory becomes an
// error code, since a C caller cannot catch the exception.
PM_API int32_t pm_open_scan(PmEngine* handle, const char* text, uint64_t text_len) {
  Engine& engine = *engine_from(handle);
  ErrorCode err;
  try {
    // A null text becomes an empty view whatever text_len says, so the length is never paired with
    // a null pointer.
    std::string_view paths = text == nullptr ? std::string_view{} : std::string_view(text, text_len);
    err = open_scan(engine, paths, scan_open_options(engine));
  } catch (const std::bad_alloc&) {
    err = ErrorCode::OutOfMemory;
  }
  if (err == ErrorCode::None) return 0;
  record_error(engine, "open_scan", err);
  return -1;
}

PM_API int32_t pm_set_patterns(PmEngine* handle, const void* data, uint64_t byte_len,
                               uint32_t pixel_type, uint32_t rows, uint32_t cols,
                               uint32_t height, uint32_t width) {
  Engine& engine = *engine_from(handle);
  ErrorCode err;
  try {
    err = set_patterns(engine, data, byte_len, pixel_type, rows, cols, height, width);
  } catch (const std::bad_alloc&) {
    err = ErrorCode::OutOfMemory;
  }
  if (err == ErrorCode::None) return 0;
  record_error(engine, "set_patterns", err);
  return -1;
}

PM_API void pm_close_scan(PmEngine* handle) { close_scan(*engine_from(handle)); }

PM_API void pm_scan_info(PmEngine* handle, PmScanInfo* out) {
  if (out != nullptr) *out = scan_info(*engine_from(handle));
}

// Copies at most cap bytes, adds no terminator and returns the number copied: a 6-byte label with
// cap 4 gives 4.
PM_API uint64_t pm_scan_format(PmEngine* handle, char* buf, uint64_t cap) {
  std::string_view label = scan_format_label(*engine_from(handle));
  if (buf == nullptr) return 0;
  uint64_t n = std::min<uint64_t>(cap, label.size());
  // An empty view may hold a null pointer, which memcpy must not get even for 0 bytes.
  if (n) std::memcpy(buf, label.data(), n);
  return n;
}

}  // extern "C"
