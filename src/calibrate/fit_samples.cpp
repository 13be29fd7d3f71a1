/*
 * Picks the scan cells a calibration fit works on and empties the stored samples of an earlier
 * fit. The region of interest supplies a first and a last cell, the scan header the column count,
 * and the block arithmetic spreads the samples over the rectangle between them. An empty region
 * gives an empty list, not an error.
 */
#include "calibrate/fit_samples.h"

#include <algorithm>
#include <new>

#include "engine/engine.h"
#include "prep/cell_lists.h"

namespace pm {

Result<std::vector<uint64_t>> fit_block(uint64_t cols, uint64_t first, uint64_t last, uint32_t a) {
  // A column count of 0 makes every cell row 0 with the index as its column.
  const uint64_t k = cols ? first / cols : 0;
  const uint64_t i = cols ? first % cols : first;
  const uint64_t last_row = cols ? last / cols : 0;
  const uint64_t last_col = cols ? last % cols : last;
  const uint64_t rows_l = last_row - k + 1;
  const uint64_t cols_w = last_col - i + 1;
  // The block never has more rows or columns than the rectangle, so no cell appears twice. With a
  // = 0 the loops do not run and nothing is divided by 0.
  const uint64_t r = std::min<uint64_t>(a, rows_l);
  const uint64_t s = std::min<uint64_t>(a, cols_w);
  std::vector<uint64_t> cells;
  try {
    cells.resize(static_cast<size_t>(r * s));
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  } catch (const std::length_error&) {
    return ErrorCode::OutOfMemory;
  }
  for (uint64_t y = 0; y < r; ++y) {
    // Integer centre of share y: 10 rows in 2 shares give rows 2 and 7.
    const uint64_t row = k + (2 * y + 1) * rows_l / (2 * r);
    for (uint64_t x = 0; x < s; ++x) {
      const uint64_t col = i + (2 * x + 1) * cols_w / (2 * s);
      cells[static_cast<size_t>(y * s + x)] = row * cols + col;
    }
  }
  return cells;
}

Result<std::vector<uint64_t>> fit_grid_cells(const Engine& engine, uint32_t a) {
  Result<std::vector<uint64_t>> roi = roi_cells(engine);
  if (!roi.ok()) return roi.error();
  Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return header.error();
  const std::vector<uint64_t>& list = roi.value();
  if (list.empty()) return std::vector<uint64_t>{};
  return fit_block(header.value().cols, list.front(), list.back(), a);
}

void reset_fit_samples(FitSamples& samples) {
  std::vector<uint64_t>().swap(samples.cells);
  std::vector<uint32_t>().swap(samples.phases);
  std::vector<float>().swap(samples.orientations);
  std::vector<float>().swap(samples.ncc);
}

}  // namespace pm
