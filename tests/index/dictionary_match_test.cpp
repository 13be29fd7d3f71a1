// Dictionary and PCA indexing through the matching core: a toy scan of the
// nickel master against its truth, the PCA seeds against the plain ones,
// the real nickel patterns against their stored map, the flat master, and
// a cancel flag left set.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "index/match_fixture.h"
#include "index/nickel_map.h"
#include "support/python_fixtures.h"
#include "support/sample_files.h"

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
  // The best score of each of the first n patterns in the refinement
  // stage's best pairs, as the last dictionary search left them.
  std::vector<float> best_scores(size_t n) {
    std::vector<uint32_t> pairs(2 * n);
    pm::schedule_readback(session(), engine().refine.best.index, pairs.data(), pairs.size() * 4);
    EXPECT_EQ(pm::sync_gpu(session()), pm::ErrorCode::None);
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) std::memcpy(&out[i], &pairs[2 * i], 4);
    return out;
  }
  ToyTruth truth_;
};

#define PM_NEED_DICT_TOY() \
  if (!toy()) GTEST_SKIP() << pm::testing::samples_missing_text()


// The toy of the accuracy test: 16 x 16 cells of 64 grains spread by 1
// degree, 60 x 60 patterns, grid 45, PCA with 256 components. The
// sanitizer pass looks for memory faults, not accuracy: an 8 x 8 toy of
// 30 x 30 patterns and 64 components keeps it within its time (the PCA
// learning does not shrink with the cells), with the floors that size
// reaches.
// The floors are what the methods give on this toy. A dictionary seed
// beyond one grid step is a cell whose best-scoring entry is not its
// nearest (every cell has an entry within the step): at 1.9 degrees a
// pixel the NCC falls to about half two degrees off, by how much depending
// on the axis of the misorientation, so an entry 3.2 degrees off can
// outscore one 2.3 degrees off, on noise-free patterns too. 256 components
// hold about half of a simulation's energy (the exact best 256 hold 49 %),
// so the coefficients rank close entries unlike the NCC: about 87 % of the
// PCA seeds name the plain seed (89 % with the exact best basis), and all
// lie within the step and refine alike.
struct AccuracyToy {
  const char* json;
  uint64_t cells;
  double within;    // least share of dictionary and PCA seeds within one grid step
  double close;     // least share of refined cells within 1 degree
  double mean_deg;  // largest mean refined error
  double share;     // least share of PCA seeds naming the plain seed
};
#if defined(__SANITIZE_ADDRESS__)
constexpr AccuracyToy kAccuracyToy = {
    R"({"toy_rows":8,"toy_cols":8,"toy_height":30,"toy_width":30,"pca_components":64})", 64, 0.95, 0.99, 0.1,
    0.6};
#else
constexpr AccuracyToy kAccuracyToy = {R"({"toy_rows":16,"toy_cols":16})", 256, 0.98, 0.995, 0.05, 0.8};
#endif

