// Exports of pattern simulation and synthetic scans.
#include <new>

#include "engine/engine.h"
#include "pallomir.h"
#include "prep/simulate.h"
#include "prep/synthesize.h"

using namespace pm;

namespace {

// Turns the C arguments into what the simulation takes: orientations hold 4 floats per pattern, so
// n = 3 is passed on with a count of 12.
ErrorCode simulate(Engine& engine, uint32_t phase, const uint64_t* cells, const float* orientations, uint64_t n,
                   uint32_t full_res, float* out, uint64_t out_len) {
  // Full is chosen only if it is asked for and binning is not 1. At binning 1 a nonzero full_res
  // still gives Binned.
  const PatternVariant variant =
      full_res != 0 && engine.settings.binning != 1 ? PatternVariant::Full : PatternVariant::Binned;
  // An n whose 4 n wraps is refused by the simulation's own count checks.
  const uint64_t orientation_count = n * 4;
  return simulate_patterns(engine, phase, cells, n, orientations, orientation_count, variant, out, out_len);
}

}  // namespace

extern "C" {

// The wrapper only translates failures: 0 on success, otherwise -1 with the error recorded under
// "simulate". The count checks happen further down.
PM_API int32_t pm_simulate(PmEngine* handle, uint32_t phase, const uint64_t* cells, const float* orientations,
                           uint64_t n, uint32_t full_res, float* out, uint64_t out_len) {
  Engine& engine = *engine_from(handle);
  ErrorCode error;
  try {
    error = simulate(engine, phase, cells, orientations, n, full_res, out, out_len);
  } catch (const std::bad_alloc&) {
    error = ErrorCode::OutOfMemory;
  }
  if (error == ErrorCode::None) return 0;
  record_error(engine, "simulate", error);
  return -1;
}

// Follows the same 0 or -1 convention, with its errors recorded under "synthesize".
PM_API int32_t pm_synthesize(PmEngine* handle, float* orientations, int32_t* phases, int32_t* grains, uint64_t n) {
  Engine& engine = *engine_from(handle);
  ErrorCode error;
  try {
    error = synthesize_scan(engine, orientations, phases, grains, n);
  } catch (const std::bad_alloc&) {
    error = ErrorCode::OutOfMemory;
  }
  if (error == ErrorCode::None) return 0;
  record_error(engine, "synthesize", error);
  return -1;
}

}  // extern "C"
