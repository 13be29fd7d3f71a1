// The tuner on the real device: its samples, a whole host loop on a tiny toy
// scan, the configuration a trial runs with, cancelling, and the errors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "index/match_fixture.h"
#include "index/tuner.h"

namespace pm_test {
namespace {

class Tuner : public MatchTest {
 protected:
  void TearDown() override {
    pm_profile(handle(), 0);
    MatchTest::TearDown();
  }
  // The nickel master and a 4 × 6 toy scan tuned on its 2 × 3 top-left
  // region; false when the sample folder is absent.
  bool toy() {
    if (!add_nickel()) return false;
    configure(R"({"toy_rows":4,"toy_cols":6,"roi_w":3,"roi_h":2})");
    synthesize();
    drain();
    return true;
  }
  std::string profile_report() {
    std::string text(1 << 16, '\0');
    text.resize(pm_profile_report(handle(), text.data(), text.size()));
    return text;
  }
  pm::TuneConfig settings_config() { return pm::tune_config_of(engine().settings); }
};

#define PM_NEED_TOY() \
  if (!toy()) GTEST_SKIP() << pm::testing::samples_missing_text()

TEST_F(Tuner, BeginWithoutASource) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  EXPECT_EQ(pm_tune_begin(handle()), -1);
  EXPECT_EQ(take_error(), "tune: NoScan");
  EXPECT_FALSE(engine().tuner.active);
  EXPECT_EQ(pm_tune_trial(handle()), -1);
  EXPECT_EQ(take_error(), "tune: NotTuning");
}

// Sample shapes on a 40 × 50 map of tiny patterns: the top-left block of the
// region, ⌈√n⌉ wide with neighbour averaging, else as wide as n allows.
TEST_F(Tuner, SampleIsTheRegionsTopLeftBlock) {
  const uint32_t rows = 40, cols = 50;
  std::vector<uint8_t> patterns(uint64_t{rows} * cols * 4 * 4, 7);
  ASSERT_EQ(pm_set_patterns(handle(), patterns.data(), patterns.size(), 0, rows, cols, 4, 4), 0) << take_error();
  struct Case {
    const char* json;
    uint32_t n;
    uint64_t first, width, height;
  };
  const Case cases[] = {
      {R"({"nlpar":true})", 1000, 0, 32, 31},
      {R"({"nlpar":false})", 1000, 0, 50, 20},
      {R"({"nlpar":false})", 30, 0, 30, 1},
      {R"({"nlpar":false})", 8192, 0, 50, 40},   // the region's rows at most
      {R"({"nlpar":true})", 8192, 0, 50, 40},    // 91 wide, cut to the region
      {R"({"nlpar":true,"roi_x":45,"roi_y":10,"roi_w":5,"roi_h":3})", 1000, 545, 5, 3},
      {R"({"nlpar":false,"roi_x":45,"roi_y":10,"roi_w":5,"roi_h":3})", 2, 545, 2, 1},
      {R"({"nlpar":true})", 2, 0, 2, 1},
      {R"({"nlpar":false})", 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.json) + " n " + std::to_string(k.n));
    engine().settings = pm::Settings{};
    configure(k.json);
    pm::Result<std::vector<uint64_t>> sample = pm::tune_sample_cells(engine(), k.n);
    ASSERT_TRUE(sample.ok());
    const std::vector<uint64_t>& s = sample.value();
    ASSERT_EQ(s.size(), k.width * k.height);
    for (uint64_t i = 0; i < s.size(); ++i) {
      ASSERT_EQ(s[i], k.first + (i / k.width) * cols + i % k.width) << i;
    }
  }
  // Closing the source resets a begun tuner.
  engine().settings = pm::Settings{};
  if (!add_nickel()) return;
  ASSERT_EQ(pm_tune_begin(handle()), 0) << take_error();
  EXPECT_EQ(engine().tuner.samples[0].size(), 2000u);  // spherical at bandwidth 64: 4096 asked
  pm_close_scan(handle());
  EXPECT_FALSE(engine().tuner.active);
  EXPECT_TRUE(engine().tuner.samples[0].empty());
  EXPECT_TRUE(engine().tuner.samples[1].empty());
  EXPECT_EQ(pm_tune_trial(handle()), -1);
  EXPECT_EQ(take_error(), "tune: NotTuning");
}

