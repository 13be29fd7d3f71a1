// The tuner's report rules and end log on the host, fed scripted times:
// warm-up and repeats, the strict gain threshold, stage walks, ranges, the
// batch memory rule, the second sample's baseline and the log's cut.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/utf8.h"
#include "index/tuner.h"

namespace pm {
namespace {

constexpr TuneConfig kDefaults{256, 64, 64, 64};

// A begun tuner: both samples of `sample` cells, the start values `start`.
TunerState begun(const TuneConfig& start, uint64_t sample = 8192) {
  TunerState t;
  t.samples[0].assign(sample, 0);
  t.samples[1].assign(sample / 2, 0);
  t.best_time = std::numeric_limits<double>::infinity();
  t.variant_best[0] = t.variant_best[1] = 0;
  t.baseline_pending = 1;
  t.start = t.best = start;
  t.active = 1;
  return t;
}

TuneContext roomy() {
  TuneContext c;
  c.has_source = true;
  c.pattern_bytes = 60 * 60 * 4;
  c.device_limit = uint64_t{1} << 27;
  return c;
}

// Feeds a configuration's three reports: an absurd warm-up, then `time` twice.
TuneReport measure(TunerState& t, double time, const TuneContext& context) {
  EXPECT_EQ(tune_report_rules(t, 1e9, context).result, 1);
  const TuneReport second = tune_report_rules(t, time, context);
  EXPECT_EQ(second.result, 1);
  EXPECT_FALSE(second.progress);
  return tune_report_rules(t, time, context);
}

struct Trial {
  TuneConfig config;
  uint32_t stage;
  uint8_t variant;
};

// Runs the whole search against a time model; returns each measured
// configuration. Checks after every measurement that the best values only
// change to a configuration that saved more than 3 %, and that the progress
// follows the stage.
std::vector<Trial> search(TunerState& t, const std::function<double(const TuneConfig&)>& model,
                          const TuneContext& context) {
  std::vector<Trial> trials;
  for (int guard = 0; guard < 200 && t.active; ++guard) {
    const TuneConfig tested = t.baseline_pending ? t.best : t.candidate;
    trials.push_back({tested, t.stage, t.variant});
    const TuneConfig best_before = t.best;
    const double best_time_before = t.best_time;
    const bool baseline = t.baseline_pending;
    const double time = model(tested);
    const TuneReport r = measure(t, time, context);
    EXPECT_TRUE(r.progress);
    EXPECT_EQ(r.done, std::min<uint32_t>(t.stage, 4));
    EXPECT_EQ(r.result, t.stage <= 3 ? 1 : 0);
    EXPECT_EQ(r.ended, t.stage > 3);
    if (!baseline && time < 0.97 * best_time_before) {
      EXPECT_EQ(t.best, tested);
    } else {
      EXPECT_EQ(t.best, best_before);
    }
  }
  EXPECT_FALSE(t.active);
  return trials;
}

std::vector<uint32_t> stage_values(const std::vector<Trial>& trials, uint32_t stage, uint32_t TuneConfig::*field) {
  std::vector<uint32_t> v;
  for (const Trial& trial : trials) {
    if (trial.stage == stage && trial.variant == 0) v.push_back(trial.config.*field);
  }
  return v;
}

TEST(TunerReport, WarmUpIsDiscardedAndTheRepeatsGiveTheMinimum) {
  TunerState t = begun(kDefaults);
  const TuneContext c = roomy();
  EXPECT_EQ(tune_report_rules(t, 0.5, c).result, 1);
  EXPECT_EQ(tune_report_rules(t, 0.4, c).result, 1);
  const TuneReport r = tune_report_rules(t, 0.41, c);
  EXPECT_EQ(r.result, 1);
  EXPECT_TRUE(r.progress);
  EXPECT_EQ(r.done, 0u);
  EXPECT_EQ(t.best_time, 0.4);
  EXPECT_EQ(t.baseline_time[0], 0.4);
  EXPECT_EQ(t.variant_best[0], 0.4);
  EXPECT_EQ(t.trials, 1u);
  EXPECT_FALSE(t.baseline_pending);
  EXPECT_EQ(t.candidate, (TuneConfig{256, 128, 64, 64}));
}

TEST(TunerReport, InactiveOrFailedBaselineEndsQuietly) {
  TunerState idle;
  EXPECT_EQ(tune_report_rules(idle, 1.0, roomy()).result, 0);
  EXPECT_FALSE(tune_report_rules(idle, 1.0, roomy()).progress);

  for (double failed : {-1.0, std::nan("")}) {
    TunerState t = begun(kDefaults);
    const TuneReport r = tune_report_rules(t, failed, roomy());
    EXPECT_EQ(r.result, 0);
    EXPECT_FALSE(r.progress);
    EXPECT_FALSE(r.ended);
    EXPECT_FALSE(t.active);
    EXPECT_EQ(t.trials, 1u);
  }
}

// +inf and zero are times like any other: after an infinite baseline any
// finite time gains; after a zero one nothing can, and the rates read inf.
TEST(TunerReport, InfiniteAndZeroTimes) {
  const double inf = std::numeric_limits<double>::infinity();
  TunerState t = begun(kDefaults);
  EXPECT_TRUE(measure(t, inf, roomy()).progress);
  EXPECT_EQ(t.best_time, inf);
  EXPECT_EQ(t.baseline_time[0], inf);
  measure(t, 1e300, roomy());
  EXPECT_EQ(t.best.refine_pixels, 128u);
  EXPECT_EQ(t.best_time, 1e300);

  TunerState z = begun(kDefaults, 4096);
  search(z, [](const TuneConfig&) { return 0.0; }, roomy());
  EXPECT_EQ(z.best, kDefaults);
  EXPECT_EQ(z.best_time, 0.0);
  const std::string text = tune_end_text(z);
  EXPECT_NE(text.find("; inf \u2192 inf patterns per second"), std::string::npos) << text;
}

TEST(TunerReport, FailedCandidateCountsAsNoGain) {
  TunerState t = begun(kDefaults);
  measure(t, 1.0, roomy());
  ASSERT_EQ(t.candidate.refine_pixels, 128u);
  const TuneReport r = tune_report_rules(t, -1.0, roomy());  // no warm-up for a failure
  EXPECT_EQ(r.result, 1);
  EXPECT_TRUE(r.progress);
  EXPECT_EQ(t.trials, 2u);
  EXPECT_EQ(t.best, kDefaults);
  EXPECT_FALSE(t.doubling);
  EXPECT_EQ(t.candidate.refine_pixels, 32u);
  EXPECT_EQ(t.repeats, 0u);
}

// Stage 0 walks of refine_pixels from 64 against a table of times (1.0 for
// anything not listed, so later stages gain nothing).
TEST(TunerReport, RefinePixelsWalks) {
  struct Case {
    const char* name;
    std::map<uint32_t, double> times;
    std::vector<uint32_t> tried;  // stage 0 baseline and candidates
    uint32_t chosen;
    std::vector<uint32_t> stage1;  // batch candidates of stage 1
  };
  const std::vector<uint32_t> both{512, 128};
  const Case cases[] = {
      {"doubling gains twice", {{128, 0.9}, {256, 0.8}, {512, 0.79}}, {64, 128, 256, 512}, 256, both},
      {"exactly 0.97 is no gain", {{128, 0.97}}, {64, 128, 32}, 64, both},
      {"0.969 gains", {{128, 0.969}, {256, 0.969}}, {64, 128, 256}, 128, both},
      {"halving after a failed doubling", {{128, 1.0}, {32, 0.9}, {16, 0.8}}, {64, 128, 32, 16}, 16, {512}},  // 8 pixels cannot halve
      {"16 only after 32 gained", {{128, 1.0}, {32, 0.99}, {16, 0.1}}, {64, 128, 32}, 64, both},
      {"16 without gain", {{32, 0.9}, {16, 0.89}}, {64, 128, 32, 16}, 32, both},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TunerState t = begun(kDefaults);
    const auto trials = search(t, [&](const TuneConfig& c) {
      if (c.batch != 256 || c.wg_refine != 64 || c.wg_fft != 64) return 2.0;
      const auto it = k.times.find(c.refine_pixels);
      return it == k.times.end() ? 1.0 : it->second;
    }, roomy());
    EXPECT_EQ(stage_values(trials, 0, &TuneConfig::refine_pixels), k.tried);
    EXPECT_EQ(t.best.refine_pixels, k.chosen);
    // Nothing else gains: stage 1 tries one doubling and one halving where
    // it can, the workgroup stages the same.
    EXPECT_EQ(stage_values(trials, 1, &TuneConfig::batch), k.stage1);
    EXPECT_EQ(stage_values(trials, 2, &TuneConfig::wg_refine), (std::vector<uint32_t>{128, 32}));
    EXPECT_EQ(stage_values(trials, 3, &TuneConfig::wg_fft), (std::vector<uint32_t>{128, 32}));
    EXPECT_EQ(t.trials, trials.size());
  }
}

// Which batch candidates stage 1 may measure: the range, the source, the
// sample's size and half the device's buffer limit.
TEST(TunerReport, BatchCandidates) {
  struct Case {
    const char* name;
    TuneConfig start;
    uint64_t sample;
    TuneContext context;
    std::vector<uint32_t> tried;
  };
  TuneContext no_source;
  TuneContext small_device = roomy();
  small_device.device_limit = 2 * 512 * small_device.pattern_bytes - 1;  // 512 just does not fit
  TuneContext fits = roomy();
  fits.device_limit = 2 * 512 * fits.pattern_bytes;
  const Case cases[] = {
      {"4096 halves at once", {4096, 64, 64, 64}, 8192, roomy(), {2048}},
      {"no source moves no batch", kDefaults, 8192, no_source, {}},
      {"sample too small to double", kDefaults, 1023, roomy(), {128}},
      {"sample of two batches", kDefaults, 1024, roomy(), {512, 128}},
      {"half the device limit is too little", kDefaults, 8192, small_device, {128}},
      {"half the device limit just fits", kDefaults, 8192, fits, {512, 128}},
      {"64 cannot halve", {64, 64, 64, 64}, 8192, roomy(), {128}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TunerState t = begun(k.start, k.sample);
    const auto trials = search(t, [](const TuneConfig&) { return 1.0; }, k.context);
    EXPECT_EQ(stage_values(trials, 1, &TuneConfig::batch), k.tried);
  }
  // Stage 1 moves refine_pixels with the batch.
  TunerState t = begun({4096, 64, 64, 64});
  const auto trials = search(t, [](const TuneConfig&) { return 1.0; }, roomy());
  EXPECT_EQ(stage_values(trials, 1, &TuneConfig::refine_pixels), (std::vector<uint32_t>{32}));
}

// A separable time model with its optimum inside the ranges: the search
// ends there, and no move it can make from there saves more than 3 %.
TEST(TunerReport, TimeModelEndsAtItsCoordinateOptimum) {
  const auto model = [](const TuneConfig& c) {
    const auto bowl = [](uint32_t v, double at) { return std::pow(std::log2(v) - at, 2); };
    return 1.0 + 0.2 * bowl(c.batch, 10) + 0.1 * bowl(c.wg_refine, 7) + 0.3 * bowl(c.wg_fft, 5) +
           0.01 * bowl(c.refine_pixels, 8);
  };
  TunerState t = begun(kDefaults);
  search(t, model, roomy());
  EXPECT_EQ(t.best, (TuneConfig{1024, 256, 128, 32}));
  EXPECT_EQ(t.stage, 4u);
  const double best = model(t.best);
  EXPECT_DOUBLE_EQ(t.best_time, best);
  for (uint32_t stage = 0; stage < 4; ++stage) {
    for (bool doubling : {true, false}) {
      TuneConfig c = t.best;
      const auto move = [&](uint32_t& v) { v = doubling ? v * 2 : v / 2; };
      if (stage <= 1) move(c.refine_pixels);
      if (stage == 1) move(c.batch);
      if (stage == 2) move(c.wg_refine);
      if (stage == 3) move(c.wg_fft);
      if (c.batch < 64 || c.batch > 4096 || c.refine_pixels < 16 || c.refine_pixels > 2048 || c.wg_refine < 16 ||
          c.wg_refine > 256 || c.wg_fft < 16 || c.wg_fft > 256) {
        continue;
      }
      EXPECT_GE(model(c), 0.97 * best) << "stage " << stage << (doubling ? " doubling" : " halving");
    }
  }
}

// With different first and last sweep options, stage 3 starts with a
// baseline of the best values on the second sample and tunes wg_fft there.
TEST(TunerReport, LastStageMovesToTheSecondSample) {
  TuneContext c = roomy();
  c.sweeps_differ = true;
  TunerState t = begun(kDefaults);
  const auto trials = search(t, [](const TuneConfig& k) { return k.wg_fft == 32 ? 0.5 : 1.0; }, c);
  std::vector<Trial> second;
  for (const Trial& trial : trials) {
    if (trial.variant == 1) second.push_back(trial);
  }
  ASSERT_EQ(second.size(), 4u);  // baseline, 128, 32, 16
  EXPECT_EQ(second[0].config, kDefaults);
  EXPECT_EQ(second[1].config.wg_fft, 128u);
  EXPECT_EQ(second[2].config.wg_fft, 32u);
  EXPECT_EQ(second[3].config.wg_fft, 16u);
  for (const Trial& trial : trials) {
    if (trial.stage == 3) EXPECT_EQ(trial.variant, 1) << trial.config.wg_fft;
  }
  EXPECT_EQ(t.baseline_time[0], 1.0);
  EXPECT_EQ(t.baseline_time[1], 1.0);
  EXPECT_EQ(t.variant_best[0], 1.0);
  EXPECT_EQ(t.variant_best[1], 0.5);
  EXPECT_EQ(t.best.wg_fft, 32u);
  EXPECT_EQ(t.trials, trials.size());
}

TEST(TunerSample, SizeBySweepOptions) {
  struct Case {
    uint8_t method;
    uint32_t bandwidth, grid, size;
  };
  const Case cases[] = {
      {2, 64, 30, 4096},  {2, 256, 200, 4096}, {1, 64, 30, 1024}, {1, 64, 31, 256},  {0, 8, 30, 8192},
      {0, 32, 30, 8192},  {0, 33, 30, 4096},   {0, 64, 30, 4096}, {0, 65, 30, 1024}, {0, 128, 30, 1024},
      {0, 129, 30, 128},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(tune_sample_size({k.bandwidth, k.grid, k.method}), k.size)
        << int(k.method) << " " << k.bandwidth << " " << k.grid;
  }
  // The first sweep's options differ from the last only with two sweeps or more.
  Settings s;
  s.sweep_method = SweepMethod::Dictionary;
  s.sweep_bandwidth = 16;
  s.sweep_dict_grid = 12;
  EXPECT_EQ(first_sweep_options(s), last_sweep_options(s));
  s.sweeps = 3;
  EXPECT_EQ(first_sweep_options(s), (MatchOptions{16, 12, 1}));
  EXPECT_EQ(last_sweep_options(s), (MatchOptions{64, 30, 0}));
}

TEST(TunerLog, EndTexts) {
  TunerState t = begun(kDefaults, 4096);
  t.samples[1].assign(1024, 0);
  t.best = {256, 128, 64, 32};
  t.trials = 9;
  t.baseline_time[0] = 2.0;
  t.variant_best[0] = 1.0;
  EXPECT_EQ(tune_end_text(t),
            "tuned on 4096 patterns in 9 trials, batch 256, refine_pixels 64 \u2192 128, wg_refine 64, "
            "wg_fft 64 \u2192 32; 2048 \u2192 4096 patterns per second");
  t.samples[0].assign(5, 0);
  t.baseline_time[1] = 0.5;
  t.variant_best[1] = 0.4;
  t.baseline_time[0] = 2;  // 2.5 patterns per second rounds up
  t.variant_best[0] = 0;
  EXPECT_EQ(tune_end_text(t),
            "tuned on 5 patterns in 9 trials, batch 256, refine_pixels 64 \u2192 128, wg_refine 64, "
            "wg_fft 64 \u2192 32; first sweep 3 \u2192 inf patterns per second, last (on 1024) 2048 \u2192 2560");
}

// Absurd times make the rates hundreds of digits long: a 330-byte tail
// whose 320-byte cut would land inside an arrow is cut before it.
TEST(TunerLog, CutKeepsWholeCharacters) {
  const std::string head = "tuned on 4096 patterns in 0 trials";
  TunerState t = begun(kDefaults, 4096);
  t.samples[1].assign(4096, 0);
  bool found = false;
  for (int d1 = 1; d1 < 300 && !found; ++d1) {
    for (int d4 = 1; d4 < 40 && !found; ++d4) {
      t.baseline_time[0] = t.variant_best[0] = 4096 / std::pow(10.0, d1 - 1);
      t.baseline_time[1] = 4096;
      t.variant_best[1] = 4096 / std::pow(10.0, d4 - 1);
      const std::string full = tune_end_text(t, std::string::npos);
      const std::string tail = full.substr(head.size());
      if (tail.size() != 330 || (static_cast<unsigned char>(tail[320]) & 0xC0) != 0x80) continue;
      found = true;
      const std::string cut = tune_end_text(t);
      ASSERT_LT(cut.size(), head.size() + 320);
      EXPECT_GE(cut.size(), head.size() + 318);
      EXPECT_EQ(full.compare(0, cut.size(), cut), 0);
      for (size_t i = 0; i < cut.size();) {
        const int len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(cut.data()) + i, cut.size() - i);
        ASSERT_GT(len, 0) << "at " << i;
        i += static_cast<size_t>(len);
      }
    }
  }
  EXPECT_TRUE(found) << "no scripted tail splits the arrow";
  // A short tail is kept whole.
  t.baseline_time[0] = t.variant_best[0] = 1;
  t.baseline_time[1] = t.variant_best[1] = 1;
  EXPECT_EQ(tune_end_text(t), tune_end_text(t, std::string::npos));
}

}  // namespace
}  // namespace pm
