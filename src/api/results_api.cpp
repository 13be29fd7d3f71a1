// Exports of the results family: result arrays, maps, IPF colour keys and
// result texts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "pallomir.h"
#include "results/ipf_key.h"
#include "results/result_maps.h"
#include "results/result_text.h"

using namespace pm;

// Copies results out to the host as raw arrays, painted maps, colour key images and texts. Each
// export passes the caller's buffer or a kind number to a function of the results code, then turns
// its outcome into a return value. On failure the error is recorded under the operation's name and
// -1 is returned.
static_assert(sizeof(PmIpfKeyBox) == 24, "PmIpfKeyBox is six 32-bit floats");
// The four bounds fill bytes 0 to 15, so lo and hi must follow at 16 and 20 for the host to read
// them correctly.
static_assert(offsetof(PmIpfKeyBox, lo) == 16 && offsetof(PmIpfKeyBox, hi) == 20);

extern "C" {

// ---- arrays, maps and keys ----

PM_API int64_t pm_results(PmEngine* handle, int32_t kind, void* out, uint64_t out_bytes) {
  Engine& engine = *engine_from(handle);
  Result<uint64_t> copied = copy_results(engine, kind, out, out_bytes);
  if (copied.ok()) return static_cast<int64_t>(copied.value());
  record_error(engine, "results", copied.error());
  return -1;
}

PM_API int32_t pm_map(PmEngine* handle, uint32_t kind, void* out, uint64_t out_bytes) {
  Engine& engine = *engine_from(handle);
  const ErrorCode err = paint_map(engine, kind, static_cast<uint8_t*>(out), out_bytes);
  if (err == ErrorCode::None) return 0;
  record_error(engine, "map", err);
  return -1;
}

PM_API int32_t pm_ipf_key(PmEngine* handle, uint32_t phase, uint32_t size, int32_t lower, void* out,
                          uint64_t out_bytes, PmIpfKeyBox* box) {
  Engine& engine = *engine_from(handle);
  IpfKeyBoxValues values;
  const ErrorCode err = ipf_key_image(engine, phase, size, lower != 0, static_cast<uint8_t*>(out),
                                      out_bytes, box != nullptr ? &values : nullptr);
  // Leaving here on an error keeps the caller's box unchanged.
  if (err != ErrorCode::None) {
    record_error(engine, "ipf_key", err);
    return -1;
  }
  *box = PmIpfKeyBox{values.xmin, values.ymin, values.xmax, values.ymax, values.lo_deg, values.hi_deg};
  return 0;
}

// ---- result texts ----

PM_API int64_t pm_export(PmEngine* handle, uint32_t kind, char* out, uint64_t cap) {
  Engine& engine = *engine_from(handle);
  // The text is built afresh on each call, so asking for the length and then fetching does the
  // work twice.
  Result<ResultText> built = write_result_text(engine, kind);
  if (!built.ok()) {
    record_error(engine, "export", built.error());
    return -1;
  }
  const ResultText& text = built.value();
  // Copied whole or not at all, with no terminator added; the length comes back either way.
  if (out != nullptr && cap >= text.length) std::memcpy(out, text.bytes.get(), text.length);
  return static_cast<int64_t>(text.length);
}

}  // extern "C"
