// The chance level's host side: the sample of the region, the statistics of
// the decoy scores, and what its cache key does and does not hold.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <vector>

#include "index/chance_level.h"

namespace pm {
namespace {

// Checks the arithmetic of the chance level on plain vectors and default structs.
// chance_sample_size() comes first because it sizes the buffer that chance_sample() fills with
// cells; chance_statistics() then reduces eight scores per sampled cell to a median and a spread.
// chance_key() condenses settings, geometry and master generations into one number, and the key
// tests compare it with the key of the defaults to see which changes would make stored values
// stale.
TEST(ChanceSample, SpreadEvenlyOverTheRegion) {
  struct Case {
    uint64_t length;
    uint64_t want_n;
    std::vector<std::pair<uint64_t, uint64_t>> picks;  // sample k takes list[i]
  } cases[] = {
      {1, 1, {{0, 0}}},
      {10, 10, {{0, 0}, {1, 1}, {5, 5}, {9, 9}}},
      {256, 256, {{0, 0}, {255, 255}}},
      {1000, 256, {{0, 1}, {1, 5}, {128, 501}, {255, 998}}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> list(c.length);
    for (uint64_t i = 0; i < c.length; ++i) list[i] = 3 * i + 7;  // cells, not positions
    ASSERT_EQ(chance_sample_size(c.length), c.want_n) << c.length;
    std::vector<uint64_t> sample(c.want_n);
    // Sample k comes from the middle of the k-th of n equal shares, at floor((k + 0.5) * length /
    // n). For 1000 cells and k = 1 that is floor(1.5 * 3.90625) = 5, so the sample holds list[5] =
    // 22.
    chance_sample(list, sample.data());
    for (const auto& [k, i] : c.picks) EXPECT_EQ(sample[k], list[i]) << c.length << " sample " << k;
  }
  EXPECT_EQ(chance_sample_size(0), 0u);
}

// The median is the element at index size / 2 after sorting, and the spread is 1.4826 times the
// median distance from it, at least 1e-6. For the scores 0.1 to 0.8 the median is 0.5, the sorted
// distances are 0, 0.1, 0.1, 0.2, 0.2, 0.3, 0.3, 0.4, and the one at index 4 is 0.2.
TEST(ChanceStatistics, MedianAndRobustSpread) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> scores;
    float median, spread;
  } cases[] = {
      // n = 1: the 5th smallest of 8 is the median.
      {"one sample", {0.8f, 0.1f, 0.7f, 0.2f, 0.6f, 0.3f, 0.5f, 0.4f}, 0.5f, 1.4826f * 0.2f},
      {"all equal", std::vector<float>(16, 0.25f), 0.25f, 1e-6f},
      // Sorted: 1 1 2 2 2 2 3 3 | 4 4 5 5 8 8 9 9, median 4 (index 8 of 16);
      // deviations sorted: 0 0 1 1 1 1 2 2 | 2 2 3 3 4 4 5 5, so the element at 8 is 2.
      {"hand-worked", {9, 1, 4, 2, 8, 3, 5, 2, 9, 1, 4, 2, 8, 3, 5, 2}, 4, 1.4826f * 2},
      // NaN sorts last and stays out of the middle.
      {"NaN scores", {nan, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, nan}, 0.5f, 1.4826f * 0.3f},
      {"all NaN", std::vector<float>(8, nan), nan, 1e-6f},
  };
  for (Case& c : cases) {
    const ChanceStats stats = chance_statistics(c.scores);
    // A NaN median would fail any equality check, so it is tested apart. The spread stays finite
    // even then, because the floor applies.
    if (std::isnan(c.median)) {
      EXPECT_TRUE(std::isnan(stats.median)) << c.name;
    } else {
      EXPECT_FLOAT_EQ(stats.median, c.median) << c.name;
    }
    EXPECT_FLOAT_EQ(stats.spread, c.spread) << c.name;
  }
}

class ChanceKey : public ::testing::Test {
 protected:
  // Each pair in generations belongs to one phase and holds one number for each of its two master
  // variants.
  uint64_t key(const Settings& s, const Geometry& g, std::vector<std::array<uint32_t, 2>> generations) {
    Result<uint64_t> k = chance_key(s, g, generations);
    EXPECT_TRUE(k.ok());
    // 0 marks a failed call and cannot pass for a real key, whose lowest bit is expected to be
    // set.
    return k.ok() ? k.value() : 0;
  }
  const std::vector<std::array<uint32_t, 2>> one_phase_{{1, 1}};
};

TEST_F(ChanceKey, HoldsWhatChangesSimulationsOrPatterns) {
  const uint64_t base = key(Settings{}, Geometry{}, one_phase_);
  EXPECT_EQ(base & 1, 1u);

  struct Case {
    const char* name;
    std::function<void(Settings&, Geometry&)> change;
    bool changes_key;
  };
  // The entries marked false must leave stored values valid, or a mere change of threshold or
  // search method would force a new computation. The toy settings belong there because they have
  // no effect on the patterns until a scan is synthesized.
  const Case cases[] = {
      {"accept_z", [](Settings& s, Geometry&) { s.accept_z = 3; }, false},
      {"accept_nmi", [](Settings& s, Geometry&) { s.accept_nmi = 0.2; }, false},
      {"refine_iters", [](Settings& s, Geometry&) { s.refine_iters = 3; }, false},
      {"batch", [](Settings& s, Geometry&) { s.batch = 16; }, false},
      {"toy_seed", [](Settings& s, Geometry&) { s.toy_seed = 9; }, false},
      {"toy_counts", [](Settings& s, Geometry&) { s.toy_counts = 3; }, false},
      {"toy_contrast", [](Settings& s, Geometry&) { s.toy_contrast = 0.5; }, false},
      {"pc_span", [](Settings& s, Geometry&) { s.pc_span = 0.2; }, false},
      {"pose_scale", [](Settings& s, Geometry&) { s.pose_scale = true; }, false},
      {"bandwidth and method", [](Settings& s, Geometry&) {
         s.bandwidth = 32;
         s.method = IndexMethod::Pca;
       }, false},
      {"sweeps", [](Settings& s, Geometry&) { s.sweeps = 3; }, false},
      {"ipf_colors", [](Settings& s, Geometry&) { s.ipf_colors = IpfColors::Hue; }, false},
      {"nmi_bins", [](Settings& s, Geometry&) { s.nmi_bins = 32; }, true},
      {"binning", [](Settings& s, Geometry&) { s.binning = 2; }, true},
      {"full_resolution", [](Settings& s, Geometry&) { s.full_resolution = FullResolution::All; }, true},
      {"phase_by", [](Settings& s, Geometry&) { s.phase_by = PhaseBy::Ncc; }, true},
      {"master_smooth", [](Settings& s, Geometry&) { s.master_smooth = 0.5; }, true},
      {"region", [](Settings& s, Geometry&) { s.roi_w = 4; }, true},
      {"pattern centre", [](Settings&, Geometry& g) { g.pc_x = 0.51; }, true},
      {"step", [](Settings&, Geometry& g) { g.step_y_um = 2; }, true},
  };
  for (const Case& c : cases) {
    // Fresh defaults for each case, so that a difference from base comes from this one change.
    Settings s;
    Geometry g;
    c.change(s, g);
    EXPECT_EQ(key(s, g, one_phase_) != base, c.changes_key) << c.name;
  }
}

// The number of phases, each generation and its place in the pair all count. Equal input has to
// give an equal key again, as the last check shows, or stored values would never be found valid.
TEST_F(ChanceKey, HoldsEachPhasesMasterGenerations) {
  const uint64_t base = key(Settings{}, Geometry{}, one_phase_);
  EXPECT_NE(key(Settings{}, Geometry{}, {{2, 1}}), base);
  EXPECT_NE(key(Settings{}, Geometry{}, {{1, 2}}), base);
  EXPECT_NE(key(Settings{}, Geometry{}, {{1, 1}, {1, 1}}), base);  // a new phase
  // The two variants are not interchangeable.
  EXPECT_NE(key(Settings{}, Geometry{}, {{0, 1}}), key(Settings{}, Geometry{}, {{1, 0}}));
  EXPECT_EQ(key(Settings{}, Geometry{}, {{1, 1}}), base);
}

}  // namespace
}  // namespace pm
