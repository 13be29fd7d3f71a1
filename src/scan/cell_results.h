// Per-cell results of the current pattern source (cell = row × cols + column),
// allocated when a source is installed and freed when it is closed.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/error.h"

namespace pm {

struct CellResults {
  std::vector<float> orientation;     // 4 per cell (w, x, y, z); 0 until indexed
  std::vector<float> ncc;             // 0
  std::vector<float> nmi;             // 0
  std::vector<int32_t> phase;         // −1 = none
  std::vector<float> z_score;         // 0
  std::vector<int32_t> accepted_sweep;  // −1 = not accepted
  std::vector<uint8_t> converged;     // 0

  uint64_t cells() const { return phase.size(); }
};

// Frees the old arrays first, then makes n cells at their initial values.
// OutOfMemory (also for a size that overflows) leaves every array empty.
[[nodiscard]] ErrorCode alloc_cell_results(CellResults& results, uint64_t cells);
void free_cell_results(CellResults& results);

}  // namespace pm
