// The pattern-centre search on noise-free toy scans of the nickel master:
// where it ends, how its levels run, and what it leaves for the copies.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calibrate/pc_search.h"
#include "index/match_fixture.h"
#include "support/python_fixtures.h"

namespace pm_test {
namespace {

constexpr double kTrue[3] = {0.48, 0.32, 0.58};
constexpr double kStart[3] = {0.50, 0.30, 0.60};

struct LevelCopy {
  uint32_t k = 0;
  uint32_t dims[3] = {0, 0, 0};
  int32_t pair[2] = {0, 0};
  std::vector<double> axes;
  std::vector<float> means, best_scores, scores;
  std::vector<uint32_t> best_cells;
};

class PcSearch : public MatchTest {
 protected:
  // A 6 × 6 noise-free toy made at the true pattern centre, the geometry
  // then set back to the start; false without the samples.
  bool toy(const std::string& extra = "") {
    if (!add_nickel()) return false;
    configure(R"({"toy_rows":6,"toy_cols":6,"toy_counts":0,"static_background":"none",)"
              R"("dynamic_background":"none","fit_bandwidth":32,"fit_grid":3,"pc_steps":5,"pc_steps_z":3})");
    if (!extra.empty()) configure("{" + extra.substr(1) + "}");
    set_pc(kTrue);
    truth_ = synthesize();
    set_pc(kStart);
    return true;
  }
  void set_pc(const double pc[3]) {
    engine().geometry.pc_x = pc[0];
    engine().geometry.pc_y = pc[1];
    engine().geometry.pc_z = pc[2];
  }
  PmPcFitResult fit() {
    PmPcFitResult r;
    std::memset(&r, 0, sizeof r);
    EXPECT_EQ(pm_fit_pc(handle(), &r), 0) << take_error();
    return r;
  }
  LevelCopy level(uint32_t i) {
    LevelCopy c;
    c.k = pm_pc_level(handle(), i, c.dims, c.pair, nullptr, 0, nullptr, 0, nullptr, nullptr, 0);
    if (c.k == 0xFFFFFFFFu) return c;
    const uint32_t nk = pm_pc_level_scores(handle(), i, nullptr, 0);
    const uint32_t n = c.k ? nk / c.k : 0;
    c.axes.resize(c.dims[0] + c.dims[1] + c.dims[2]);
    c.means.resize(c.k);
    c.best_cells.resize(n);
    c.best_scores.resize(n);
    c.scores.resize(nk);
    EXPECT_EQ(pm_pc_level(handle(), i, c.dims, c.pair, c.axes.data(), c.axes.size(), c.means.data(), c.k,
                          c.best_cells.data(), c.best_scores.data(), n),
              c.k);
    EXPECT_EQ(pm_pc_level_scores(handle(), i, c.scores.data(), nk), nk);
    return c;
  }
  ToyTruth truth_;
};

#define PM_NEED_TOY(...) \
  if (!toy(__VA_ARGS__)) GTEST_SKIP() << pm::testing::samples_missing_text()

// Both votes end within 0.001 of the truth from the 2 % start, and what the
// search leaves is self-consistent: each level's means are its score
// matrix's column means and its best cells the rows' first maxima.
// Five levels: the score landscape peaks at the truth (a quadratic fitted to
// a level's means has its optimum within 0.0001 of it, with 8 refinement
// passes as with 30) but couples y and z: y's best value moves by about 1.2
// times z's offset. The last level refines its peak axis by axis through its
// best cell, so y carries up to 0.6 z steps of error: in mean mode 0.0013 at
// three levels and still at four (z step 0.0026), 0.0001 at five (0.0009).
TEST_F(PcSearch, EndsAtTheTruthAndLeavesConsistentLevels) {
  for (const char* vote : {"ballots", "mean"}) {
    SCOPED_TRACE(vote);
    reset();
    PM_NEED_TOY(std::string(R"(,"pc_levels":5,"pc_vote":")") + vote + "\"");
    const PmPcFitResult r = fit();
    std::printf("%s: %.6f %.6f %.6f score %.4f (was %.4f) evaluated %u\n", vote, r.pc_x, r.pc_y, r.pc_z, r.score,
                r.start_score, r.evaluated);
    EXPECT_NEAR(r.pc_x, kTrue[0], 0.001);
    EXPECT_NEAR(r.pc_y, kTrue[1], 0.001);
    EXPECT_NEAR(r.pc_z, kTrue[2], 0.001);
    EXPECT_EQ(r.pc_x_before, kStart[0]);
    EXPECT_EQ(engine().geometry.pc_x, r.pc_x);
    EXPECT_EQ(engine().geometry.pc_z, r.pc_z);
    EXPECT_EQ(r.samples, 9u);
    EXPECT_EQ(r.levels, 5u);
    EXPECT_GE(r.score, r.start_score);
    EXPECT_GT(r.score, 0.99) << "the refined NCC at the truth of a noise-free scan";

    const uint32_t count = pm_pc_level_count(handle());
    ASSERT_GE(count, 5u);
    EXPECT_EQ(r.evaluated, count * 75u);
    for (uint32_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const LevelCopy c = level(i);
      ASSERT_EQ(c.k, 75u);
      EXPECT_EQ(c.dims[0], 3u);
      EXPECT_EQ(c.dims[2], 5u);
      ASSERT_EQ(c.scores.size(), 9u * 75);
      for (uint32_t j = 0; j < 75; ++j) {
        double sum = 0;
        for (uint32_t s = 0; s < 9; ++s) sum += c.scores[s * 75 + j];
        EXPECT_EQ(c.means[j], static_cast<float>(sum / 9)) << j;
      }
      for (uint32_t s = 0; s < 9; ++s) {
        uint32_t best = 0;
        for (uint32_t j = 1; j < 75; ++j)
          if (c.scores[s * 75 + j] > c.scores[s * 75 + best]) best = j;
        EXPECT_EQ(c.best_cells[s], best);
        EXPECT_EQ(c.best_scores[s], c.scores[s * 75 + best]);
      }
      double out[5];
      const uint32_t density = pm_pc_level_ballots(handle(), i, nullptr, 0, out);
      EXPECT_EQ(density, std::strcmp(vote, "mean") == 0 ? 0u : 75u);
      if (density == 0) {
        EXPECT_EQ(out[3], 0.0);
        EXPECT_EQ(out[4], 0.0);
      }
    }

    // The score grid is the last pass's axes and means.
    const LevelCopy last = level(count - 1);
    uint32_t dims[3];
    std::vector<double> axes(13);
    std::vector<float> means(75);
    ASSERT_EQ(pm_pc_scores(handle(), dims, axes.data(), axes.size(), means.data(), means.size()), 75u);
    EXPECT_EQ(axes, last.axes);
    EXPECT_EQ(means, last.means);
    EXPECT_NEAR(engine().geometry.pc_x, last.axes[0] + (last.axes[1] - last.axes[0]) * [&] {
      double out[5];
      pm_pc_level_ballots(handle(), count - 1, nullptr, 0, out);
      return out[0];
    }(), 1e-12);

    // A per-sample capacity one short: dims and pair only.
    uint32_t d2[3] = {7, 7, 7};
    int32_t pair[2] = {-5, -5};
    std::vector<uint32_t> cells_canary(8, 0xABCDu);
    std::vector<float> canary(8, -7.0f);
    EXPECT_EQ(pm_pc_level(handle(), 0, d2, pair, axes.data(), 13, means.data(), 75, cells_canary.data(),
                          canary.data(), 8),
              75u);
    EXPECT_EQ(d2[2], 5u);
    EXPECT_EQ(pair[0], level(0).pair[0]);
    EXPECT_EQ(cells_canary, std::vector<uint32_t>(8, 0xABCDu));
    EXPECT_EQ(canary, std::vector<float>(8, -7.0f));
    // A null score buffer with a large capacity asks for the size.
    EXPECT_EQ(pm_pc_level_scores(handle(), 0, nullptr, 1u << 30), 675u);

    // The fit samples: the block's cells, their phase and refined
    // orientation at the last peak.
    std::vector<uint64_t> cells(9, 77);
    std::vector<uint32_t> phases(9, 77);
    std::vector<float> q(36, 77.0f), ncc(9, 77.0f);
    EXPECT_EQ(pm_fit_patterns(handle(), cells.data(), phases.data(), q.data(), ncc.data(), 8), 9u);
    EXPECT_EQ(cells, std::vector<uint64_t>(9, 77)) << "a short capacity copies nothing";
    EXPECT_EQ(pm_fit_patterns(handle(), nullptr, phases.data(), q.data(), ncc.data(), 1000), 9u);
    EXPECT_EQ(phases, std::vector<uint32_t>(9, 77)) << "a null buffer copies nothing";
    EXPECT_EQ(pm_fit_patterns(handle(), cells.data(), phases.data(), q.data(), ncc.data(), 9), 9u);
    EXPECT_EQ(cells, (std::vector<uint64_t>{7, 9, 11, 19, 21, 23, 31, 33, 35}));
    for (uint32_t s = 0; s < 9; ++s) {
      EXPECT_EQ(phases[s], 0u);
      EXPECT_GE(q[4 * s], 0.0f);
      EXPECT_LT(error_deg(0, &q[4 * s], &truth_.q[4 * cells[s]]), 0.5) << s;
      EXPECT_GT(ncc[s], 0.99f) << s;
    }
  }
}

// The real nickel scan, started 0.02 off its stored mean pattern centre on
// each axis, ends within 0.005 of that mean. Bandwidth 64: at 32 the
// spherical peaks of these noisy 60 × 60 patterns are too often wrong for
// the refinement to recover.
TEST_F(PcSearch, RealScanEndsAtItsStoredCentre) {
  const auto scan = pm::testing::sample_path("kikuchipy_h5ebsd/patterns.h5");
  if (!scan || !add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  ASSERT_EQ(pm_open_scan(handle(), scan->data(), scan->size()), 0) << take_error();
  configure(R"({"fit_bandwidth":64,"fit_grid":3,"pc_steps":5,"pc_steps_z":3})");
  const double mean[3] = {0.42513885, 0.21336699, 0.50070692};
  const double start[3] = {mean[0] + 0.02, mean[1] - 0.02, mean[2] + 0.02};
  set_pc(start);
  const PmPcFitResult r = fit();
  std::printf("real scan: pattern centre %.5f %.5f %.5f, off the stored mean by %.5f %.5f %.5f, mean NCC %.4f "
              "(was %.4f)\n",
              r.pc_x, r.pc_y, r.pc_z, r.pc_x - mean[0], r.pc_y - mean[1], r.pc_z - mean[2], r.score, r.start_score);
  EXPECT_NEAR(r.pc_x, mean[0], 0.005);
  EXPECT_NEAR(r.pc_y, mean[1], 0.005);
  EXPECT_NEAR(r.pc_z, mean[2], 0.005);
  EXPECT_EQ(r.samples, 9u);
  EXPECT_GT(r.score, r.start_score);
}

// Grid shapes and level passes on a single fit sample.
TEST_F(PcSearch, LevelPassesFollowTheGrid) {
  PM_NEED_TOY(R"(,"fit_grid":1,"pc_vote":"mean")");
  {
    SCOPED_TRACE("one cell keeps the centre");
    configure(R"({"pc_steps":1,"pc_steps_z":1,"pc_levels":2})");
    const PmPcFitResult r = fit();
    EXPECT_EQ(r.pc_x, kStart[0]);
    EXPECT_EQ(r.pc_y, kStart[1]);
    EXPECT_EQ(r.pc_z, kStart[2]);
    EXPECT_EQ(r.at_border, 0u);
    EXPECT_EQ(r.evaluated, 2u);
    EXPECT_EQ(r.score, r.start_score);
    EXPECT_EQ(pm_pc_level_count(handle()), 2u);
    // A level past the count gives all bits set and writes nothing.
    uint32_t dims[3] = {7, 7, 7};
    int32_t pair[2] = {7, 7};
    double axes[3] = {7, 7, 7}, out[5] = {7, 7, 7, 7, 7};
    float means[1] = {7}, scores[1] = {7}, best[1] = {7};
    uint32_t cells[1] = {7};
    for (const uint32_t past : {2u, 0xFFFFFFFFu}) {
      EXPECT_EQ(pm_pc_level(handle(), past, dims, pair, axes, 3, means, 1, cells, best, 1), 0xFFFFFFFFu);
      EXPECT_EQ(pm_pc_level_scores(handle(), past, scores, 1), 0xFFFFFFFFu);
      EXPECT_EQ(pm_pc_level_ballots(handle(), past, scores, 1, out), 0xFFFFFFFFu);
    }
    EXPECT_EQ(dims[0], 7u);
    EXPECT_EQ(pair[0], 7);
    EXPECT_EQ(axes[0], 7.0);
    EXPECT_EQ(means[0], 7.0f);
    EXPECT_EQ(cells[0], 7u);
    EXPECT_EQ(scores[0], 7.0f);
    EXPECT_EQ(out[0], 7.0);
  }
  {
    SCOPED_TRACE("nine steps over 0.1");
    set_pc(kStart);
    configure(R"({"pc_steps":9,"pc_span":0.1,"pc_steps_z":1,"pc_levels":1})");
    fit();
    const LevelCopy c = level(0);
    ASSERT_EQ(c.axes.size(), 19u);
    for (int i = 0; i < 9; ++i) {
      EXPECT_NEAR(c.axes[i], kStart[0] - 0.1 + 0.025 * i, 1e-12);
      EXPECT_NEAR(c.axes[9 + i], kStart[1] - 0.1 + 0.025 * i, 1e-12);
    }
    EXPECT_EQ(c.axes[18], kStart[2]);
  }
  {
    // Spans of 0.002 with x 0.03 off the truth: every pass peaks on the
    // border and is searched again around its peak, four times a level; the
    // next level halves the spans. Each pass moves x one step towards the
    // truth, and border peaks get no parabolic offset.
    SCOPED_TRACE("border repeats");
    const double off[3] = {kTrue[0] + 0.03, kTrue[1], kTrue[2]};
    set_pc(off);
    drain();
    configure(R"({"pc_steps":3,"pc_span":0.002,"pc_steps_z":1,"pc_span_z":0.002,"pc_levels":2,"pc_shrink":0.5})");
    const PmPcFitResult r = fit();
    const std::vector<std::string> events = lines_with(drain(), "\"kind\":\"pc\"");
    ASSERT_EQ(pm_pc_level_count(handle()), 10u);
    ASSERT_EQ(events.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i) {
      SCOPED_TRACE(events[i]);
      const uint32_t level_index = i / 5;
      EXPECT_NE(events[i].find("\"level\":" + std::to_string(level_index) + ","), std::string::npos);
      EXPECT_NE(events[i].find("\"at_border\":true"), std::string::npos);
      const LevelCopy c = level(i);
      EXPECT_NEAR(c.axes[1] - c.axes[0], level_index == 0 ? 0.002 : 0.001, 1e-12);
      EXPECT_EQ(c.pair[1], i % 5 == 4 ? 0 : 1);
    }
    EXPECT_EQ(r.evaluated, 90u);
    EXPECT_EQ(r.at_border, 1u);
    EXPECT_NEAR(r.pc_x, off[0] - 5 * 0.002 - 5 * 0.001, 1e-12);
  }
}

// A pass of many batches reports progress every 2048 sample evaluations:
// "done" grows by the batches within a pass and starts again from L·K on
// every pass of level L, repeats included; "total" is pc_levels·K.
TEST_F(PcSearch, ProgressGrowsWithinAPassAndRestartsOnARepeat) {
  // tile_mb 8 at bandwidth 32: 62 items a transform, 6 candidates of the 9
  // samples a batch; 38 batches (228 candidates) pass 2048 evaluations.
  // K = 11 · 11 · 4 = 484: two events a pass. x starts 1.5 spans off the
  // truth, so the first pass peaks on the border.
  PM_NEED_TOY(R"(,"tile_mb":8,"refine":false,"pc_vote":"mean","pc_steps":11,"pc_span":0.01,"pc_steps_z":4,)"
              R"("pc_span_z":0.01,"pc_levels":2,"pc_shrink":0.5)");
  const double off[3] = {kTrue[0] + 0.015, kTrue[1], kTrue[2]};
  set_pc(off);
  drain();
  const PmPcFitResult r = fit();
  const std::vector<std::string> events = lines_with(drain(), "\"kind\":\"");
  constexpr uint32_t K = 484;
  const auto number = [](const std::string& line, const std::string& key) {
    const size_t at = line.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 3));
  };
  std::vector<std::pair<int64_t, int64_t>> expected, seen;
  uint32_t passes = 0, repeats = 0, level_index = 0;
  for (const std::string& e : events) {
    if (e.find("\"stage\":\"fit_pc\"") != std::string::npos) {
      seen.emplace_back(number(e, "done"), number(e, "total"));
      continue;
    }
    if (e.find("\"kind\":\"pc\"") == std::string::npos) continue;
    const LevelCopy c = level(passes);
    for (const uint32_t done : {228u, 456u}) {
      expected.emplace_back(level_index * K + done, 2 * K);
    }
    ++passes;
    if (c.pair[1] == 1) {
      ++repeats;
    } else {
      ++level_index;
    }
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(passes, pm_pc_level_count(handle()));
  EXPECT_EQ(r.evaluated, passes * K);
  EXPECT_GE(repeats, 1u) << "the first pass peaks on the border";
}

TEST_F(PcSearch, RefusalsChangeNothing) {
  PM_NEED_TOY(R"(,"fit_grid":1,"pc_steps":1,"pc_steps_z":1,"pc_levels":1)");
  fit();
  ASSERT_EQ(pm_pc_level_count(handle()), 1u);
  const pm::Geometry before = engine().geometry;
  EXPECT_EQ(pm_fit_pc(handle(), nullptr), -1);
  EXPECT_EQ(take_error(), "fit_pc: BadLength");
  for (const char* setting : {"pc_span", "pc_span_z", "pc_shrink"}) {
    SCOPED_TRACE(setting);
    pm::Settings saved = engine().settings;
    if (std::strcmp(setting, "pc_span") == 0) engine().settings.pc_span = NAN;
    if (std::strcmp(setting, "pc_span_z") == 0) engine().settings.pc_span_z = INFINITY;
    if (std::strcmp(setting, "pc_shrink") == 0) engine().settings.pc_shrink = NAN;
    PmPcFitResult r;
    EXPECT_EQ(pm_fit_pc(handle(), &r), -1);
    EXPECT_EQ(take_error(), "fit_pc: BadSetting");
    EXPECT_EQ(std::memcmp(&engine().geometry, &before, sizeof before), 0);
    EXPECT_EQ(pm_pc_level_count(handle()), 1u);
    engine().settings = saved;
  }
  // A start that is not finite is refused the same way.
  engine().geometry.pc_y = NAN;
  PmPcFitResult r;
  EXPECT_EQ(pm_fit_pc(handle(), &r), -1);
  EXPECT_EQ(take_error(), "fit_pc: BadSetting");
}

// A cancel looped from another thread ends a repeat of a finished search
// with Cancelled: the levels it completed are the first run's, the score
// grid and the geometry stay those of the first run.
TEST_F(PcSearch, CancelKeepsTheLastSuccessfulSearch) {
  PM_NEED_TOY(R"(,"fit_grid":2,"pc_vote":"mean","pc_levels":2,"pc_steps_z":1)");
  fit();
  const uint32_t count = pm_pc_level_count(handle());
  std::vector<LevelCopy> first;
  for (uint32_t i = 0; i < count; ++i) first.push_back(level(i));
  std::vector<float> grid(25);
  uint32_t dims[3];
  std::vector<double> axes(11);
  ASSERT_EQ(pm_pc_scores(handle(), dims, axes.data(), axes.size(), grid.data(), grid.size()), 25u);
  std::vector<uint64_t> cells(4);
  std::vector<uint32_t> phases(4);
  std::vector<float> q(16), ncc(4);
  ASSERT_EQ(pm_fit_patterns(handle(), cells.data(), phases.data(), q.data(), ncc.data(), 4), 4u);

  set_pc(kStart);
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load()) pm_cancel(handle());
  });
  PmPcFitResult r;
  const int32_t rc = pm_fit_pc(handle(), &r);
  done.store(true);
  canceller.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(take_error(), "fit_pc: Cancelled");
  EXPECT_EQ(engine().geometry.pc_x, kStart[0]);
  const uint32_t now = pm_pc_level_count(handle());
  EXPECT_LT(now, count);
  for (uint32_t i = 0; i < now; ++i) {
    EXPECT_EQ(level(i).means, first[i].means) << i;
    EXPECT_EQ(level(i).scores, first[i].scores) << i;
  }
  std::vector<float> grid2(25);
  std::vector<double> axes2(11);
  ASSERT_EQ(pm_pc_scores(handle(), dims, axes2.data(), axes2.size(), grid2.data(), grid2.size()), 25u);
  EXPECT_EQ(grid2, grid);
  EXPECT_EQ(axes2, axes);
  std::vector<float> q2(16), ncc2(4);
  ASSERT_EQ(pm_fit_patterns(handle(), cells.data(), phases.data(), q2.data(), ncc2.data(), 4), 4u);
  EXPECT_EQ(q2, q) << "a cancelled search keeps the samples";
  EXPECT_EQ(ncc2, ncc);
}

