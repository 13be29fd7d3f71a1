// The ballot vote on hand-made score grids.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calibrate/pc_vote.h"
#include "engine/settings.h"

namespace pm {
namespace {

struct Vote {
  GridPoint peak;
  uint32_t ballots, inliers;
  std::vector<float> density;
};

Vote vote(const Settings& s, const std::vector<float>& scores, uint64_t n, GridDims d,
          std::array<double, 3> spacing) {
  Vote v;
  v.density.assign(d.cells(), -1.0f);
  uint32_t counts[2] = {99, 99};
  Result<GridPoint> r = vote_pattern_centre(s, scores, n, d, spacing, v.density, counts);
  EXPECT_TRUE(r.ok());
  v.peak = r.value();
  v.ballots = counts[0];
  v.inliers = counts[1];
  return v;
}

Settings base() {
  Settings s;
  s.pc_top_k = 12;
  s.pc_gate = 0.85;
  s.pc_nms = 0;
  s.pc_kde_sigma = 0.015;
  s.pc_inlier_radius = 0.04;
  return s;
}

TEST(PcVote, AllZeroScoresCastNoBallot) {
  const Vote v = vote(base(), std::vector<float>(2 * 9, 0.0f), 2, {3, 3, 1}, {0.01, 0.01, 0});
  EXPECT_EQ(v.ballots, 0u);
  EXPECT_EQ(v.inliers, 0u);
  EXPECT_EQ(v.peak, (GridPoint{0, 0, 0}));
  for (float x : v.density) EXPECT_EQ(x, 0.0f);
}

// Ballot counts under the gate, the per-sample cap and box suppression, on
// one 5 × 1 × 1 row: scores 0.2 0.9 1.0 0.95 0.5.
TEST(PcVote, GateTopKAndSuppression) {
  const std::vector<float> row = {0.2f, 0.9f, 1.0f, 0.95f, 0.5f};
  struct Case {
    const char* name;
    double gate;
    uint32_t top_k;
    uint32_t nms;
    uint32_t ballots;
  } cases[] = {
      {"gate_085", 0.85, 12, 0, 3},     // 1.0, 0.95, 0.9
      {"gate_1", 1.0, 12, 0, 1},        // the best alone
      {"gate_0_top_k_past_k", 0.0, 99, 0, 5},  // every positive cell, at most K
      {"top_k_2", 0.0, 2, 0, 2},
      {"nms_1_as_0", 0.0, 99, 1, 5},
      // Boxes of ±1: only the local maximum 1.0 survives.
      {"nms_2", 0.0, 99, 2, 1},
      {"nms_3", 0.0, 99, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = base();
    s.pc_gate = c.gate;
    s.pc_top_k = c.top_k;
    s.pc_nms = c.nms;
    const Vote v = vote(s, row, 1, {5, 1, 1}, {0.01, 0, 0});
    EXPECT_EQ(v.ballots, c.ballots);
  }
}

// With suppression the walk skips a cell beside a higher one and goes on:
// 1.0 at 0, 0.9 at 1 (beside it), 0.8 at 3 (a local maximum) casts.
TEST(PcVote, SuppressedCellIsSkippedNotStopped) {
  Settings s = base();
  s.pc_gate = 0.5;
  s.pc_nms = 2;
  s.pc_inlier_radius = 1.0;
  const std::vector<float> row = {1.0f, 0.9f, 0.1f, 0.8f, 0.1f};
  const Vote v = vote(s, row, 1, {5, 1, 1}, {0.01, 0, 0});
  EXPECT_EQ(v.ballots, 2u);
  EXPECT_EQ(v.inliers, 2u);
}

TEST(PcVote, KernelWidthsAndReach) {
  EXPECT_EQ(kernel_sigma(0.015, 0.0), 1.0);       // one-step axis
  EXPECT_EQ(kernel_sigma(0.015, 0.01), 1.5);
  EXPECT_EQ(kernel_sigma(0.015, -0.01), 1.5);     // reversed candidates
  EXPECT_EQ(kernel_sigma(0.015, 1.0), 0.75);      // at least 0.75
  // A corner ballot spreads only inside the grid and is not renormalised:
  // sigma 1 on a 3 × 3 grid, the corner 1, its neighbours exp(-1/2).
  std::vector<float> grid(9);
  const PcBallot b{0, 0, 0, 1.0};
  splat_ballots({&b, 1}, {3, 3, 1}, {1.0, 1.0, 1.0}, grid);
  EXPECT_FLOAT_EQ(grid[0], 1.0f);
  EXPECT_FLOAT_EQ(grid[1], static_cast<float>(std::exp(-0.5)));
  EXPECT_FLOAT_EQ(grid[4], static_cast<float>(std::exp(-1.0)));
  EXPECT_FLOAT_EQ(grid[8], static_cast<float>(std::exp(-4.0)));
  // A one-step axis: reach 0 along it, nothing leaks.
  std::vector<float> line(3);
  splat_ballots({&b, 1}, {1, 3, 1}, {1.0, 1.0, 1.0}, line);
  EXPECT_FLOAT_EQ(line[1], static_cast<float>(std::exp(-0.5)));
}

TEST(PcVote, TinySpacingStaysInBounds) {
  // sigma = 0.015 / 1e-300 overflows any integer reach; the splat stays on
  // the grid, flat at the ballot's weight, so the peak is the first cell.
  Settings s = base();
  std::vector<float> scores(27, 0.0f);
  scores[13] = 1.0f;
  const Vote v = vote(s, scores, 1, {3, 3, 3}, {1e-300, 1e-300, 1e-300});
  EXPECT_EQ(v.ballots, 1u);
  for (float x : v.density) EXPECT_EQ(x, 1.0f);
  EXPECT_EQ(v.peak, (GridPoint{0, 0, 0}));
}

TEST(GridPeak, TiesFlatAndParabolic) {
  const GridDims d{3, 1, 1};
  EXPECT_EQ(grid_peak(std::vector<float>{1, 1, 0}, d), (GridPoint{0, 0, 0}));  // lower index wins
  // A neighbourhood bending by less than 1e-15 counts as flat: no offset.
  EXPECT_EQ(grid_peak(std::vector<float>{0, 1e-20f, 0}, d)[0], 1.0);
  // m- = 1, m0 = 2, m+ = 1.5: d = -1.5, offset 0.5·(1 - 1.5)/-1.5 = 1/6.
  EXPECT_NEAR(grid_peak(std::vector<float>{1, 2, 1.5f}, d)[0], 1.0 + 1.0 / 6, 1e-12);
  // An axis of two steps gets no offset.
  EXPECT_EQ(grid_peak(std::vector<float>{1, 2}, {2, 1, 1})[0], 1.0);
  // Offsets along y use the ±nx neighbours.
  const std::vector<float> col = {0, 1, 0, 0, 2, 0, 0, 1.5f, 0};
  const GridPoint p = grid_peak(col, {3, 3, 1});
  EXPECT_EQ(p[0], 1.0);
  EXPECT_NEAR(p[1], 1.0 + 1.0 / 6, 1e-12);
}

// Reversing an axis's candidates reverses its spacing: the mirrored score
// matrix gives the mirrored peak.
TEST(PcVote, NegativeSpacingMirrors) {
  Settings s = base();
  s.pc_gate = 0.5;
  const std::vector<float> row = {0.1f, 0.6f, 1.0f, 0.8f, 0.2f, 0.1f, 0.0f};
  std::vector<float> mirrored(row.rbegin(), row.rend());
  const Vote a = vote(s, row, 1, {7, 1, 1}, {0.01, 0, 0});
  const Vote b = vote(s, mirrored, 1, {7, 1, 1}, {-0.01, 0, 0});
  EXPECT_EQ(a.ballots, b.ballots);
  EXPECT_NEAR(a.peak[0], 6.0 - b.peak[0], 1e-6);
  EXPECT_NE(a.peak[0], 2.0);  // the neighbours pull it off the whole cell
}

}  // namespace
}  // namespace pm
