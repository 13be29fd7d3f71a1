// The options of each sweep, and the tiled order of a region's cells.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "index/cell_order.h"
#include "index/sweep_options.h"
#include "scan/scan_source.h"

namespace pm {
namespace {

// These tests compare sweep_options and tile_cell_order with hand-worked results. The sweep half
// fills fresh Settings from a table row, asks for the options of one sweep index and compares the
// three resulting fields. The tiling half installs a pattern map in an Engine first, because
// tile_cell_order reports NoScan without a source, then sets the batch, lists a region's cells and
// has them reordered in place.
struct SweepCase {
  const char* name;
  uint32_t sweeps;
  uint32_t sweep_bandwidth, bandwidth;
  uint32_t sweep_dict_grid, dict_grid;
  IndexMethod method;
  SweepMethod sweep_method;
  uint32_t index;
  MatchOptions want;
};

TEST(SweepOptions, MoveGeometricallyFromTheSweepSettingsToTheOwnOnes) {
  // The largest index guards against wrap-around: kLast + 1 is 0 in uint32_t, so a test such as
  // index + 1 < sweeps would take it for an early sweep and pick the Dictionary method.
  constexpr uint32_t kLast = std::numeric_limits<uint32_t>::max();
  // Both values move by a constant factor per sweep and are rounded down: bandwidth 32 to 64 over
  // three sweeps has the middle 32 × √2 = 45.25, giving 45, and grid 20 to 30 has √600 = 24.49,
  // giving 24. In the four-sweep row, 32 to 256 doubles each time, so index 2 gives 128.
  const SweepCase cases[] = {
      {"up, first", 3, 32, 64, 20, 30, IndexMethod::Spherical, SweepMethod::Same, 0, {32, 20, 0}},
      {"up, middle rounds 45.25 down", 3, 32, 64, 20, 30, IndexMethod::Spherical, SweepMethod::Same, 1, {45, 24, 0}},
      {"up, last", 3, 32, 64, 20, 30, IndexMethod::Spherical, SweepMethod::Same, 2, {64, 30, 0}},
      {"down, first", 3, 128, 32, 20, 30, IndexMethod::Spherical, SweepMethod::Same, 0, {128, 20, 0}},
      {"down, middle", 3, 128, 32, 20, 30, IndexMethod::Spherical, SweepMethod::Same, 1, {64, 24, 0}},
      {"down, last", 3, 128, 32, 20, 30, IndexMethod::Spherical, SweepMethod::Same, 2, {32, 30, 0}},
      {"grid doubles", 3, 64, 64, 10, 40, IndexMethod::Dictionary, SweepMethod::Same, 1, {64, 20, 1}},
      {"four sweeps, third", 4, 32, 256, 20, 20, IndexMethod::Spherical, SweepMethod::Same, 2, {128, 20, 0}},
      {"sweep method before the last", 3, 32, 64, 20, 30, IndexMethod::Spherical, SweepMethod::Dictionary, 0,
       {32, 20, 1}},
      {"sweep method pca", 2, 32, 64, 20, 30, IndexMethod::Dictionary, SweepMethod::Pca, 0, {32, 20, 2}},
      {"sweep method not on the last", 3, 32, 64, 20, 30, IndexMethod::Spherical, SweepMethod::Dictionary, 2,
       {64, 30, 0}},
      {"same keeps the method", 3, 32, 64, 20, 30, IndexMethod::Pca, SweepMethod::Same, 0, {32, 20, 2}},
      {"one sweep", 1, 32, 64, 20, 30, IndexMethod::Spherical, SweepMethod::Dictionary, 0, {64, 30, 0}},
      {"past the end", 3, 32, 64, 20, 30, IndexMethod::Spherical, SweepMethod::Dictionary, 7, {64, 30, 0}},
      {"largest index", 6, 32, 64, 20, 30, IndexMethod::Spherical, SweepMethod::Dictionary, kLast, {64, 30, 0}},
  };
  for (const SweepCase& c : cases) {
    Settings s;
    s.sweeps = c.sweeps;
    s.sweep_bandwidth = c.sweep_bandwidth;
    s.bandwidth = c.bandwidth;
    s.sweep_dict_grid = c.sweep_dict_grid;
    s.dict_grid = c.dict_grid;
    s.method = c.method;
    s.sweep_method = c.sweep_method;
    const MatchOptions got = sweep_options(s, c.index);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
    // which row failed.
    EXPECT_EQ(got.bandwidth, c.want.bandwidth) << c.name;
    EXPECT_EQ(got.dict_grid, c.want.dict_grid) << c.name;
    EXPECT_EQ(got.method, c.want.method) << c.name;
  }
}

// An engine whose source is a rows × cols map of 4 × 4 byte patterns.
void install_map(Engine& engine, uint32_t rows, uint32_t cols) {
  // Widening rows first makes the whole product 64-bit.
  const uint64_t bytes = uint64_t{rows} * cols * 16;
  // A failed ASSERT returns from this helper only, which must therefore return void.
  ASSERT_EQ(install_pattern_set(engine, std::make_unique<uint8_t[]>(bytes), bytes, PixelType::U8, rows, cols, 4, 4),
            ErrorCode::None);
}

// Lists cell indices row by row, numbered over the whole map: region(6, 2, 1, 3, 2) gives 8, 9,
// 10, 14, 15, 16. The caller keeps x + w within cols, otherwise indices run into the next map row.
std::vector<uint64_t> region(uint32_t cols, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  std::vector<uint64_t> cells;
  for (uint32_t r = y; r < y + h; ++r) {
    for (uint32_t c = x; c < x + w; ++c) cells.push_back(uint64_t{r} * cols + c);
  }
  return cells;
}

TEST(TileCellOrder, BatchFourMakesTwoByTwoTilesRowByRow) {
  Engine engine;
  install_map(engine, 5, 7);
  engine.settings.batch = 4;
  std::vector<uint64_t> cells = region(7, 0, 0, 7, 5);
  ASSERT_EQ(tile_cell_order(engine, cells.data(), cells.size()), ErrorCode::None);
  // The last tile column is one cell wide, the last tile row one cell high.
  const std::vector<uint64_t> want = {0,  1,  7,  8,  2,  3,  9,  10, 4,  5,  11, 12, 6,  13, 14, 15, 21, 22,
                                      16, 17, 23, 24, 18, 19, 25, 26, 20, 27, 28, 29, 30, 31, 32, 33, 34};
  EXPECT_EQ(cells, want);
}

TEST(TileCellOrder, RegionAwayFromTheMapCorner) {
  Engine engine;
  install_map(engine, 4, 6);
  engine.settings.batch = 3;  // side 2 as well
  std::vector<uint64_t> cells = region(6, 2, 1, 3, 2);
  ASSERT_EQ(tile_cell_order(engine, cells.data(), cells.size()), ErrorCode::None);
  // Tiles start at the region's corner, not the map's: rows 1 and 2 share a tile, so 14 and 15
  // follow 8 and 9. Tiles aligned to the map would separate those rows.
  EXPECT_EQ(cells, (std::vector<uint64_t>{8, 9, 14, 15, 10, 16}));

  engine.settings.batch = 1;  // tiles of one cell keep the row-major order
  cells = region(6, 1, 0, 4, 3);
  // The copy must be taken before the call, which overwrites cells.
  const std::vector<uint64_t> row_major = cells;
  ASSERT_EQ(tile_cell_order(engine, cells.data(), cells.size()), ErrorCode::None);
  EXPECT_EQ(cells, row_major);
}

TEST(TileCellOrder, NeedsASourceButNoCells) {
  Engine engine;
  uint64_t cell = 0;
  EXPECT_EQ(tile_cell_order(engine, &cell, 1), ErrorCode::NoScan);
  install_map(engine, 2, 2);
  // With a source installed, a null pointer is accepted because the count is zero.
  EXPECT_EQ(tile_cell_order(engine, nullptr, 0), ErrorCode::None);
}

}  // namespace
}  // namespace pm
