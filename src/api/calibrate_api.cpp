// Exports of the calibration family: the two fits, the fit samples, and the
// level passes and score grid of the last pattern-centre search.
#include <cstddef>
#include <cstring>
#include <new>

#include "calibrate/fit_samples.h"
#include "calibrate/pc_levels.h"
#include "calibrate/pc_search.h"
#include "calibrate/pose_fit.h"
#include "engine/engine.h"
#include "pallomir.h"

using namespace pm;

// Callers read these records across the C boundary at fixed byte offsets, so a reordered or
// resized member has to stop the build. Eight doubles (64 bytes) and four 32-bit words (16) make
// 80 with no padding.
static_assert(sizeof(PmPcFitResult) == 80, "PmPcFitResult has a fixed 80-byte layout");
static_assert(offsetof(PmPcFitResult, score) == 48 && offsetof(PmPcFitResult, samples) == 64 &&
              offsetof(PmPcFitResult, at_border) == 76);
// Fifteen doubles take bytes 0 to 119 and four 32-bit words 120 to 135, which puts pixel_size at
// 136, a multiple of 8, so no padding is inserted. An odd number of words there would shift both
// pixel sizes.
static_assert(sizeof(PmPoseFitResult) == 152, "PmPoseFitResult has a fixed 152-byte layout");
static_assert(offsetof(PmPoseFitResult, rotation_x) == 24 && offsetof(PmPoseFitResult, pc_x_before) == 48 &&
              offsetof(PmPoseFitResult, rotation_x_before) == 72 && offsetof(PmPoseFitResult, ncc) == 96 &&
              offsetof(PmPoseFitResult, ncc_before) == 104 && offsetof(PmPoseFitResult, orientation_change) == 112 &&
              offsetof(PmPoseFitResult, iterations) == 120 && offsetof(PmPoseFitResult, accepted) == 124 &&
              offsetof(PmPoseFitResult, samples) == 128 && offsetof(PmPoseFitResult, converged) == 132 &&
              offsetof(PmPoseFitResult, pixel_size) == 136 && offsetof(PmPoseFitResult, pixel_size_before) == 144);

namespace {

// Zero cannot mark a missing level, because it is a valid length: a level decided by the mean vote
// has no ballot density.
constexpr uint32_t kNoLevel = 0xFFFFFFFFu;

// The length comes from src alone, so the caller must have checked the capacity of dst first.
// Empty vectors are skipped because their data() may be null, which memcpy does not allow even for
// zero bytes.
template <class T>
void copy_out(T* dst, const std::vector<T>& src) {
  if (!src.empty()) std::memcpy(dst, src.data(), src.size() * sizeof(T));
}

// Packs the axes back to back: with 5 x, 4 y and 3 z values, y starts at dst[5], z at dst[9], and
// dst needs room for 12 doubles.
void copy_axes(double* dst, const std::vector<double>& x, const std::vector<double>& y,
               const std::vector<double>& z) {
  copy_out(dst, x);
  copy_out(dst + x.size(), y);
  copy_out(dst + x.size() + y.size(), z);
}

// Takes the sizes in x, y, z order but stores them slowest axis first, so nx = 5, ny = 4, nz = 3
// gives {3, 4, 5}.
void write_dims(uint32_t* dims, size_t nx, size_t ny, size_t nz) {
  if (dims == nullptr) return;
  dims[0] = static_cast<uint32_t>(nz);
  dims[1] = static_cast<uint32_t>(ny);
  dims[2] = static_cast<uint32_t>(nx);
}

// The pointer refers into the engine's own vector, so it holds only until pc_levels changes.
const PcLevel* level_at(PmEngine* handle, uint32_t level) {
  const Engine& engine = *engine_from(handle);
  return level < engine.pc_levels.size() ? &engine.pc_levels[level] : nullptr;
}

}  // namespace

