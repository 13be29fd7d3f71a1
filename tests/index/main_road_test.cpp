// The main road end to end: a default toy scan of the nickel master indexed
// step by step, and the nine real nickel patterns of every sample format
// against the crystal map stored with them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "index/match_fixture.h"
#include "index/nickel_map.h"
#include "support/python_fixtures.h"

namespace pm_test {
namespace {

// Runs whole index runs through the C interface and compares the orientation kept for each cell
// with a reference: the toy's own truth, or the crystal map stored with the real patterns. A test
// adds its phases, sets the options, makes or opens a scan, and then calls index_to_end, which
// begins a run and steps it to completion. The results stay in the engine's cell_results, where
// stored and the tests read them, so they must be read before the next run. Tests that need the
// nickel master skip when the sample folder is absent.
class MainRoad : public MatchTest {
 protected:
  // A step returns the number of cells left, or a negative number on failure, and both 0 and a
  // failure end the loop. The final check therefore catches a failed step as well as a run that
  // still has cells left after 10000 steps. Draining after each step keeps events from piling up
  // over a long run.
  void index_to_end() {
    ASSERT_EQ(pm_index_begin(handle()), 0) << take_error();
    int64_t left = 1;
    for (int guard = 0; guard < 10000 && left > 0; ++guard) {
      left = pm_index_step(handle());
      drain();
    }
    ASSERT_EQ(left, 0) << take_error();
  }
  std::array<float, 4> stored(uint64_t cell) {
    const float* q = &engine().cell_results.orientation[4 * cell];
    return {q[0], q[1], q[2], q[3]};
  }
};

TEST_F(MainRoad, DefaultToyScanOfOnePhase) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer pass looks for memory faults, not accuracy: a quarter of
  // the map keeps it within its time.
  configure(R"({"toy_rows":24,"toy_cols":32})");
#endif
  const ToyTruth truth = synthesize();  // 48 × 64 cells of 60 × 60, counts 20
  index_to_end();
  size_t within = 0;
  // Sums the errors of cells within 1 degree only, so a few badly wrong cells lower the share but
  // do not blur the mean.
  double sum = 0;
  for (size_t i = 0; i < truth.phase.size(); ++i) {
    auto q = stored(i);
    const double e = error_deg(0, q.data(), &truth.q[4 * i]);
    if (e <= 1.0) {
      ++within;
      sum += e;
    }
    // Stored orientations lie in the fundamental zone already (reducing the
    // rounded floats again may move the last bit).
    std::array<float, 4> r = q;
    // pm_reduce rewrites the quaternion in place, which is why it gets the copy r while q stays as
    // stored.
    double euler[3];
    pm_reduce(handle(), 0, r.data(), euler);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r[k], q[k], 1e-6) << i;
  }
  const double share = double(within) / truth.phase.size();
  std::printf("toy: %.4f of cells within 1 deg, mean error %.4f deg\n", share, within ? sum / within : 0.0);
  // Of the 3072 cells of the full map, at least 3057 must be within 1 degree, so 15 may miss; of
  // the 768 cells under the sanitizer, 3 may.
  EXPECT_GE(share, 0.995);
  // With no cell within 1 degree the divisor becomes 1 and this check passes on 0; the share check
  // above is then the one that fails.
  EXPECT_LE(sum / std::max<size_t>(within, 1), 0.05);
}

TEST_F(MainRoad, TwoPhaseToy) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  const std::string bct = pm::testing::python_fixture_dir("bct_master.py") + "/bct.h5";
  ASSERT_GE(pm_add_phase(handle(), bct.data(), bct.size()), 0) << take_error();
  configure(R"({"toy_rows":12,"toy_cols":16,"toy_seed":3})");
#if defined(__SANITIZE_ADDRESS__)
  configure(R"({"toy_rows":6,"toy_cols":16})");
#endif
  const ToyTruth truth = synthesize();
  size_t of_phase[2] = {0, 0};
  for (int32_t p : truth.phase) of_phase[p] += p >= 0 ? 1 : 0;
  // Both phases need at least 11 cells, or the share of right phases below would say little about
  // telling them apart.
  ASSERT_GT(of_phase[0], 10u);
  ASSERT_GT(of_phase[1], 10u);
  index_to_end();
  size_t right = 0, within = 0;
  for (size_t i = 0; i < truth.phase.size(); ++i) {
    const int32_t p = engine().cell_results.phase[i];
    // An orientation is compared only under the right phase, so within can at most equal right.
    if (p != truth.phase[i]) continue;
    ++right;
    auto q = stored(i);
    within += error_deg(static_cast<uint32_t>(p), q.data(), &truth.q[4 * i]) <= 1.0;
  }
  std::printf("two phases: %zu of %zu cells of the true phase, %zu of those within 1 deg\n", right,
              truth.phase.size(), within);
  // Of 192 cells one may get the wrong phase (0.99 × 192 = 190.08); of the 96 under the sanitizer
  // none may.
  EXPECT_GE(double(right), 0.99 * truth.phase.size());
  EXPECT_EQ(within, right);
}

