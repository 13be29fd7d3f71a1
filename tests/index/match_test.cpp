// The matching core on the real device: records of small toy scans of the
// nickel master against their truth and against each other across options.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "index/match_core.h"
#include "index/match_fixture.h"
#include "support/python_fixtures.h"

namespace pm_test {
namespace {

// Calls the matching core on chosen cells without an indexing run, and checks its records against
// the toy's truth or against records made under other options. A record has 8 floats: the
// orientation in 0 to 3, the NCC in 4, the score that is set against chance in 5, the refinement
// steps in 6 and z in 7. toy adds the master, sets the size and makes the patterns; later
// configure calls change only the options they name, so one set of patterns serves a whole test.
// Many comparisons are exact, because those options must not change a single value.
class Match : public MatchTest {
 protected:
  // A 4 × 6 toy of the nickel master; false without the samples.
  bool toy(const std::string& extra = "") {
    if (!add_nickel()) return false;
    // extra is pasted in before the closing brace, so it has to start with a comma.
    configure(R"({"toy_rows":4,"toy_cols":6)" + extra + "}");
    truth_ = synthesize();
    return true;
  }
  ToyTruth truth_;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on.
#define PM_NEED_TOY(...) \
  if (!toy(__VA_ARGS__)) GTEST_SKIP() << pm::testing::samples_missing_text()

TEST_F(Match, ToyCellsComeOutWithinADegree) {
  PM_NEED_TOY();
  const auto cells = first_cells(24);
  const std::vector<float> r = index_cells(cells);
  ASSERT_EQ(r.size(), 24u * 8);
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_LT(error_deg(0, &r[8 * i], &truth_.q[4 * i]), 1.0) << i;
    EXPECT_GT(r[8 * i + 4], 0.3f) << "NCC of cell " << i;
    float chance[2];
    ASSERT_EQ(pm_chance(handle(), 0, chance), 0);
    // Exact equality holds only if the library forms z in float from the same numbers in the same
    // order. A score of 0.5 against chance figures 0.25 and 0.125 gives z = 2.
    EXPECT_EQ(r[8 * i + 7], (r[8 * i + 5] - chance[0]) / chance[1]) << "z of cell " << i;
  }
}

TEST_F(Match, VariantsFollowBinningAndFullResolution) {
  PM_NEED_TOY();
  const auto cells = first_cells(6);
  const std::vector<float> none = index_cells(cells);
  configure(R"({"full_resolution":"all"})");
  // binning 1: variant 0 throughout, whatever full_resolution says.
  EXPECT_EQ(index_cells(cells), none);

  configure(R"({"binning":2,"full_resolution":"none"})");
  const std::vector<float> binned = index_cells(cells);
  // Binning stays at 2 from the call before; only the pass over the full patterns is added.
  configure(R"({"full_resolution":"scores"})");
  const std::vector<float> scores = index_cells(cells);
  ASSERT_EQ(scores.size(), binned.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    SCOPED_TRACE(i);
    // 16 bytes are the four orientation floats, compared bit for bit.
    EXPECT_EQ(std::memcmp(&scores[8 * i], &binned[8 * i], 16), 0) << "orientation refined on binned patterns";
    EXPECT_EQ(scores[8 * i + 6], 0.0f) << "the evaluation-only pass makes no step";
    EXPECT_NE(scores[8 * i + 4], binned[8 * i + 4]) << "NCC of the full patterns";
  }
}

TEST_F(Match, WithoutRefinementEachRecordIsItsSphericalPeak) {
  PM_NEED_TOY();
  configure(R"({"refine":false})");
  const auto cells = first_cells(5);
  const std::vector<float> r = index_cells(cells);
  std::vector<float> peaks(8 * cells.size());
  // This only queues the copy; peaks is filled once sync_gpu returns, so it must stay in place
  // until then. The copy has to come before another index_cells call, which would write new peaks.
  pm::schedule_readback(session(), engine().match.peaks[0].index, peaks.data(), peaks.size() * 4);
  ASSERT_EQ(pm::sync_gpu(session()), pm::ErrorCode::None);
  for (size_t i = 0; i < cells.size(); ++i) {
    EXPECT_EQ(std::memcmp(&r[8 * i], &peaks[8 * i], 16), 0) << i;
    EXPECT_EQ(r[8 * i + 6], 0.0f) << i;
    // The limit is 5 degrees, not 1, because a peak is not refined.
    EXPECT_LT(error_deg(0, &r[8 * i], &truth_.q[4 * i]), 5.0) << i;
  }
}

TEST_F(Match, SmallTilesGiveTheSameRecords) {
  PM_NEED_TOY();
  const auto cells = first_cells(24);
  const std::vector<float> whole = index_cells(cells);
  configure(R"({"tile_mb":8})");
  EXPECT_EQ(index_cells(cells), whole);
}

TEST_F(Match, AMovedPatternCentreMatchesAFreshEngine) {
  PM_NEED_TOY();
  const auto cells = first_cells(4);
  // The result is dropped on purpose: this call makes the engine match at the old centre first, so
  // anything wrongly kept from it would show up in moved.
  index_cells(cells);
  PmGeometry g;
  pm_get_geometry(handle(), &g);
  g.pc_x = 0.52;
  g.pc_y = 0.47;
  pm_set_geometry(handle(), &g);
  const std::vector<float> moved = index_cells(cells);

  PmEngine* fresh = create_vulkan_engine();
  ASSERT_NE(fresh, nullptr);
  const std::string master = *pm::testing::sample_path(kNickelMasterRel);
  ASSERT_GE(pm_add_phase(fresh, master.data(), master.size()), 0);
  const std::string json = R"({"toy_rows":4,"toy_cols":6})";
  ASSERT_EQ(pm_configure(fresh, json.data(), json.size()), 0);
  ToyTruth t;
  t.q.resize(96);
  t.phase.resize(24);
  t.grain.resize(24);
  // The fresh engine also makes its toy before its centre is moved. Both engines then match the
  // same patterns, and only the history of the first one differs.
  ASSERT_EQ(pm_synthesize(fresh, t.q.data(), t.phase.data(), t.grain.data(), 24), 0);
  pm_set_geometry(fresh, &g);
  std::vector<float> want(moved.size());
  ASSERT_EQ(pm_index_cells(fresh, cells.data(), cells.size(), want.data(), want.size()), 0);
  pm_destroy(fresh);
  EXPECT_EQ(moved, want);
}

TEST_F(Match, RefusedCallsChangeNothing) {
  // The fill value 5 shows whether a refused call wrote anything; the second half lies beyond the
  // 8 floats of one record.
  std::vector<float> out(16, 5.0f);
  const uint64_t cell = 0;
  // Without phases the length is 0 floats a cell.
  EXPECT_EQ(pm_index_cells(handle(), &cell, 1, out.data(), 8), -1);
  EXPECT_EQ(take_error(), "index_cells: BadLength");
  PM_NEED_TOY();
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    const char* error;
  };
  // Cells run from 0 to 23, so 24 is the first one past the map. 2^61 cells of 8 floats make 2^64,
  // which wraps to 0 in 64 bits and would match the length 0 passed with it, so the check must
  // notice the overflow.
  const uint64_t past = 24, huge = uint64_t{1} << 61;
  // The first case is wrong in both length and method and expects BadLength, which fixes the
  // order: length before settings. The same method with the right length gives BadSetting.
  const Case cases[] = {
      {"wrong length, method 3",
       [&] { return pm_index_cells_by(handle(), &cell, 1, 3, 64, 30, out.data(), 7); }, "index_cells: BadLength"},
      {"wrapping length", [&] { return pm_index_cells(handle(), &cell, huge, out.data(), 0); },
       "index_cells: BadLength"},
      {"null cells", [&] { return pm_index_cells(handle(), nullptr, 1, out.data(), 8); }, "index_cells: BadLength"},
      {"null out", [&] { return pm_index_cells(handle(), &cell, 1, nullptr, 8); }, "index_cells: BadLength"},
      {"method 3", [&] { return pm_index_cells_by(handle(), &cell, 1, 3, 64, 30, out.data(), 8); },
       "index_cells: BadSetting"},
      {"bandwidth 7", [&] { return pm_index_cells_by(handle(), &cell, 1, 0, 7, 30, out.data(), 8); },
       "index_cells: BadSetting"},
      {"grid 201", [&] { return pm_index_cells_by(handle(), &cell, 1, 0, 64, 201, out.data(), 8); },
       "index_cells: BadSetting"},
      {"dictionary not yet", [&] { return pm_index_cells_by(handle(), &cell, 1, 1, 64, 30, out.data(), 8); },
       "index_cells: BadSetting"},
      {"pca not yet", [&] { return pm_index_cells_by(handle(), &cell, 1, 2, 64, 30, out.data(), 8); },
       "index_cells: BadSetting"},
      {"cell past the map", [&] { return pm_index_cells(handle(), &past, 1, out.data(), 8); },
       "index_cells: OutOfRange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(take_error(), c.error);
    EXPECT_EQ(out, std::vector<float>(16, 5.0f));
  }
  // No cells: nothing to do, not even on the GPU.
  uint32_t counts[4];
  // This first reading is discarded. The test relies on a reading restarting the counts, so that
  // the second one covers the empty call alone.
  pm_gpu_counts(handle(), counts);
  EXPECT_EQ(pm_index_cells(handle(), nullptr, 0, nullptr, 0), 0);
  pm_gpu_counts(handle(), counts);
  EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], 0u);
  pm_clear_phases(handle());
  // Length 0 is right when there are no phases, so the call gets past the length check and reports
  // NoPhases, unlike the first call of this test.
  EXPECT_EQ(pm_index_cells(handle(), &cell, 1, out.data(), 0), -1);
  EXPECT_EQ(take_error(), "index_cells: NoPhases");
}

