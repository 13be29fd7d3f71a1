// Dictionary and PCA indexing through the matching core: a toy scan of the
// nickel master against its truth, the PCA seeds against the plain ones,
// the flat master, and a cancel flag left set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "index/match_fixture.h"
#include "support/python_fixtures.h"

namespace pm_test {
namespace {

class DictionaryMatch : public MatchTest {
 protected:
  bool toy() {
    if (!add_nickel()) return false;
    configure(R"({"toy_rows":8,"toy_cols":8,"toy_grains":64,"toy_spread_deg":1})");
    truth_ = synthesize();
    return true;
  }
  std::vector<float> index_by(uint32_t method, uint32_t grid, const std::vector<uint64_t>& cells) {
    std::vector<float> out(cells.size() * engine().phases.size() * 8);
    if (pm_index_cells_by(handle(), cells.data(), cells.size(), method, 64, grid, out.data(), out.size()) != 0) {
      ADD_FAILURE() << take_error();
      return {};
    }
    return out;
  }
  ToyTruth truth_;
};

#define PM_NEED_DICT_TOY() \
  if (!toy()) GTEST_SKIP() << pm::testing::samples_missing_text()


TEST_F(DictionaryMatch, DictionaryFindsToyCellsWithinAGridStepThenRefined) {
  PM_NEED_DICT_TOY();
  const auto cells = first_cells(64);
  const double s_deg = std::pow(M_PI, 2.0 / 3.0) / 45 * 180 / M_PI;  // 2.73 degrees
  configure(R"({"refine":false})");
  const std::vector<float> plain = index_by(1, 45, cells);
  ASSERT_EQ(plain.size(), 64u * 8);
  uint32_t within = 0;
  for (size_t i = 0; i < cells.size(); ++i) within += error_deg(0, &plain[8 * i], &truth_.q[4 * i]) <= s_deg;
  EXPECT_GE(within, 63u);
  EXPECT_EQ(lines_with(drain(), "dictionary: 30443 orientations for the rotations 432 (grid 45)").size(), 1u);

  configure(R"({"refine":true})");
  const std::vector<float> refined = index_by(1, 45, cells);
  ASSERT_EQ(refined.size(), plain.size());
  double sum = 0;
  uint32_t close = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    const double e = error_deg(0, &refined[8 * i], &truth_.q[4 * i]);
    sum += e;
    close += e < 1.0;
  }
  EXPECT_EQ(close, 64u);
  EXPECT_LE(sum / cells.size(), 0.05);
}

TEST_F(DictionaryMatch, PcaSeedsNameThePlainEntryAndRefineAlike) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  configure(R"({"toy_rows":8,"toy_cols":8,"toy_grains":64,"toy_spread_deg":1,"toy_height":30,)"
            R"("toy_width":30,"pca_components":64,"refine":false})");
  truth_ = synthesize();
  const auto cells = first_cells(64);
  const std::vector<float> plain = index_by(1, 30, cells);
  const std::vector<float> pca = index_by(2, 30, cells);
  ASSERT_EQ(pca.size(), 64u * 8);
  ASSERT_EQ(plain.size(), pca.size());
  uint32_t same = 0;
  for (size_t i = 0; i < cells.size(); ++i) same += error_deg(0, &pca[8 * i], &plain[8 * i]) < 1e-3;
  // 64 components of 30 x 30 pixels after four Oja steps: most seeds agree
  // (a broken search would agree with almost none), the rest are close
  // enough for the refinement below.
  std::printf("PCA seeds naming the plain entry: %u of 64\n", same);
  EXPECT_GE(same, 44u);
  EXPECT_EQ(lines_with(drain(), "dictionary components: 64 of 900 pixels hold ").size(), 1u);

  configure(R"({"refine":true})");
  const std::vector<float> a = index_by(1, 30, cells);
  const std::vector<float> b = index_by(2, 30, cells);
  double sum_a = 0, sum_b = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    sum_a += error_deg(0, &a[8 * i], &truth_.q[4 * i]);
    sum_b += error_deg(0, &b[8 * i], &truth_.q[4 * i]);
    EXPECT_LT(error_deg(0, &b[8 * i], &truth_.q[4 * i]), 1.0) << i;
  }
  std::printf("mean refined error: dictionary %.4f, PCA %.4f degrees\n", sum_a / 64, sum_b / 64);
  EXPECT_LE(sum_b, sum_a + 1e-3 * 64);
}

TEST_F(DictionaryMatch, FlatMasterGivesFiniteRecords) {
  const auto path = pm::testing::sample_path("emsoft_ebsd_master_pattern/master_patterns.h5");
  if (!path) GTEST_SKIP() << pm::testing::samples_missing_text();
  ASSERT_GE(pm_add_phase(handle(), path->data(), path->size()), 0) << take_error();
  configure(R"({"toy_rows":2,"toy_cols":3,"pca_components":16})");
  synthesize();
  drain();
  const auto cells = first_cells(6);
  for (uint32_t method : {1u, 2u}) {
    SCOPED_TRACE(method);
    const std::vector<float> r = index_by(method, 8, cells);
    ASSERT_EQ(r.size(), 6u * 8);
    for (size_t i = 0; i < 6 * 8; ++i) {
      if (i % 8 != 7) EXPECT_TRUE(std::isfinite(r[i])) << i;  // the z score divides by the chance spread
    }
  }
  EXPECT_EQ(lines_with(drain(), "pixels hold 0.0 % of").size(), 1u);
}

TEST_F(DictionaryMatch, CancelFlagLeftSetFailsPcaOnly) {
  PM_NEED_DICT_TOY();
  configure(R"({"pca_components":16})");
  const auto cells = first_cells(4);
  pm_cancel(handle());
  std::vector<float> out(4 * 8);
  EXPECT_EQ(pm_index_cells_by(handle(), cells.data(), 4, 2, 64, 10, out.data(), out.size()), -1);
  EXPECT_EQ(take_error(), "index_cells: Cancelled");
  EXPECT_EQ(pm_index_cells_by(handle(), cells.data(), 4, 1, 64, 10, out.data(), out.size()), 0) << take_error();
  engine().cancel.store(false);
  EXPECT_EQ(pm_index_cells_by(handle(), cells.data(), 4, 2, 64, 10, out.data(), out.size()), 0) << take_error();
}

}  // namespace
}  // namespace pm_test