TEST_F(MainRoad, RealNickelPatternsOfEveryFormat) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  const std::string root = pm::testing::sample_folder() + "/";
  const auto map = crystal_map(root + "kikuchipy_h5ebsd/patterns.h5");
  // crystal_map returns an empty list when Python cannot be run or prints nothing readable, so
  // this check also guards the indexing of want below.
  ASSERT_EQ(map.size(), 9u);
  std::vector<std::array<float, 4>> want;
  for (const auto& e : map) want.push_back(bunge_quaternion(e[0], e[1], e[2]));
  // The rule gives two grains: cells 0, 3, 6 and the other six.
  for (int i = 0; i < 9; ++i) {
    for (int j = 0; j < 9; ++j) {
      // Cells 3 and 6 are both multiples of 3 and cells 1 and 2 both are not, so each pair shares
      // a grain; cells 0 and 1 do not. A wrong angle conversion would be likely to break this
      // pattern before any indexing is done.
      const bool same = (i % 3 == 0) == (j % 3 == 0);
      const double d = error_deg(0, want[i].data(), want[j].data());
      if (same) {
        EXPECT_LT(d, 1.0) << i << " " << j;
      } else {
        EXPECT_GT(d, 30.0) << i << " " << j;
      }
    }
  }

  struct File {
    const char* name;
    // One string holds all the files of a scan, separated by newlines; the nordif entry names its
    // pattern file first and its settings file second.
    std::string paths;
  };
  const File files[] = {
      {"kikuchipy h5ebsd", root + "kikuchipy_h5ebsd/patterns.h5"},
      {"bruker h5ebsd", root + "bruker_h5ebsd/patterns.h5"},
      {"nordif", root + "nordif/Pattern.dat\n" + root + "nordif/Setting.txt"},
      {"edax up1", root + "edax_binary/edax_binary.up1"},
      {"edax up2", root + "edax_binary/edax_binary.up2"},
      {"oxford ebsp", root + "oxford_binary/patterns.ebsp"},
  };
  const std::string settings = R"({"static_background":"average","map_rows":3,"map_cols":3})";
  std::vector<std::vector<std::array<float, 4>>> found;
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    configure(settings);
    ASSERT_EQ(pm_open_scan(handle(), f.paths.data(), f.paths.size()), 0) << take_error();
    // Every format gets the same centre, tilt and rotations, so differences between the runs do
    // not come from geometry read from the files. Reading the geometry first keeps the fields not
    // set here.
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
    index_to_end();
    found.emplace_back();
    std::printf("%-17s", f.name);
    for (uint64_t c = 0; c < 9; ++c) {
      found.back().push_back(stored(c));
      const double e = error_deg(0, found.back().back().data(), want[c].data());
      std::printf(" %.3f", e);
      EXPECT_LT(e, 1.0) << "cell " << c;
    }
    std::printf("\n");
  }
  // The first file is the reference for the others. The limit of 0.001 degree is far tighter than
  // the 1 degree allowed against the crystal map, since here the formats are compared with each
  // other.
  for (size_t k = 1; k < found.size(); ++k) {
    for (int c = 0; c < 9; ++c) {
      EXPECT_LT(error_deg(0, found[k][c].data(), found[0][c].data()), 0.001) << files[k].name << " cell " << c;
    }
  }

  // The kikuchipy file with its own background.
  configure(R"({"static_background":"file"})");
  ASSERT_EQ(pm_open_scan(handle(), files[0].paths.data(), files[0].paths.size()), 0) << take_error();
  PmGeometry g;
  pm_get_geometry(handle(), &g);
  g.pixel_size = 0;
  pm_set_geometry(handle(), &g);
  index_to_end();
  std::printf("file background  ");
  // These errors are printed and not checked; this part fails only if opening or indexing does.
  // The array returned by stored lives until the end of the full expression, so its pointer stays
  // valid during the call.
  for (uint64_t c = 0; c < 9; ++c) std::printf(" %.3f", error_deg(0, stored(c).data(), want[c].data()));
  std::printf("\n");
}

}  // namespace
}  // namespace pm_test
