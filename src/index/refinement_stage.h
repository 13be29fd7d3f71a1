// The Engine's GPU buffers for the detector module's work on items (poses
// and simulated patterns), with the pixel chunk and sums workgroup sizes in
// use. Slots grow with ensure_buffer and never shrink.
#pragma once

#include <cstdint>

#include "gpu/buffers.h"
#include "gpu/session.h"

namespace pm {

struct RefinementStage {
  BufferSlot poses;  // items: detector position and pattern index, then the orientation (32 bytes)
  BufferSlot sims;   // simulated patterns
  uint32_t pixel_chunk = 64;     // pixels per partial sum
  uint32_t sums_workgroup = 64;  // workgroup size of the sums kernel
};

inline void release_refinement_stage(GpuSession& session, RefinementStage& stage) {
  release_buffer_slot(session, stage.poses);
  release_buffer_slot(session, stage.sims);
}

}  // namespace pm