// The search leaves the matching core's state alone: the same cells index
// the same before and after it, with the geometry set back.
TEST_F(PcSearch, IndexingIsTheSameAfterASearch) {
  PM_NEED_TOY(R"(,"fit_grid":1,"pc_steps":3,"pc_steps_z":1,"pc_levels":1)");
  const std::vector<uint64_t> cells = {0, 7, 14, 35};
  const std::vector<float> before = index_cells(cells);
  const pm::Geometry geometry = engine().geometry;
  fit();
  engine().geometry = geometry;
  EXPECT_EQ(index_cells(cells), before);
}

// The fit samples are per-scan state; the levels are not.
TEST_F(PcSearch, FitSamplesGoWithTheScanAndThePhases) {
  PM_NEED_TOY(R"(,"fit_grid":1,"pc_steps":1,"pc_steps_z":1,"pc_levels":1)");
  EXPECT_EQ(pm_fit_patterns(handle(), nullptr, nullptr, nullptr, nullptr, 0), 0u);
  fit();
  EXPECT_EQ(pm_fit_patterns(handle(), nullptr, nullptr, nullptr, nullptr, 0), 1u);
  std::vector<uint8_t> pixels(2 * 2 * 8 * 8, 1);
  ASSERT_EQ(pm_set_patterns(handle(), pixels.data(), pixels.size(), 0, 2, 2, 8, 8), 0) << take_error();
  EXPECT_EQ(pm_fit_patterns(handle(), nullptr, nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(pm_pc_level_count(handle()), 1u);

  synthesize();
  fit();
  synthesize();
  EXPECT_EQ(pm_fit_patterns(handle(), nullptr, nullptr, nullptr, nullptr, 0), 0u);
  fit();
  pm_close_scan(handle());
  EXPECT_EQ(pm_fit_patterns(handle(), nullptr, nullptr, nullptr, nullptr, 0), 0u);
  synthesize();
  fit();
  pm_clear_phases(handle());
  EXPECT_EQ(pm_fit_patterns(handle(), nullptr, nullptr, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(pm_pc_level_count(handle()), 1u);
  uint32_t dims[3] = {9, 9, 9};
  EXPECT_EQ(pm_pc_scores(handle(), dims, nullptr, 0, nullptr, 0), 1u);
  EXPECT_EQ(dims[0], 1u);
}

}  // namespace
}  // namespace pm_test

namespace pm_test {
namespace {

// With two phases every sample is scored for each phase at that phase's own
// spherical peak, so each fit sample ends with the phase it was made from.
TEST_F(MatchTest, TwoPhasesGiveEachSampleItsPhase) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  const std::string dir = pm::testing::python_fixture_dir("sim_masters.py");
  const std::string analytic = dir + "/analytic.h5";
  ASSERT_GE(pm_add_phase(handle(), analytic.data(), analytic.size()), 0) << take_error();
  configure(R"({"toy_rows":6,"toy_cols":6,"toy_grains":8,"toy_counts":0,"static_background":"none",)"
            R"("dynamic_background":"none","fit_bandwidth":32,"fit_grid":3,"pc_steps":1,"pc_steps_z":1,)"
            R"("pc_levels":1})");
  const ToyTruth truth = synthesize();
  PmPcFitResult r;
  ASSERT_EQ(pm_fit_pc(handle(), &r), 0) << take_error();
  std::vector<uint64_t> cells(9);
  std::vector<uint32_t> phases(9);
  std::vector<float> q(36), ncc(9);
  ASSERT_EQ(pm_fit_patterns(handle(), cells.data(), phases.data(), q.data(), ncc.data(), 9), 9u);
  uint32_t seen[2] = {0, 0};
  for (uint32_t s = 0; s < 9; ++s) {
    ASSERT_GE(truth.phase[cells[s]], 0);
    EXPECT_EQ(phases[s], static_cast<uint32_t>(truth.phase[cells[s]])) << "sample " << s;
    ++seen[phases[s] & 1];
  }
  std::printf("phases of the samples: %u nickel, %u analytic\n", seen[0], seen[1]);
}

}  // namespace
}  // namespace pm_test

namespace pm_test {
namespace {

// A fresh engine has no levels and no score grid.
class PcLevelsFresh : public GpuTest {};

TEST_F(PcLevelsFresh, NothingBeforeAnySearch) {
  EXPECT_EQ(pm_pc_level_count(handle()), 0u);
  uint32_t dims[3] = {7, 7, 7};
  int32_t pair[2] = {7, 7};
  double out[5] = {7, 7, 7, 7, 7};
  EXPECT_EQ(pm_pc_level(handle(), 0, dims, pair, nullptr, 0, nullptr, 0, nullptr, nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(pm_pc_level_scores(handle(), 0, nullptr, 0), 0xFFFFFFFFu);
  EXPECT_EQ(pm_pc_level_ballots(handle(), 0, nullptr, 0, out), 0xFFFFFFFFu);
  EXPECT_EQ(dims[0], 7u);
  EXPECT_EQ(pair[0], 7);
  EXPECT_EQ(out[0], 7.0);
  EXPECT_EQ(pm_pc_scores(handle(), dims, nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(dims[0], 0u);
  EXPECT_EQ(dims[1], 0u);
  EXPECT_EQ(dims[2], 0u);
}

}  // namespace
}  // namespace pm_test
