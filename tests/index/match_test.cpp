// The matching core on the real device: records of small toy scans of the
// nickel master against their truth and against each other across options.
#include <gtest/gtest.h>

#include "index/match_fixture.h"

namespace pm_test {
namespace {

class Match : public MatchTest {};

TEST_F(Match, ToyCellsComeOutWithinADegree) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  configure(R"({"toy_rows":4,"toy_cols":6})");
  const ToyTruth truth = synthesize();
  const auto cells = first_cells(24);
  const std::vector<float> r = index_cells(cells);
  ASSERT_EQ(r.size(), 24u * 8);
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_LT(error_deg(0, &r[8 * i], &truth.q[4 * i]), 1.0) << i;
  }
  std::printf("%s\n", drain().c_str());
}

}  // namespace
}  // namespace pm_test