extern "C" {

PM_API int32_t pm_fit_pc(PmEngine* handle, PmPcFitResult* out) {
  Engine& engine = *engine_from(handle);
  // Preset for the null-out case, which skips the search and falls through to record_error.
  ErrorCode error = ErrorCode::BadLength;
  if (out != nullptr) {
    try {
      Result<PmPcFitResult> r = search_pattern_centre(engine);
      if (r.ok()) {
        *out = r.value();
        return 0;
      }
      error = r.error();
    } catch (const std::bad_alloc&) {
      error = ErrorCode::OutOfMemory;
    }
  }
  // Reached by failures alone; a success returns earlier and leaves any recorded error as it was.
  record_error(engine, "fit_pc", error);
  return -1;
}

PM_API int32_t pm_fit_pose(PmEngine* handle, PmPoseFitResult* out) {
  Engine& engine = *engine_from(handle);
  ErrorCode error = ErrorCode::BadLength;
  if (out != nullptr) {
    // *out is assigned only from a successful result, so a failed fit leaves the caller's record
    // untouched.
    try {
      Result<PmPoseFitResult> r = fit_detector_pose(engine);
      if (r.ok()) {
        *out = r.value();
        return 0;
      }
      error = r.error();
    } catch (const std::bad_alloc&) {
      error = ErrorCode::OutOfMemory;
    }
  }
  record_error(engine, "fit_pose", error);
  return -1;
}

PM_API uint32_t pm_fit_patterns(PmEngine* handle, uint64_t* cells, uint32_t* phases, float* orientations,
                                float* ncc, uint64_t capacity) {
  const FitSamples& s = engine_from(handle)->fit_samples;
  const uint64_t n = s.count();
  // Capacity counts samples, not floats: for 10 samples a capacity of 10 promises 40 floats in
  // orientations.
  if (n > 0 && capacity >= n && cells && phases && orientations && ncc) {
    copy_out(cells, s.cells);
    copy_out(phases, s.phases);
    copy_out(orientations, s.orientations);
    copy_out(ncc, s.ncc);
  }
  return static_cast<uint32_t>(n);
}

PM_API uint32_t pm_pc_level_count(PmEngine* handle) {
  return static_cast<uint32_t>(engine_from(handle)->pc_levels.size());
}

PM_API uint32_t pm_pc_level(PmEngine* handle, uint32_t level, uint32_t* dims, int32_t* pair, double* axes,
                            uint64_t axes_cap, float* means, uint64_t means_cap, uint32_t* best_cells,
                            float* best_scores, uint64_t per_sample_cap) {
  const PcLevel* l = level_at(handle, level);
  if (l == nullptr) return kNoLevel;
  // Dimensions and pair are written whatever the capacities, so a first call with zero capacities
  // gives the sizes for a second one.
  write_dims(dims, l->x_axis.size(), l->y_axis.size(), l->z_axis.size());
  if (pair) {
    pair[0] = l->peak_cell;
    pair[1] = l->recentred;
  }
  const uint64_t n_axes = l->x_axis.size() + l->y_axis.size() + l->z_axis.size();
  // All four arrays are copied or none, so one short or null buffer withholds the others too.
  if (axes_cap >= n_axes && means_cap >= l->cells() && per_sample_cap >= l->samples() && axes && means &&
      best_cells && best_scores) {
    copy_axes(axes, l->x_axis, l->y_axis, l->z_axis);
    copy_out(means, l->means);
    copy_out(best_cells, l->best_cell);
    copy_out(best_scores, l->best_score);
  }
  return static_cast<uint32_t>(l->cells());
}

PM_API uint32_t pm_pc_level_scores(PmEngine* handle, uint32_t level, float* scores, uint64_t capacity) {
  const PcLevel* l = level_at(handle, level);
  if (l == nullptr) return kNoLevel;
  if (scores && capacity >= l->scores.size()) copy_out(scores, l->scores);
  // Dividing this by the level's cell count gives the samples: 600 scores over 60 cells means 10.
  return static_cast<uint32_t>(l->scores.size());
}

PM_API uint32_t pm_pc_level_ballots(PmEngine* handle, uint32_t level, float* density, uint64_t capacity,
                                    double* out) {
  const PcLevel* l = level_at(handle, level);
  if (l == nullptr) return kNoLevel;
  // Filled independently of the density, so the peak can be read without a density buffer.
  if (out) {
    out[0] = l->peak[0];
    out[1] = l->peak[1];
    out[2] = l->peak[2];
    out[3] = l->ballots;
    out[4] = l->inliers;
  }
  if (density && capacity >= l->density.size()) copy_out(density, l->density);
  return static_cast<uint32_t>(l->density.size());
}

PM_API uint32_t pm_pc_scores(PmEngine* handle, uint32_t* dims, double* axes, uint64_t axes_cap, float* scores,
                             uint64_t scores_cap) {
  const PcScoreGrid& g = engine_from(handle)->pc_scores;
  write_dims(dims, g.x_axis.size(), g.y_axis.size(), g.z_axis.size());
  const uint64_t n_axes = g.x_axis.size() + g.y_axis.size() + g.z_axis.size();
  // An empty grid copies nothing here, as copy_out skips empty vectors.
  if (axes && scores && axes_cap >= n_axes && scores_cap >= g.means.size()) {
    copy_axes(axes, g.x_axis, g.y_axis, g.z_axis);
    copy_out(scores, g.means);
  }
  return static_cast<uint32_t>(g.means.size());
}

}  // extern "C"
