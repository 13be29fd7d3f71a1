// The tuner of the four GPU settings: a coordinate search the host drives by
// timing each trial with its own clock. The library times nothing itself.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/settings.h"
#include "index/match_types.h"

namespace pm {

struct Engine;

// The tuned settings, in this order.
struct TuneConfig {
  uint32_t batch = 0;
  uint32_t refine_pixels = 0;
  uint32_t wg_refine = 0;
  uint32_t wg_fft = 0;

  bool operator==(const TuneConfig&) const = default;
};

struct TunerState {
  std::vector<uint64_t> samples[2];  // cells of the first sweep (0) and the last (1)
  double best_time = std::numeric_limits<double>::infinity();  // of the current variant
  double baseline_time[2] = {0, 0};
  double variant_best[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  double repeat_min = std::numeric_limits<double>::infinity();  // of the counted timings
  TuneConfig best;
  TuneConfig start;
  uint32_t stage = 0;  // 0 to 3 while searching, 4 when done
  TuneConfig candidate;
  uint32_t repeats = 0;  // reports of the current configuration
  uint32_t trials = 0;   // configurations measured, failed trials included
  uint8_t baseline_pending = 0;
  uint8_t doubling = 1;
  uint8_t improved = 0;
  uint8_t variant = 0;
  uint8_t active = 0;
};

// Frees the samples and stops tuning (the source they came from is gone).
void reset_tuner(TunerState& tuner);

TuneConfig tune_config_of(const Settings& settings);
void apply_tune_config(Settings& settings, const TuneConfig& config);

// Options of the first sweep (sweep 0 with two or more sweeps, else the
// only one) and of the last.
MatchOptions first_sweep_options(const Settings& settings);
MatchOptions last_sweep_options(const Settings& settings);

// The sample size a sweep with these options is tuned on.
uint32_t tune_sample_size(const MatchOptions& options);

// What the report rules need to know beyond the state.
struct TuneContext {
  bool sweeps_differ = false;     // first and last sweep options differ
  bool has_source = false;
  uint64_t pattern_bytes = 0;     // height × width × 4 of the source's patterns
  uint64_t device_limit = 0;      // min(max storage binding, max buffer size)
};

// The outcome of one report.
struct TuneReport {
  int32_t result = 0;      // 1 while tuning goes on
  bool progress = false;   // a "tune" progress event is due, with `done`
  uint32_t done = 0;
  bool ended = false;      // the end log is due
};

// Applies one timing to the search. Changes only the state; the caller
// writes the best configuration into the settings when `progress` is set.
TuneReport tune_report_rules(TunerState& tuner, double seconds, const TuneContext& context);

// The end log text; the part after the trial count is cut to at most
// `tail_cap` bytes, never inside a character.
std::string tune_end_text(const TunerState& tuner, size_t tail_cap = 320);

// The tuner's sample of about n cells: the top-left block of the region of
// interest (⌈√n⌉ wide with neighbour averaging on, else n), row by row.
[[nodiscard]] Result<std::vector<uint64_t>> tune_sample_cells(const Engine& engine, uint32_t n);

[[nodiscard]] ErrorCode tune_begin(Engine& engine);
[[nodiscard]] ErrorCode tune_trial(Engine& engine);
// The whole report on the engine: the rules, the settings, the events.
int32_t tune_report(Engine& engine, double seconds);

}  // namespace pm
