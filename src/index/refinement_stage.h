// The Engine's GPU buffers for the detector module's work on items (seeds,
// dictionary scoring, decoys, refinement), with the pixel chunk and sums
// workgroup sizes in use. Slots grow with ensure_buffer and never shrink.
#pragma once

#include <cstdint>

#include "gpu/buffers.h"
#include "gpu/session.h"

namespace pm {

struct RefinementStage {
  GpuSession* session = nullptr;  // the Engine's recorder
  BufferSlot poses;  // items: detector position and pattern index, then the orientation (32 bytes)
  BufferSlot sims;   // simulated patterns
  BufferSlot part;   // partial sums: 43 × n_chunks floats per item
  BufferSlot sums;   // 43 floats per item
  BufferSlot state;  // RefineState per item (96 bytes)
  BufferSlot score;  // one float per item (its NMI)
  BufferSlot best;   // per experimental pattern: bits of the best dictionary score and its entry
  BufferSlot decoy_poses;
  BufferSlot decoy_scores;
  uint32_t pixel_chunk = 64;     // pixels per partial sum
  uint32_t sums_workgroup = 64;  // workgroup size of the sums kernel
};

inline void release_refinement_stage(GpuSession& session, RefinementStage& stage) {
  for (BufferSlot* slot : {&stage.poses, &stage.sims, &stage.part, &stage.sums, &stage.state, &stage.score,
                           &stage.best, &stage.decoy_poses, &stage.decoy_scores}) {
    release_buffer_slot(session, *slot);
  }
}

}  // namespace pm
