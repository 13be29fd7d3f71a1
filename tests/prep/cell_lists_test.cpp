/*
 * Checks which map cells a region of interest and an evenly spread sample select, as row-major
 * indices. Each table row installs a map of zero patterns and clears the region keys, because
 * settings carry over from the row before. It then calls roi_cells if it has settings and
 * spread_sample_cells if not, and compares the whole list, order included. After the table the
 * scan is closed, and both calls must report NoScan.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/test_engine.h"
#include "prep/cell_lists.h"

namespace pm {
namespace {

class CellListTest : public pm_test::GpuTest {
 protected:
  void TearDown() override { pm_close_scan(handle()); }
};

// Lists rows × cols in row-major order for a map K columns wide: rows {2, 3}, columns {1, 2} and K
// = 5 give 11, 12, 16, 17.
std::vector<uint64_t> grid(std::vector<uint64_t> rows, std::vector<uint64_t> cols, uint64_t K) {
  std::vector<uint64_t> out;
  for (uint64_t r : rows) {
    for (uint64_t c : cols) out.push_back(r * K + c);
  }
  return out;
}

std::vector<uint64_t> all_cells(uint64_t count) {
  std::vector<uint64_t> v(count);
  for (uint64_t i = 0; i < count; ++i) v[i] = i;
  return v;
}

TEST_F(CellListTest, RegionsAndSpreadSamples) {
  struct Case {
    const char* what;
    uint32_t rows, cols;
    std::string settings;  // roi keys; empty for a spread sample
    uint32_t n;            // spread sample size
    std::vector<uint64_t> expected;
  };
  // Spread samples sit at the middle of equal parts: three rows out of 10 are 10 / 6, 30 / 6 and
  // 50 / 6, cut to 1, 5 and 8. Asking for ten therefore gives 3 × 3 = 9 cells.
  const std::vector<Case> cases = {
      {"zero height is the whole map", 3, 4, R"({"roi_x":2,"roi_y":1,"roi_w":5,"roi_h":0})", 0, all_cells(12)},
      {"zero width is the whole map", 3, 4, R"({"roi_x":2,"roi_y":1,"roi_w":0,"roi_h":2})", 0, all_cells(12)},
      {"inside the map", 4, 5, R"({"roi_x":1,"roi_y":2,"roi_w":2,"roi_h":2})", 0, grid({2, 3}, {1, 2}, 5)},
      {"past the map starts at the last column", 2, 100, R"({"roi_x":1000,"roi_y":0,"roi_w":3,"roi_h":1})", 0, {99}},
      {"past the last row", 3, 4, R"({"roi_x":0,"roi_y":7,"roi_w":2,"roi_h":5})", 0, {8, 9}},
      {"cut at the edge", 3, 4, R"({"roi_x":2,"roi_y":1,"roi_w":9,"roi_h":9})", 0, grid({1, 2}, {2, 3}, 4)},
      {"ten on a square map", 10, 10, "", 10, grid({1, 5, 8}, {1, 5, 8}, 10)},
      {"more than the map", 3, 4, "", 13, all_cells(12)},
      {"exactly the map", 3, 4, "", 12, all_cells(12)},
      {"one is the centre", 5, 7, "", 1, {2 * 7 + 3}},
      {"count may exceed n", 100, 10, "", 1, grid({16, 50, 83}, {5}, 10)},
      {"one row", 1, 50, "", 7, grid({0}, {3, 10, 17, 25, 32, 39, 46}, 50)},
      {"zero asks for one", 4, 4, "", 0, {2 * 4 + 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> data(uint64_t{c.rows} * c.cols * 16);
    ASSERT_EQ(pm_set_patterns(handle(), data.data(), data.size(), 0, c.rows, c.cols, 4, 4), 0);
    const std::string reset = R"({"roi_x":0,"roi_y":0,"roi_w":0,"roi_h":0})";
    ASSERT_EQ(pm_configure(handle(), reset.data(), reset.size()), 0);
    Result<std::vector<uint64_t>> got = ErrorCode::None;
    if (!c.settings.empty()) {
      ASSERT_EQ(pm_configure(handle(), c.settings.data(), c.settings.size()), 0) << take_error();
      got = roi_cells(engine());
    } else {
      got = spread_sample_cells(engine(), c.n);
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), c.expected);
  }
  pm_close_scan(handle());
  EXPECT_EQ(roi_cells(engine()).error(), ErrorCode::NoScan);
  EXPECT_EQ(spread_sample_cells(engine(), 4).error(), ErrorCode::NoScan);
}

}  // namespace
}  // namespace pm
