// Exports of the tuner.
#include <new>

#include "engine/engine.h"
#include "index/tuner.h"
#include "pallomir.h"

using namespace pm;

namespace {

// Common end of begin and trial, so that both record their failures under "tune" and return the
// same codes.
int32_t finish(Engine& engine, ErrorCode error) {
  if (error == ErrorCode::None) return 0;
  record_error(engine, "tune", error);
  return -1;
}

}  // namespace

extern "C" {

PM_API int32_t pm_tune_begin(PmEngine* handle) {
  Engine& engine = *engine_from(handle);
  ErrorCode error = ErrorCode::OutOfMemory;
  try {
    error = tune_begin(engine);
  } catch (const std::bad_alloc&) {
    error = ErrorCode::OutOfMemory;
  }
  return finish(engine, error);
}

PM_API int32_t pm_tune_trial(PmEngine* handle) {
  Engine& engine = *engine_from(handle);
  ErrorCode error = ErrorCode::OutOfMemory;
  try {
    error = tune_trial(engine);
  } catch (const std::bad_alloc&) {
    // The exception may leave a trial half done, so the tuner's best configuration is put into the
    // settings before the error is reported.
    apply_tune_config(engine.settings, engine.tuner.best);
    error = ErrorCode::OutOfMemory;
  }
  return finish(engine, error);
}

// Passes on the report's own return value. Out of memory gives 0 and, unlike in begin and trial,
// records no error.
PM_API int32_t pm_tune_report(PmEngine* handle, double seconds) {
  Engine& engine = *engine_from(handle);
  try {
    return tune_report(engine, seconds);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // extern "C"
