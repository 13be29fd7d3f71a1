// Lists of cell indices (row × columns + column) over the map of the open
// pattern source, owned by the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/error.h"

namespace pm {

struct Engine;

// The cells of the region of interest (roi_x, roi_y, roi_w, roi_h), row by
// row, strictly ascending. A zero width or height means the whole map; a
// region starting past the map starts at its last row or column, and one
// reaching past it is cut at the edge. NoScan without a source.
[[nodiscard]] Result<std::vector<uint64_t>> roi_cells(const Engine& engine);

// About n cells spread evenly over the whole map: an r × c division with
// r = round(sqrt(rows / cols × n)) and c = n / r, each cell the one nearest
// the centre of its share; every cell once when n reaches rows × cols.
// Strictly ascending. NoScan without a source.
[[nodiscard]] Result<std::vector<uint64_t>> spread_sample_cells(const Engine& engine, uint32_t n);

}  // namespace pm
