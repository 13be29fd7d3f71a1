// The indexing run through its exports on small toy scans of the nickel
// master: sweeps and acceptance, progress and status, regions of interest,
// cancelling from another thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "index/match_fixture.h"

namespace pm_test {
namespace {

class Driver : public MatchTest {
 protected:
  // Sets up a scan of 4 x 6 = 24 cells and keeps the true orientations. `extra` is pasted into the
  // JSON object after the column count, so it has to start with a comma. False means that the
  // nickel master is not available.
  bool toy(const std::string& extra = "") {
    if (!add_nickel()) return false;
    configure(R"({"toy_rows":4,"toy_cols":6)" + extra + "}");
    truth_ = synthesize();
    return true;
  }
  // Steps until 0 (or -1); returns each step's result.
  std::vector<int64_t> run_to_end() {
    std::vector<int64_t> returns;
    EXPECT_EQ(pm_index_begin(handle()), 0) << take_error();
    for (int guard = 0; guard < 100; ++guard) {
      const int64_t left = pm_index_step(handle());
      returns.push_back(left);
      if (left <= 0) break;
    }
    return returns;
  }
  const pm::CellResults& results() { return engine().cell_results; }
  ToyTruth truth_;
};

// A macro and not a method, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body.
#define PM_NEED_TOY(...) \
  if (!toy(__VA_ARGS__)) GTEST_SKIP() << pm::testing::samples_missing_text()

TEST_F(Driver, StepsReportProgressAndStatus) {
  PM_NEED_TOY(R"(,"batch":10)");
  ASSERT_EQ(pm_index_begin(handle()), 0) << take_error();
  drain();
  // Batches of 10 over 24 cells: 10, 20 and 24 are done, so 14, 4 and 0 are left. The last batch
  // is short, with 4 cells.
  const int64_t want_left[] = {14, 4, 0};
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(pm_index_step(handle()), want_left[step]);
    const auto progress = lines_with(drain(), "\"progress\"");
    ASSERT_EQ(progress.size(), 1u);
    const uint64_t done = 24 - want_left[step];
    EXPECT_EQ(progress[0], "{\"kind\":\"progress\",\"stage\":\"index\",\"done\":" + std::to_string(done) +
                               ",\"total\":24,\"sweep\":0,\"sweeps\":1}");
    PmIndexStatus st;
    pm_index_status(handle(), &st);
    EXPECT_EQ(st.position, done);
    EXPECT_EQ(st.length, 24u);
    EXPECT_EQ(st.cells_at_begin, 24u);
    EXPECT_EQ(st.sweep, 0u);
    EXPECT_EQ(st.sweeps, 1u);
    EXPECT_EQ(st.bandwidth, 64u);
    EXPECT_EQ(st.method, 0u);
    EXPECT_EQ(st.reserved, 0u);
  }
  EXPECT_EQ(pm_index_step(handle()), 0);
  EXPECT_EQ(drain(), "") << "a finished run does nothing";
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(results().phase[i], 0) << i;
    // The patterns were synthesized from known orientations, so the run can be held to the truth,
    // here within one degree.
    EXPECT_LT(error_deg(0, &results().orientation[4 * i], &truth_.q[4 * i]), 1.0) << i;
  }
}

TEST_F(Driver, BeginAndStepWithoutWhatTheyNeed) {
  EXPECT_EQ(pm_index_step(handle()), 0) << "no run";
  // Phases are checked before the scan: with neither present the error is NoPhases, and once a
  // phase exists it becomes NoScan. A step without a run is no error and returns 0.
  EXPECT_EQ(pm_index_begin(handle()), -1);
  EXPECT_EQ(take_error(), "index_begin: NoPhases");
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  EXPECT_EQ(pm_index_begin(handle()), -1);
  EXPECT_EQ(take_error(), "index_begin: NoScan");
  PmIndexStatus st;
  pm_index_status(handle(), &st);
  EXPECT_EQ(st.length, 0u);
}

TEST_F(Driver, ARegionWritesOnlyItsCells) {
  PM_NEED_TOY(R"(,"roi_x":2,"roi_y":1,"roi_w":3,"roi_h":2)");
  const auto returns = run_to_end();
  // The region's six cells fit one batch, so a single step finishes the run.
  EXPECT_EQ(returns, std::vector<int64_t>{0});
  for (uint64_t cell = 0; cell < 24; ++cell) {
    const uint64_t r = cell / 6, c = cell % 6;
    // Column 2 to 4 and row 1 to 2 of a map 6 wide, which are the cells 8, 9, 10, 14, 15 and 16.
    // The others keep phase -1.
    const bool inside = r >= 1 && r < 3 && c >= 2 && c < 5;
    EXPECT_EQ(results().phase[cell], inside ? 0 : -1) << cell;
  }
}

