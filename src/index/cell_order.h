// Orders a region's cell list into square tiles, so that consecutive batches
// of neighbour averaging cover compact blocks of the map.
#pragma once

#include <cstdint>

#include "engine/error.h"

namespace pm {

struct Engine;

// Reorders the n cells of `list` (a rectangular region, row-major) in place:
// tiles of ⌈√batch⌉ × ⌈√batch⌉ cells, tile rows top to bottom, tiles left to
// right, row-major inside a tile; the last tile row and column may be
// narrower. NoScan without a source; OutOfMemory when the working copy
// cannot be had (the list is then unchanged).
[[nodiscard]] ErrorCode tile_cell_order(const Engine& engine, uint64_t* list, uint64_t n);

}  // namespace pm
