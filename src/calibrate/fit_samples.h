// The block of scan cells both calibration fits work on, and the per-cell
// results the last successful fit left behind.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/error.h"

namespace pm {

struct Engine;

// The cells of the last calibration fit, all four arrays in the fit's cell
// order: cell index, assigned phase, orientation (w, x, y, z, reduced into
// the phase's fundamental zone) and the score at the fitted geometry.
struct FitSamples {
  std::vector<uint64_t> cells;
  std::vector<uint32_t> phases;
  std::vector<float> orientations;  // 4 per cell
  std::vector<float> ncc;

  uint64_t count() const { return cells.size(); }
};

// An a × a block (fewer along an axis the region is shorter on) of cells
// spread evenly over the rectangle spanned by the first and last cell of the
// region of interest, each the centre of its share, row-major.
[[nodiscard]] Result<std::vector<uint64_t>> fit_grid_cells(const Engine& engine, uint32_t a);

// The block arithmetic alone, over a map of `cols` columns and the region's
// first and last cell.
[[nodiscard]] Result<std::vector<uint64_t>> fit_block(uint64_t cols, uint64_t first, uint64_t last,
                                                      uint32_t a);

// Frees the four arrays and leaves them empty.
void reset_fit_samples(FitSamples& samples);

}  // namespace pm