TEST_F(Match, TwoPhasesGiveOneBlockEach) {
  PM_NEED_TOY();
  const std::string dir = pm::testing::python_fixture_dir("sim_masters.py");
  const std::string analytic = dir + "/analytic.h5";
  ASSERT_GE(pm_add_phase(handle(), analytic.data(), analytic.size()), 0) << take_error();
  const auto cells = first_cells(4);
  const size_t n = cells.size();
  const std::vector<float> both = index_cells(cells);
  ASSERT_EQ(both.size(), 2 * n * 8);
  float chance[2][2];
  for (uint32_t p = 0; p < 2; ++p) ASSERT_EQ(pm_chance(handle(), p, chance[p]), 0);
  for (size_t p = 0; p < 2; ++p) {
    for (size_t i = 0; i < n; ++i) {
      // Blocks follow the order in which the phases were added, so cell i of phase p is record p ×
      // n + i. Each phase's z uses its own chance figures.
      const float* r = &both[8 * (p * n + i)];
      EXPECT_EQ(r[7], (r[5] - chance[p][0]) / chance[p][1]) << p << " " << i;
    }
  }
  // Only the nickel block has a truth to meet: the toy was made while nickel was the only phase.
  for (size_t i = 0; i < n; ++i) EXPECT_LT(error_deg(0, &both[8 * i], &truth_.q[4 * i]), 1.0) << i;

  // The same phases added the other way round swap the blocks.
  pm_clear_phases(handle());
  ASSERT_GE(pm_add_phase(handle(), analytic.data(), analytic.size()), 0);
  ASSERT_TRUE(add_nickel());
  const std::vector<float> swapped = index_cells(cells);
  ASSERT_EQ(swapped.size(), both.size());
  for (size_t i = 0; i < n; ++i) {
    // Element 7 is left out, since z also depends on the chance figures, which are not compared
    // here. With n = 4, the nickel record of cell 2 moves from record 2 to record 6.
    for (int k = 0; k < 7; ++k) {
      EXPECT_EQ(swapped[8 * (n + i) + k], both[8 * i + k]) << i << " " << k;
      EXPECT_EQ(swapped[8 * i + k], both[8 * (n + i) + k]) << i << " " << k;
    }
  }
}

}  // namespace
}  // namespace pm_test