// The host's loop by a steady clock, to the end: progress and log events,
// settings within their ranges and equal to the best values.
TEST_F(Tuner, HostLoopRunsToTheEnd) {
  PM_NEED_TOY();
  ASSERT_EQ(pm_tune_begin(handle()), 0) << take_error();
  int reports = 0;
  for (int guard = 0; guard < 120; ++guard) {
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t trial = pm_tune_trial(handle());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(trial, 0) << take_error();
    ++reports;
    if (pm_tune_report(handle(), seconds) == 0) break;
  }
  EXPECT_FALSE(engine().tuner.active);
  EXPECT_EQ(reports % 3, 0);
  const std::string events = drain();
  const auto progress = lines_with(events, "\"progress\"");
  ASSERT_EQ(progress.size(), static_cast<size_t>(reports / 3));
  EXPECT_EQ(progress.back(), R"({"kind":"progress","stage":"tune","done":4,"total":4})");
  const auto logs = lines_with(events, "tuned on");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("\"tuned on 6 patterns in " + std::to_string(reports / 3) + " trials, batch "),
            std::string::npos)
      << logs[0];
  const pm::TuneConfig c = settings_config();
  EXPECT_EQ(c, engine().tuner.best);
  // 6 cells never allow a batch change.
  EXPECT_EQ(c.batch, 256u);
  EXPECT_GE(c.refine_pixels, 16u);
  EXPECT_LE(c.refine_pixels, 2048u);
  EXPECT_GE(c.wg_refine, 16u);
  EXPECT_LE(c.wg_refine, 256u);
  EXPECT_GE(c.wg_fft, 16u);
  EXPECT_LE(c.wg_fft, 256u);
  EXPECT_EQ(pm_tune_report(handle(), 1.0), 0);
}

// A trial runs with the candidate's workgroup sizes and restores the best
// values afterwards; a cancel from another thread fails the next trial.
TEST_F(Tuner, TrialRunsTheCandidateAndCancelRestoresTheBest) {
  PM_NEED_TOY();
  ASSERT_EQ(pm_tune_begin(handle()), 0) << take_error();
  pm::TunerState& t = engine().tuner;
  const pm::TuneConfig best = t.best;
  t.baseline_pending = 0;
  t.repeats = 1;
  t.candidate = {256, 64, 128, 32};
  ASSERT_EQ(pm_profile(handle(), 1), 1);
  profile_report();
  ASSERT_EQ(pm_tune_trial(handle()), 0) << take_error();
  const std::string report = profile_report();
  EXPECT_NE(report.find("detector/sums@128"), std::string::npos) << report;
  EXPECT_NE(report.find("fft/fft_lines@32"), std::string::npos) << report;
  EXPECT_EQ(settings_config(), best);

  std::thread other([&] { pm_cancel(handle()); });
  int32_t trial = 0;
  for (int guard = 0; guard < 10 && trial == 0; ++guard) {
    if (guard == 1) other.join();
    trial = pm_tune_trial(handle());
  }
  if (other.joinable()) other.join();
  EXPECT_EQ(trial, -1);
  EXPECT_EQ(take_error(), "tune: Cancelled");
  EXPECT_EQ(settings_config(), best);
  // The failure counts as a configuration without gain.
  EXPECT_EQ(pm_tune_report(handle(), -1.0), 1);
  EXPECT_EQ(t.trials, 1u);
  // A new begin clears the flag.
  ASSERT_EQ(pm_tune_begin(handle()), 0) << take_error();
  EXPECT_EQ(pm_tune_trial(handle()), 0) << take_error();
}

}  // namespace
}  // namespace pm_test
