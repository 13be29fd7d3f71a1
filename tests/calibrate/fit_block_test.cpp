// The block of fit cells over a region of the map.
#include <gtest/gtest.h>

#include <vector>

#include "calibrate/fit_samples.h"

namespace pm {
namespace {

struct BlockCase {
  const char* name;
  uint64_t cols;
  uint64_t first, last;  // the region's first and last cell
  uint32_t a;
  std::vector<uint64_t> cells;
};

TEST(FitBlock, CellsAreTheCentresOfTheirShares) {
  const BlockCase cases[] = {
      // 3 rows × 10 columns at the map's origin, a = 5: columns 2j + 1.
      {"three_by_ten", 10, 0, 29, 5, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29}},
      // A 2 × 3 region smaller than a: every cell once, row-major.
      {"smaller_than_a", 3, 0, 5, 4, {0, 1, 2, 3, 4, 5}},
      {"one_cell", 7, 17, 17, 3, {17}},
      {"a_zero", 10, 0, 29, 0, {}},
      // Rows 2..5, columns 3..8 of a 20-column map, a = 2: rows 2 + 4/4 and
      // 2 + 12/4, columns 3 + 6/4 and 3 + 18/4.
      {"offset_region", 20, 43, 108, 2, {64, 67, 104, 107}},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<uint64_t>> got = fit_block(c.cols, c.first, c.last, c.a);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), c.cells);
  }
}

}  // namespace
}  // namespace pm
