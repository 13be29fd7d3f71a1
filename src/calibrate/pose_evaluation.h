// One detector pose measured on the fit samples: the GPU sums every sample's
// pattern against its simulation with the derivatives along six directions,
// and the host turns them into each sample's NCC, gradient and Gauss-Newton
// matrix over ten parameters (seven shared, three of the sample's own).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/error.h"

namespace pm {

struct Engine;

// The pose the fit varies: detector frame R (row-major, columns row step,
// column step, normal in the sample frame), the position P from the beam
// point of the map centre to pixel (0, 0) in pixels of the variant, the
// beam-travel scale and one orientation (w, x, y, z) per sample.
struct DetectorPose {
  std::array<double, 9> R{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<double, 3> P{0, 0, 0};
  double scale = 1;
  std::vector<double> orientations;  // 4 per sample
};

// Parameters 0-2 shift P along the sample axes (pixels), 3-5 turn the whole
// detector about the beam point about the sample axes, 6 is the logarithm of
// the scale, 7-9 turn the sample's orientation on the left about the crystal
// axes (radians).
struct PoseNormalEquations {
  double ncc = 0;
  double g[10] = {};
  double m[100] = {};  // row-major
};

// A GPU item of the detector module: position P − scale·shift, the pattern
// index and the orientation.
struct PoseItem {
  float t[3];
  float pattern;
  float q[4];
};
static_assert(sizeof(PoseItem) == 32);

struct PoseWorkspace {
  uint64_t n = 0;
  std::vector<uint32_t> phase;
  std::vector<std::array<double, 3>> shift;  // rows, columns, 0 (pixels)
  std::vector<uint8_t> used;
  std::vector<PoseNormalEquations> equations;
  std::vector<float> sums;  // 43 per sample per phase, [phase][sample]
  std::vector<PoseItem> items;
  uint64_t k = 0;  // samples used
  uint8_t variant = 0;
};

// Sizes the workspace's arrays for n samples (OutOfMemory).
[[nodiscard]] ErrorCode size_pose_workspace(PoseWorkspace& ws, uint64_t n, uint64_t phases);

// Fills ws.equations from one GPU evaluation of the pose on the patterns in
// the variant's prepared-pattern buffer (sample i is pattern i) and returns
// the mean NCC of the used samples. The errors of detector_uniform and
// sync_gpu leave the records as they were.
[[nodiscard]] Result<double> evaluate_pose(Engine& engine, PoseWorkspace& ws, const DetectorPose& pose);

// The ten-parameter record of one sample's 43 sums: zero when its
// simulation is flat under the mask.
PoseNormalEquations pose_equations(const float* s, const std::array<double, 3>& b, const double* q);

}  // namespace pm
