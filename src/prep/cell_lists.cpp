/*
 * Both functions read the map size from the open source's header, reduce their request to a row
 * count, a column count and two index functions, and hand these to one shared loop. That loop
 * walks columns inside rows, so index functions that rise strictly and stay on the map give a
 * strictly ascending list without a sort. Errors come back as the header's own code or as
 * OutOfMemory.
 */
#include "prep/cell_lists.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "engine/engine.h"
#include "scan/checked_size.h"
#include "scan/scan_source.h"

namespace pm {
namespace {

// The cells of rows r0 .. r0 + nr − 1 picked by `row`, columns by `col`.
template <class RowOf, class ColOf>
Result<std::vector<uint64_t>> grid_cells(uint64_t nr, uint64_t nc, uint64_t cols, RowOf row,
                                         ColOf col) {
  // Both the cell count and its size in bytes must fit before the cast to size_t. Once the reserve
  // has succeeded, the push_backs below cannot reallocate, so the loop needs no try.
  auto count = checked_mul(nr, nc);
  std::vector<uint64_t> cells;
  if (!count || !checked_mul(*count, sizeof(uint64_t)) || *count > cells.max_size()) {
    return ErrorCode::OutOfMemory;
  }
  try {
    cells.reserve(static_cast<size_t>(*count));
  } catch (const std::exception&) {
    return ErrorCode::OutOfMemory;
  }
  for (uint64_t i = 0; i < nr; ++i) {
    for (uint64_t j = 0; j < nc; ++j) cells.push_back(row(i) * cols + col(j));
  }
  return cells;
}

}  // namespace

Result<std::vector<uint64_t>> roi_cells(const Engine& engine) {
  auto header = scan_header(engine);
  if (!header.ok()) return header.error();
  const uint64_t rows = header.value().rows;
  const uint64_t cols = header.value().cols;
  const Settings& s = engine.settings;
  uint64_t r0 = 0, c0 = 0, nr = rows, nc = cols;
  if (s.roi_w != 0 && s.roi_h != 0) {
    // The start is clamped first because the extent is cut against what remains after it: roi_y =
    // 12 on 10 rows gives r0 = 9 and nr = 1.
    r0 = std::min<uint64_t>(s.roi_y, rows - 1);
    c0 = std::min<uint64_t>(s.roi_x, cols - 1);
    nr = std::min<uint64_t>(s.roi_h, rows - r0);
    nc = std::min<uint64_t>(s.roi_w, cols - c0);
  }
  return grid_cells(
      nr, nc, cols, [&](uint64_t i) { return r0 + i; }, [&](uint64_t j) { return c0 + j; });
}

Result<std::vector<uint64_t>> spread_sample_cells(const Engine& engine, uint32_t n) {
  auto header = scan_header(engine);
  if (!header.ok()) return header.error();
  const uint64_t R = header.value().rows;
  const uint64_t K = header.value().cols;
  uint64_t r = R, c = K;
  if (n < R * K) {
    // On 100 × 200 cells with n = 50, r = round(sqrt(0.5 × 50)) = 5 and c = 50 / 5 = 10, giving
    // rows 10, 30, 50, 70, 90.
    const double root = std::round(std::sqrt(static_cast<double>(R) / static_cast<double>(K) * n));
    r = static_cast<uint64_t>(std::clamp(root, 1.0, static_cast<double>(R)));
    // The lower bound matters when n / r is 0: n = 0 still yields one cell.
    c = std::clamp<uint64_t>(n / r, 1, K);
  }
  // floor(R (2i + 1) / 2r) in 128 bits: the product passes 64 bits on maps
  // of more than 2^31 rows or columns.
  auto share = [](uint64_t total, uint64_t i, uint64_t parts) {
    __extension__ typedef unsigned __int128 Wide;
    return static_cast<uint64_t>(Wide{total} * (2 * Wide{i} + 1) / (2 * Wide{parts}));
  };
  return grid_cells(
      r, c, K, [&](uint64_t i) { return share(R, i, r); }, [&](uint64_t k) { return share(K, k, c); });
}

}  // namespace pm
