// Exports of the indexing family: the chance level, direct matching of cell
// lists and the indexing run.
#include <cstddef>
#include <new>
#include <vector>

#include "engine/engine.h"
#include "index/index_cells_args.h"
#include "index/index_run.h"
#include "index/match_core.h"
#include "index/sweep_options.h"
#include "prep/cell_lists.h"
#include "pallomir.h"

using namespace pm;

// Matches patterns against the loaded phases, either directly on a cell list from the caller or as
// a run that is begun once and then advanced step by step. Direct calls check their buffers, build
// MatchOptions from the settings or the arguments, and match at once. A run takes its cells from
// roi_cells and gets match_for_step as the function that does the matching. Failures are recorded
// on the Engine and reported as -1, and running out of memory is turned into an error code before
// it can leave the C interface.
static_assert(sizeof(PmIndexStatus) == 56);
// The host reads these records by byte position, so a moved or resized field must stop the build.
// In PmIndexStatus, method at 48 and reserved at 52 fill the last 8 of the 56 bytes, leaving no
// hidden padding at the end.
static_assert(offsetof(PmIndexStatus, sweep) == 0);
static_assert(offsetof(PmIndexStatus, sweeps) == 4);
static_assert(offsetof(PmIndexStatus, bandwidth) == 8);
static_assert(offsetof(PmIndexStatus, dict_grid) == 12);
static_assert(offsetof(PmIndexStatus, position) == 16);
static_assert(offsetof(PmIndexStatus, length) == 24);
static_assert(offsetof(PmIndexStatus, cells_at_begin) == 32);
static_assert(offsetof(PmIndexStatus, accepted) == 40);
static_assert(offsetof(PmIndexStatus, method) == 48);
static_assert(offsetof(PmIndexStatus, reserved) == 52);
static_assert(sizeof(PmMatchOptions) == 12);
static_assert(offsetof(PmMatchOptions, bandwidth) == 0);
static_assert(offsetof(PmMatchOptions, dict_grid) == 4);
static_assert(offsetof(PmMatchOptions, method) == 8);

namespace {

int32_t fail(Engine& engine, const char* operation, ErrorCode error) {
  record_error(engine, operation, error);
  return -1;
}

// Views the caller's floats as CellMatch records, one per phase and cell: 3 phases and 10 cells
// make 30 records. The buffers must have passed check_index_cells_buffers first, because nothing
// here checks them again.
ErrorCode match_checked(Engine& engine, const uint64_t* cells, uint64_t n, const MatchOptions& options, float* out) {
  try {
    return match_cells(engine, cells, n, options, reinterpret_cast<CellMatch*>(out), engine.phases.size() * n);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
}

// Has the signature index_step expects; unlike match_checked, it takes the record count from its
// caller.
ErrorCode match_for_step(Engine& engine, const uint64_t* cells, uint64_t n, const MatchOptions& options,
                         CellMatch* out, uint64_t items) {
  try {
    return match_cells(engine, cells, n, options, out, items);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
}

}  // namespace

extern "C" {

PM_API int32_t pm_chance(PmEngine* handle, uint32_t phase, float* out) {
  Engine& engine = *engine_from(handle);
  if (engine.phases.empty()) return fail(engine, "chance", ErrorCode::NoPhases);
  if (out == nullptr) return fail(engine, "chance", ErrorCode::BadLength);
  ErrorCode error = ErrorCode::OutOfMemory;
  try {
    error = chance_level(engine);
  } catch (const std::bad_alloc&) {
    error = ErrorCode::OutOfMemory;
  }
  if (error != ErrorCode::None) return fail(engine, "chance", error);
  // The index is checked only after chance_level has run for the engine, so a bad phase is
  // reported after that work. A good one yields two floats, median then spread.
  if (phase >= engine.phases.size()) return fail(engine, "chance", ErrorCode::NoSuchPhase);
  out[0] = engine.chance.median[phase];
  out[1] = engine.chance.spread[phase];
  return 0;
}

PM_API int32_t pm_index_cells(PmEngine* handle, const uint64_t* cells, uint64_t n, float* out, uint64_t out_len) {
  Engine& engine = *engine_from(handle);
  if (ErrorCode e = check_index_cells_buffers(cells, n, out, out_len, engine.phases.size()); e != ErrorCode::None) {
    return fail(engine, "index_cells", e);
  }
  const Settings& s = engine.settings;
  MatchOptions options;
  options.bandwidth = s.bandwidth;
  options.dict_grid = s.dict_grid;
  options.method = static_cast<uint8_t>(s.method);
  if (ErrorCode e = match_checked(engine, cells, n, options, out); e != ErrorCode::None) {
    return fail(engine, "index_cells", e);
  }
  return 0;
}

PM_API int32_t pm_index_cells_by(PmEngine* handle, const uint64_t* cells, uint64_t n, uint32_t method,
                                 uint32_t bandwidth, uint32_t dict_grid, float* out, uint64_t out_len) {
  Engine& engine = *engine_from(handle);
  if (ErrorCode e = check_index_cells_buffers(cells, n, out, out_len, engine.phases.size()); e != ErrorCode::None) {
    return fail(engine, "index_cells", e);
  }
  // Both ends of each range are allowed, so bandwidth 8 and 256 pass while 7 and 257 fail. The
  // test must come before method is narrowed to 8 bits, or 256 would turn into method 0.
  if (method > 2 || bandwidth < 8 || bandwidth > 256 || dict_grid < 2 || dict_grid > 200) {
    return fail(engine, "index_cells", ErrorCode::BadSetting);
  }
  MatchOptions options;
  options.bandwidth = bandwidth;
  options.dict_grid = dict_grid;
  options.method = static_cast<uint8_t>(method);
  if (ErrorCode e = match_checked(engine, cells, n, options, out); e != ErrorCode::None) {
    return fail(engine, "index_cells", e);
  }
  return 0;
}

PM_API int32_t pm_index_begin(PmEngine* handle) {
  Engine& engine = *engine_from(handle);
  if (engine.phases.empty()) return fail(engine, "index_begin", ErrorCode::NoPhases);
  ErrorCode error = ErrorCode::OutOfMemory;
  try {
    Result<std::vector<uint64_t>> cells = roi_cells(engine);
    // take() hands the cell list over to the run, so cells must not be used afterwards.
    error = cells.ok() ? begin_index_run(engine, cells.take()) : cells.error();
  } catch (const std::bad_alloc&) {
    error = ErrorCode::OutOfMemory;
  }
  if (error != ErrorCode::None) return fail(engine, "index_begin", error);
  return 0;
}

PM_API int64_t pm_index_step(PmEngine* handle) {
  Engine& engine = *engine_from(handle);
  Result<uint64_t> left = ErrorCode::OutOfMemory;
  try {
    left = index_step(engine, match_for_step);
  } catch (const std::bad_alloc&) {
    left = ErrorCode::OutOfMemory;
  }
  // The -1 from fail widens to 64 bits, which keeps it apart from the non-negative count of a good
  // step.
  if (!left.ok()) return fail(engine, "index_step", left.error());
  return static_cast<int64_t>(left.value());
}

PM_API void pm_index_status(PmEngine* handle, PmIndexStatus* out) {
  if (out == nullptr) return;
  *out = index_status(*engine_from(handle));
}

// Works from the settings as they are now, so a change made after pm_index_begin shows up here.
PM_API void pm_sweep(PmEngine* handle, uint32_t index, PmMatchOptions* out) {
  if (out == nullptr) return;
  *out = match_options_record(sweep_options(engine_from(handle)->settings, index));
}

}  // extern "C"
