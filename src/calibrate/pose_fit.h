// The detector pose fit: pattern centre, detector rotation and optionally
// the beam-travel scale, refined together with the orientations of a block
// of fit samples by a Levenberg-Marquardt ascent of their mean NCC.
#pragma once

#include <cstdint>

#include "engine/error.h"
#include "pallomir.h"

namespace pm {

struct Engine;

// The block side: pose_grid, less one while the side is 2 or more and
// side² patterns of `pixels` pixels (4 bytes each) pass half of `limit`
// bytes (the smaller device buffer limit).
uint32_t pose_block_side(uint32_t pose_grid, double pixels, uint64_t limit);

// Runs the fit and, on success, writes the pose into the geometry and the
// samples into the fit samples. On failure (Cancelled included) neither
// changes; logs and "pose" events already queued stay.
[[nodiscard]] Result<PmPoseFitResult> fit_detector_pose(Engine& engine);

}  // namespace pm
