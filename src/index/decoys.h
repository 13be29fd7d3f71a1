// The decoy poses of the chance level: each sample pattern's detector
// position at orientations drawn on the GPU from a hash of the item and the
// draw, so the host keeps no random state.
#pragma once

#include <cstdint>

#include "engine/error.h"
#include "gpu/session.h"
#include "prep/detector_model.h"

namespace pm {

// Records "detector/decoy" over n poses (32 bytes each, in the buffer
// `poses`) into the buffer `decoys`, for draw `draw`. `detp` carries the
// variant's fields; n_items, grid_x and n_exp are set here. An error of the
// pipeline build is returned and nothing is recorded.
[[nodiscard]] ErrorCode record_decoys(GpuSession& session, DetP detp, uint32_t poses, uint32_t decoys, uint32_t n,
                                      uint32_t draw);

}  // namespace pm