TEST_F(DictionaryMatch, ToyCellsByDictionaryAndPcaThenRefined) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  configure(R"({"toy_grains":64,"toy_spread_deg":1,"refine":false})");
  configure(kAccuracyToy.json);
  truth_ = synthesize();
  const auto cells = first_cells(kAccuracyToy.cells);
  const double n = double(cells.size());
  const double s_deg = std::pow(M_PI, 2.0 / 3.0) / 45 * 180 / M_PI;  // 2.73 degrees

  const std::vector<float> plain = index_by(1, 45, cells);
  const std::vector<float> plain_best = best_scores(cells.size());
  const std::vector<float> pca = index_by(2, 45, cells);
  ASSERT_EQ(plain.size(), cells.size() * 8);
  ASSERT_EQ(pca.size(), plain.size());
  // With refine off a record scores its seed on the cell's own pattern at
  // the cell's detector position; the dictionary scored the same entry at
  // the one position t0 (the same here, without a pixel size). Equal scores
  // tie the dictionary's simulation, standardisation and mask to the
  // refinement's, and the seed to the winning entry. The plain search takes
  // the best of every entry, so no PCA seed may score above it.
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_NEAR(plain[8 * i + 4], plain_best[i], 1e-4) << "cell " << i;
    EXPECT_LE(pca[8 * i + 4], plain[8 * i + 4] + 1e-4) << "cell " << i;
  }
  const std::string events = drain();
  EXPECT_EQ(lines_with(events, "dictionary: 30443 orientations for the rotations 432 (grid 45)").size(), 1u);
  EXPECT_EQ(lines_with(events, "dictionary components: ").size(), 1u);
  uint32_t plain_within = 0, pca_within = 0, same = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    plain_within += error_deg(0, &plain[8 * i], &truth_.q[4 * i]) <= s_deg;
    pca_within += error_deg(0, &pca[8 * i], &truth_.q[4 * i]) <= s_deg;
    same += error_deg(0, &pca[8 * i], &plain[8 * i]) < 1e-3;
  }
  std::printf("seeds within %.2f deg: dictionary %u, PCA %u of %zu; PCA seeds naming the plain entry: %u\n", s_deg,
              plain_within, pca_within, cells.size(), same);
  EXPECT_GE(plain_within, kAccuracyToy.within * n);
  EXPECT_GE(pca_within, kAccuracyToy.within * n);
  EXPECT_GE(same, kAccuracyToy.share * n);

  configure(R"({"refine":true})");
  for (uint32_t method : {1u, 2u}) {
    SCOPED_TRACE(method);
    const std::vector<float> refined = index_by(method, 45, cells);
    ASSERT_EQ(refined.size(), plain.size());
    double sum = 0;
    uint32_t close = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
      const double e = error_deg(0, &refined[8 * i], &truth_.q[4 * i]);
      sum += e;
      close += e < 1.0;
    }
    std::printf("refined from method %u: %u of %zu within 1 deg, mean %.4f deg\n", method, close, cells.size(),
                sum / n);
    EXPECT_GE(close, kAccuracyToy.close * n);
    EXPECT_LE(sum / n, kAccuracyToy.mean_deg);
  }
}

TEST_F(DictionaryMatch, RealNickelPatternsAgainstTheirStoredMap) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  const std::string file = pm::testing::sample_folder() + "/kikuchipy_h5ebsd/patterns.h5";
  const auto map = crystal_map(file);
  ASSERT_EQ(map.size(), 9u);
  configure(R"({"static_background":"average","map_rows":3,"map_cols":3,"refine":false})");
  ASSERT_EQ(pm_open_scan(handle(), file.data(), file.size()), 0) << take_error();
  PmGeometry g;
  pm_get_geometry(handle(), &g);
  g.pc_x = 0.42513885;
  g.pc_y = 0.21336699;
  g.pc_z = 0.50070692;
  g.tilt = 70;
  g.elevation = 0;
  g.rotation_x = g.rotation_y = g.rotation_z = 0;
  g.pixel_size = 0;
  pm_set_geometry(handle(), &g);
  const auto cells = first_cells(9);
  const std::vector<float> seeds = index_by(1, 45, cells);
  configure(R"({"refine":true})");
  const std::vector<float> refined = index_by(1, 45, cells);
  ASSERT_EQ(refined.size(), 9u * 8);
  std::printf("nickel cells, grid 45: seed / refined error (deg):");
  for (uint64_t c = 0; c < 9; ++c) {
    const std::array<float, 4> want = bunge_quaternion(map[c][0], map[c][1], map[c][2]);
    const double seed = error_deg(0, &seeds[8 * c], want.data());
    const double e = error_deg(0, &refined[8 * c], want.data());
    std::printf(" %.2f/%.2f", seed, e);
    EXPECT_LT(e, 1.0) << "cell " << c;
  }
  std::printf("\n");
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
