// Orientation refinement on the GPU: for each item (a prepared pattern, its
// detector position and an orientation) a Gauss-Newton search over the three
// rotation parameters maximises the NCC between the pattern and the
// simulation from the phase's filtered master, with the curvature rescaled
// by how well each gain met its promise. The best point is then scored by
// NMI and written as one result record per item. The whole loop is recorded
// GPU work: no readback happens between passes.
//
// Items are the stage's poses (two vec4 per item: detector position in
// pixels and pattern index, then the orientation w x y z). Result records
// are 8 floats: best orientation (w x y z), NCC, NMI, last improving step
// (radians), 0.
#pragma once

#include <cstdint>

#include "engine/settings.h"
#include "gpu/session.h"
#include "index/refinement_stage.h"
#include "prep/detector_model.h"
#include "prep/master_sphere.h"

namespace pm {

inline constexpr uint32_t kDetectorSums = 43;    // sums per item
inline constexpr uint32_t kRecordFloats = 8;     // floats per result record
inline constexpr uint32_t kMaxPixelChunks = 1024;

struct RefineParams {
  uint32_t iterations = 0;
  float largest_step = 0;  // radians
  float start_scale = 1.0f;
  float smallest_scale = 0.02f;
  float largest_scale = 10000.0f;
  uint32_t nmi_bins = 16;
};

// The refinement the settings ask for (`refine`, `refine_iters`,
// `refine_step`, `nmi_bins`), with the fixed scale bounds.
RefineParams refine_params_from(const Settings& s);

// Per-item refinement state as the GPU keeps it.
struct RefineState {
  float current[4];  // unused (the current orientation lives in the pose)
  float best[4];     // w x y z
  float best_ncc;
  float scale;        // curvature scale mu
  float gradient[3];  // at the best point
  float matrix[6];    // Gauss-Newton matrix at the best point: xx xy xz yy yz zz
  float last_step;    // size of the last step that improved (radians)
  float promise;      // gain the model promised for the step being tried
  float step;         // that step's size
  float accepted;     // points accepted
  float unused;
};
static_assert(sizeof(RefineState) == 96);

// Pixel chunks per item for a pattern of height × width at the given chunk
// size (0 counts as 1): ceil(pixels / chunk), at least 1 and at most 1024.
uint32_t pixel_chunks(uint32_t height, uint32_t width, uint32_t chunk);

// Records the 43 sums of the n items in the stage's poses into its sums
// buffer, at the stage's pixel chunk and sums workgroup sizes. With rotation
// only the 24 detector-shift sums are 0. Failures become session flags.
void detector_sums(RefinementStage& stage, const MasterVariant& master, const DetectorModel& model,
                   const BufferSlot& patterns, uint32_t n, bool rotation_only);

// Records the refinement of the n items already in the stage's poses and
// writes records out0 .. out0 + n - 1 of `records`. Afterwards the poses hold
// each item's best orientation and the sums buffer the sums of the last
// evaluated orientations. Failures become session flags.
void refine_orientations(RefinementStage& stage, const MasterVariant& master, const DetectorModel& model,
                         const BufferSlot& patterns, uint32_t n, const RefineParams& params,
                         const BufferSlot& records, uint32_t out0);

}  // namespace pm
