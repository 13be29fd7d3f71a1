/*
 * Reorders a row-major rectangular cell list into square tiles from a copy, taking the rectangle's
 * width from the columns of its first and last cells alone, so the list must hold a full
 * rectangle.
 */
#include "index/cell_order.h"

#include <algorithm>
#include <new>
#include <vector>

#include "engine/engine.h"

namespace pm {
namespace {

// The smallest s with s × s ≥ batch.
uint64_t tile_side(uint32_t batch) {
  uint64_t s = 1;
  while (s * s < batch) ++s;
  return s;
}

}  // namespace

ErrorCode tile_cell_order(const Engine& engine, uint64_t* list, uint64_t n) {
  Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return header.error();
  const uint64_t cols = header.value().cols;
  if (n == 0 || cols == 0) return ErrorCode::None;
  std::vector<uint64_t> copy;
  try {
    // The tile loops write into list while still reading the old order, so they need this copy.
    copy.assign(list, list + n);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  const uint64_t first_col = list[0] % cols, last_col = list[n - 1] % cols;
  // A row-major rectangle ends in a column at or right of its first one.
  if (last_col < first_col) return ErrorCode::None;
  const uint64_t width = last_col - first_col + 1;
  // In a scan of 10 columns, first cell 12 and last cell 35 give width 4, and 12 cells then make
  // height 3.
  const uint64_t height = n / width;
  const uint64_t side = tile_side(engine.settings.batch);
  uint64_t out = 0;
  for (uint64_t r0 = 0; r0 < height; r0 += side) {
    const uint64_t r1 = std::min(r0 + side, height);
    for (uint64_t c0 = 0; c0 < width; c0 += side) {
      const uint64_t c1 = std::min(c0 + side, width);
      for (uint64_t r = r0; r < r1; ++r) {
        for (uint64_t c = c0; c < c1; ++c) list[out++] = copy[r * width + c];
      }
    }
  }
  return ErrorCode::None;
}

}  // namespace pm