TEST_F(Driver, SweepsKeepTheBestAndGoOnWithTheUnaccepted) {
  PM_NEED_TOY(R"(,"sweeps":3,"sweep_bandwidth":32,"bandwidth":64,"accept_z":1e30)");
  // Nothing can pass: three full sweeps, each stored z the best of them.
  std::vector<float> best(24, -INFINITY);
  const auto cells = first_cells(24);
  // The middle bandwidth is the geometric mean of the ends, sqrt(32 * 64) = 45.25, cut to 45.
  // Matching the cells directly at these three bandwidths gives the z values that the sweeps have
  // to reproduce.
  for (uint32_t bw : {32u, 45u, 64u}) {
    std::vector<float> r(24 * 8);
    ASSERT_EQ(pm_index_cells_by(handle(), cells.data(), 24, 0, bw, 30, r.data(), r.size()), 0) << take_error();
    // A record is 8 floats with z at index 7.
    for (size_t i = 0; i < 24; ++i) best[i] = std::max(best[i], r[8 * i + 7]);
  }
  drain();
  // One step covers a whole sweep here. The first two return 24 because the entire list is carried
  // over, and the third returns 0 because no sweep follows, accepted or not.
  EXPECT_EQ(run_to_end(), (std::vector<int64_t>{24, 24, 0}));
  const std::string events = drain();
  EXPECT_EQ(lines_with(events, "\"sweep 1 of 3 (spherical, bandwidth 32): 0 of 24 patterns accepted, 24 left\"").size(), 1u)
      << events;
  EXPECT_EQ(lines_with(events, "\"sweep 2 of 3 (spherical, bandwidth 45): 0 of 24 patterns accepted, 24 left\"").size(), 1u);
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(results().z_score[i], best[i]) << i;
    EXPECT_EQ(results().accepted_sweep[i], -1) << i;
  }

  // Everything passes: all accepted in sweep 0 and the run ends there.
  configure(R"({"accept_z":-1e30})");
  drain();
  EXPECT_EQ(run_to_end(), std::vector<int64_t>{0});
  EXPECT_EQ(lines_with(drain(), "\"sweep 1 of 3 (spherical, bandwidth 32): 24 of 24 patterns accepted, 0 left\"").size(), 1u);
  PmIndexStatus st;
  pm_index_status(handle(), &st);
  EXPECT_EQ(st.accepted, 24u);
  EXPECT_EQ(st.position, st.length);

  // A middle threshold: the next sweep lists exactly the unaccepted cells.
  std::vector<float> z = best;
  std::sort(z.begin(), z.end());
  // Element 12 of the sorted best values lies in the middle, so the first sweep should accept some
  // cells and leave others. The two assertions below make sure that neither group is empty.
  configure("{\"accept_z\":" + std::to_string(double(z[12])) + "}");
  ASSERT_EQ(pm_index_begin(handle()), 0);
  EXPECT_GT(pm_index_step(handle()), 0);
  std::vector<uint64_t> unaccepted;
  std::vector<float> kept_q;
  for (uint64_t i = 0; i < 24; ++i) {
    if (results().accepted_sweep[i] < 0) unaccepted.push_back(i);
  }
  ASSERT_GT(unaccepted.size(), 0u);
  ASSERT_LT(unaccepted.size(), 24u);
  // At the end of a sweep the run replaces its list by the unaccepted cells, in ascending order,
  // so the two vectors match element for element.
  EXPECT_EQ(engine().run.pending, unaccepted);
  const std::vector<float> before = results().orientation;
  while (pm_index_step(handle()) > 0) {
  }
  for (uint64_t i = 0; i < 24; ++i) {
    // Cells with accepted_sweep 0 left the list after the first sweep, so the later sweeps must
    // not write to them. Those accepted later may well have changed.
    if (results().accepted_sweep[i] == 0) {
      EXPECT_EQ(std::vector<float>(&before[4 * i], &before[4 * i + 4]),
                std::vector<float>(&results().orientation[4 * i], &results().orientation[4 * i + 4]))
          << "accepted cell " << i << " untouched";
    }
  }
}

TEST_F(Driver, SweepOptionsExport) {
  configure(R"({"sweeps":3,"sweep_bandwidth":128,"bandwidth":32,"sweep_dict_grid":10,"dict_grid":40,"sweep_method":"spherical"})");
  // The middle sweep is the geometric mean of the ends: sqrt(128 * 32) = 64 and sqrt(10 * 40) =
  // 20. Indices 3 and 4 lie past the last sweep and repeat its options.
  const uint32_t bw[] = {128, 64, 32, 32, 32}, grid[] = {10, 20, 40, 40, 40};
  for (uint32_t i = 0; i < 5; ++i) {
    PmMatchOptions o;
    pm_sweep(handle(), i, &o);
    EXPECT_EQ(o.bandwidth, bw[i]) << i;
    EXPECT_EQ(o.dict_grid, grid[i]) << i;
    EXPECT_EQ(o.method, 0u) << i;
  }
}

TEST_F(Driver, CancelFromAnotherThread) {
  PM_NEED_TOY(R"(,"batch":8)");
  ASSERT_EQ(pm_index_begin(handle()), 0);
  EXPECT_EQ(pm_index_step(handle()), 16);
  drain();
  // Joining at once means that the cancel is in place before the next step, so this half of the
  // test has a single possible outcome.
  std::thread([&] { pm_cancel(handle()); }).join();
  EXPECT_EQ(pm_index_step(handle()), 0);
  EXPECT_EQ(drain(), "");
  EXPECT_EQ(take_error(), "");
  PmIndexStatus st;
  pm_index_status(handle(), &st);
  // A cancelled step returns 0 just as a finished run does. The position, 8 of 24, is what tells
  // the two apart.
  EXPECT_EQ(st.position, 8u);
  EXPECT_LT(st.position, st.length);
  EXPECT_EQ(run_to_end(), (std::vector<int64_t>{16, 8, 0}));

  // Racing a step: at most that step finishes.
  ASSERT_EQ(pm_index_begin(handle()), 0);
  std::atomic<bool> go{false};
  std::thread canceller([&] {
    while (!go.load()) std::this_thread::yield();
    pm_cancel(handle());
  });
  go.store(true);
  const int64_t first = pm_index_step(handle());
  canceller.join();
  EXPECT_EQ(pm_index_step(handle()), 0);
  pm_index_status(handle(), &st);
  // Two outcomes are allowed: the cancel came before the step looked, so nothing was done, or it
  // came later and the batch of 8 was completed. A batch stored in part would match neither.
  EXPECT_TRUE((first == 0 && st.position == 0) || (first == 16 && st.position == 8)) << first << " " << st.position;
}

}  // namespace
}  // namespace pm_test
