/*
 * Searches for faster batch, pixel chunk and workgroup settings by timing trial runs of the
 * indexing and keeping a change only when it pays. tune_begin draws the samples and resets the
 * state; the caller then alternates tune_trial, which matches a sample under the configuration
 * being tested, with tune_report, which takes the measured seconds and chooses what to test next.
 * The search state lives in engine.tuner, and between calls the engine's settings hold the best
 * configuration found so far. A configuration that does not fail takes three trials: a warm-up and
 * two timed repeats, of which the shorter counts.
 */
#include "index/tuner.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/engine.h"
#include "engine/events.h"
#include "engine/number_format.h"
#include "index/cell_order.h"
#include "index/match_core.h"
#include "index/sweep_options.h"
#include "prep/cell_lists.h"
#include "scan/scan_source.h"

namespace pm {

namespace {

constexpr double kGainFactor = 0.97;  // a change must save more than 3 %

struct Range {
  uint32_t lo, hi;
};
constexpr Range kBatchRange{64, 4096};
constexpr Range kPixelsRange{16, 2048};
constexpr Range kWorkgroupRange{16, 256};

bool within(uint32_t v, Range r) { return v >= r.lo && v <= r.hi; }

// Which settings stage s moves: batch, refine_pixels, wg_refine, wg_fft.
constexpr bool kMoves[4][4] = {
    {false, true, false, false},
    {true, true, false, false},
    {false, false, true, false},
    {false, false, false, true},
};

// Saturates rather than wraps, so that an overflowing double lands above every range and is
// rejected. Halving 1 gives 0, which is below every range.
uint32_t moved(uint32_t v, bool doubling) {
  if (!doubling) return v / 2;
  return v > UINT32_MAX / 2 ? UINT32_MAX : v * 2;
}

// No gain: a stage that doubled without success tries halving, any other
// goes on to the next stage.
void no_gain(TunerState& t) {
  // Once a doubling has paid, halving is skipped because it would lead back to the value just
  // beaten. With batch 512 improved to 1024 and 2048 no better, the search moves to the next
  // stage.
  if (t.doubling && !t.improved) {
    t.doubling = 0;
  } else {
    t.stage += 1;
    t.doubling = 1;
    t.improved = 0;
  }
}

bool candidate_fits(const TunerState& t, const TuneConfig& c, const TuneContext& context) {
  if (!within(c.batch, kBatchRange) || !within(c.refine_pixels, kPixelsRange) ||
      !within(c.wg_refine, kWorkgroupRange) || !within(c.wg_fft, kWorkgroupRange)) {
    return false;
  }
  // An unchanged batch is already in use, so only a new size has to pass the source and memory
  // checks.
  if (c.batch == t.best.batch) return true;
  // The sample must hold at least two batches: 4096 patterns allow batches up to 2048.
  if (!context.has_source || t.samples[0].size() / 2 < c.batch) return false;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(uint64_t{c.batch}, context.pattern_bytes, &bytes)) return false;
  // One batch of patterns may fill at most half of the smaller buffer limit.
  return bytes <= context.device_limit / 2;
}

// Looks for the next candidate from the current stage on; past stage 3 the
// search is over.
void next_candidate(TunerState& t, const TuneContext& context) {
  // The loop ends because each pass that does not return calls no_gain, which either turns from
  // doubling to halving or advances the stage.
  while (t.stage <= 3) {
    // Workgroup size for the FFT is tuned on the last sweep's options when these differ from the
    // first's. Times of the two samples cannot be compared, so the best configuration is measured
    // again as a new baseline. This happens once, as variant stays 1 afterwards.
    if (t.stage == 3 && t.variant == 0 && context.sweeps_differ) {
      t.variant = 1;
      t.baseline_pending = 1;
      return;
    }
    TuneConfig c = t.best;
    // Stage 1 moves batch and refine_pixels together, so one of them leaving its range rejects the
    // pair.
    const bool* m = kMoves[t.stage];
    if (m[0]) c.batch = moved(c.batch, t.doubling);
    if (m[1]) c.refine_pixels = moved(c.refine_pixels, t.doubling);
    if (m[2]) c.wg_refine = moved(c.wg_refine, t.doubling);
    if (m[3]) c.wg_fft = moved(c.wg_fft, t.doubling);
    if (candidate_fits(t, c, context)) {
      t.candidate = c;
      return;
    }
    no_gain(t);
  }
}

// A zero time is written as inf instead of being divided by.
std::string rate_text(uint64_t n, double seconds) {
  if (seconds == 0) return "inf";
  return format_fixed(static_cast<double>(n) / seconds, 0);
}

// Shows the start value alone when tuning left it unchanged. The leading comma lets the result
// follow the trial count directly.
void append_setting(std::string& out, const char* name, uint32_t start, uint32_t best) {
  out += ", ";
  out += name;
  out += ' ';
  out += std::to_string(start);
  if (best != start) {
    out += " \xE2\x86\x92 ";
    out += std::to_string(best);
  }
}

// Built anew for every report, so changes to the settings or the scan between trials are taken
// into account.
TuneContext context_of(const Engine& engine) {
  TuneContext context;
  const Settings& s = engine.settings;
  context.sweeps_differ = !(first_sweep_options(s) == last_sweep_options(s));
  Result<ScanHeader> header = scan_header(engine);
  if (header.ok()) {
    context.has_source = true;
    // At most 2^66 in exact terms: saturate rather than wrap.
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(uint64_t{header.value().height} * header.value().width, uint64_t{4}, &bytes)) {
      // In candidate_fits a saturated size overflows again with any batch in range, which rejects
      // a new batch size.
      bytes = UINT64_MAX;
    }
    context.pattern_bytes = bytes;
  }
  context.device_limit =
      std::min(engine.gpu.limits.max_storage_buffer_binding_size, engine.gpu.limits.max_buffer_size);
  return context;
}

ErrorCode run_trial(Engine& engine) {
  TunerState& t = engine.tuner;
  Settings& s = engine.settings;
  // While a baseline is pending, the best configuration itself is measured; the candidate is
  // chosen only after that.
  apply_tune_config(s, t.baseline_pending ? t.best : t.candidate);

  const std::vector<uint64_t>& sample = t.samples[t.variant];
  uint64_t n = sample.size();
  if (t.repeats == 0 && s.batch < n) n = s.batch;  // the warm-up runs one batch
  std::vector<uint64_t> cells;
  std::vector<CellMatch> matches;
  try {
    // Tile ordering works on this copy, so the sample keeps its order for later trials.
    cells.assign(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(n));
    if (s.nlpar && t.repeats != 0) {
      if (ErrorCode e = tile_cell_order(engine, cells.data(), n); e != ErrorCode::None) return e;
    }
    const uint64_t batch = std::max<uint64_t>(s.batch, 1);
    // Room for one batch over all phases. Each batch overwrites the one before, since a trial is
    // run for its time and not its matches.
    matches.resize(engine.phases.size() * std::min(batch, n));
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  const MatchOptions options =
      (t.variant == 0 && s.sweeps > 1) ? first_sweep_options(s) : last_sweep_options(s);
  // At least 1, because the loop below would not advance with a batch of 0.
  const uint64_t batch = std::max<uint64_t>(s.batch, 1);
  ErrorCode error = ErrorCode::None;
  for (uint64_t at = 0; at < n;) {
    // Cancelling takes effect between batches; a batch that has started is finished first.
    if (engine.cancel.load()) {
      error = ErrorCode::Cancelled;
      break;
    }
    const uint64_t count = std::min(batch, n - at);
    // Names the cells of the following batch. With n = 1000 and batch 400 the counts are 400, 400
    // and 200, with 400, 200 and 0 cells ahead.
    const uint64_t ahead = std::min(batch, n - at - count);
    engine.run.lookahead_cells = ahead > 0 ? cells.data() + at + count : nullptr;
    engine.run.lookahead_count = ahead;
    try {
      error = match_cells(engine, cells.data() + at, count, options, matches.data(),
                          engine.phases.size() * count);
    } catch (const std::bad_alloc&) {
      error = ErrorCode::OutOfMemory;
    }
    if (error != ErrorCode::None) break;
    at += count;
  }
  // The pointer leads into the local cells vector, so it has to be cleared before returning, after
  // an error or a cancel as well.
  engine.run.lookahead_cells = nullptr;
  engine.run.lookahead_count = 0;
  return error;
}

}  // namespace

// Swapping with an empty vector gives the memory back, which clear() need not do. The other fields
// keep their values until tune_begin sets them.
void reset_tuner(TunerState& tuner) {
  std::vector<uint64_t>().swap(tuner.samples[0]);
  std::vector<uint64_t>().swap(tuner.samples[1]);
  tuner.active = 0;
}

TuneConfig tune_config_of(const Settings& s) { return {s.batch, s.refine_pixels, s.wg_refine, s.wg_fft}; }

void apply_tune_config(Settings& s, const TuneConfig& c) {
  s.batch = c.batch;
  s.refine_pixels = c.refine_pixels;
  s.wg_refine = c.wg_refine;
  s.wg_fft = c.wg_fft;
}

MatchOptions first_sweep_options(const Settings& s) {
  return s.sweeps >= 2 ? sweep_options(s, 0) : last_sweep_options(s);
}

MatchOptions last_sweep_options(const Settings& s) {
  MatchOptions o;
  o.bandwidth = s.bandwidth;
  o.dict_grid = s.dict_grid;
  o.method = static_cast<uint8_t>(s.method);
  return o;
}

// Larger bandwidths and dictionary grids get smaller samples: bandwidth 64 takes 4096 cells, 65
// only 1024. A method value outside the enum is sized as spherical.
uint32_t tune_sample_size(const MatchOptions& o) {
  switch (static_cast<IndexMethod>(o.method)) {
    case IndexMethod::Pca:
      return 4096;
    case IndexMethod::Dictionary:
      return o.dict_grid <= 30 ? 1024 : 256;
    case IndexMethod::Spherical:
      break;
  }
  if (o.bandwidth <= 32) return 8192;
  if (o.bandwidth <= 64) return 4096;
  if (o.bandwidth <= 128) return 1024;
  return 128;
}

// Advances the search by one measured time without touching the engine. repeats goes from 0 to 1
// to 2: the first time is dropped, the second is stored in repeat_min, and the third settles the
// comparison. Only then does the search move on, and a result of 1 asks for another trial.
TuneReport tune_report_rules(TunerState& t, double seconds, const TuneContext& context) {
  TuneReport report;
  if (!t.active) return report;
  bool gained = false;
  // A negative or NaN time marks a failed trial, and the candidate loses at once without its
  // remaining repeats.
  if (seconds < 0 || std::isnan(seconds)) {
    t.trials += 1;
    // Without a baseline there is no time to compare candidates with, so tuning stops here.
    if (t.baseline_pending) {
      t.active = 0;
      return report;
    }
    no_gain(t);
  } else {
    if (t.repeats == 0) {
      t.repeats = 1;  // the warm-up time is discarded
      report.result = 1;
      return report;
    }
    t.repeat_min = std::fmin(t.repeat_min, seconds);
    if (t.repeats == 1) {
      t.repeats = 2;
      report.result = 1;
      return report;
    }
    const double time = t.repeat_min;
    t.trials += 1;
    if (t.baseline_pending) {
      t.best_time = time;
      t.baseline_pending = 0;
      t.baseline_time[t.variant] = time;
      gained = true;  // nothing to compare: straight on to the next candidate
    } else if (time < kGainFactor * t.best_time) {
      // With a best time of 10 s a candidate must stay below 9.7 s. The direction is kept, so the
      // next candidate doubles or halves again from this new best.
      t.best_time = time;
      t.best = t.candidate;
      t.improved = 1;
      gained = true;
    }
    if (!gained) no_gain(t);
  }
  // Has to come before next_candidate, which may switch the variant and would then let this time
  // be filed under the wrong sample.
  t.variant_best[t.variant] = t.best_time;
  t.repeats = 0;
  t.repeat_min = std::numeric_limits<double>::infinity();
  next_candidate(t, context);
  report.progress = true;
  report.done = std::min<uint32_t>(t.stage, 4);
  if (t.stage <= 3) {
    report.result = 1;
  } else {
    t.active = 0;
    report.ended = true;
  }
  return report;
}

// Only the tail is shortened to tail_cap bytes; the pattern and trial counts in front stay whole.
std::string tune_end_text(const TunerState& t, size_t tail_cap) {
  const uint64_t n = t.samples[0].size();
  const uint64_t m = t.samples[1].size();
  std::string text = "tuned on " + std::to_string(n) + " patterns in " + std::to_string(t.trials) + " trials";
  std::string tail;
  append_setting(tail, "batch", t.start.batch, t.best.batch);
  append_setting(tail, "refine_pixels", t.start.refine_pixels, t.best.refine_pixels);
  append_setting(tail, "wg_refine", t.start.wg_refine, t.best.wg_refine);
  append_setting(tail, "wg_fft", t.start.wg_fft, t.best.wg_fft);
  const char* arrow = " \xE2\x86\x92 ";
  // Stays 0 unless the last sweep got a baseline of its own, so one pair of rates is enough
  // otherwise.
  if (t.baseline_time[1] > 0) {
    tail += "; first sweep " + rate_text(n, t.baseline_time[0]) + arrow + rate_text(n, t.variant_best[0]) +
            " patterns per second, last (on " + std::to_string(m) + ") " + rate_text(m, t.baseline_time[1]) + arrow +
            rate_text(m, t.variant_best[1]);
  } else {
    tail += "; " + rate_text(n, t.baseline_time[0]) + arrow + rate_text(n, t.variant_best[0]) +
            " patterns per second";
  }
  if (tail.size() > tail_cap) {
    // Back up over continuation bytes so that no character is split.
    size_t cut = tail_cap;
    while (cut > 0 && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) --cut;
    tail.resize(cut);
  }
  return text + tail;
}

// Takes the first cells of the first rows of the region, at most n in all. With nlpar on, the
// block is made about square instead of as wide as the region allows.
Result<std::vector<uint64_t>> tune_sample_cells(const Engine& engine, uint32_t n) {
  Result<std::vector<uint64_t>> listed = roi_cells(engine);
  if (!listed.ok()) return listed.error();
  Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return ErrorCode::NoScan;
  const std::vector<uint64_t> list = listed.take();
  const uint64_t cols = header.value().cols;
  if (n == 0 || list.empty() || cols == 0) return std::vector<uint64_t>{};
  // Relies on the list running row by row over a rectangle, so that its ends give the outer
  // columns. With 100 columns, cells 205 and 914 mean columns 5 to 14, a width of 10.
  const uint64_t first_col = list.front() % cols;
  const uint64_t last_col = list.back() % cols;
  if (last_col < first_col) return ErrorCode::NoScan;  // not a rectangular region
  const uint64_t region_w = last_col - first_col + 1;
  const uint64_t region_rows = list.size() / region_w;
  uint64_t c = n;
  if (engine.settings.nlpar) {
    // The root is taken in doubles; the two loops then settle on the smallest c with c · c >= n,
    // such as 91 for 8192.
    c = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
    while (c * c < n) ++c;
    while (c > 1 && (c - 1) * (c - 1) >= n) --c;
  }
  const uint64_t w = std::min(region_w, c);
  // Rounds down to whole rows: w = 91 and n = 8192 give 90 rows, 8190 cells, if the region has
  // that many.
  const uint64_t r = std::max<uint64_t>(std::min<uint64_t>(n / w, region_rows), 1);
  std::vector<uint64_t> sample;
  try {
    sample.reserve(w * r);
    for (uint64_t i = 0; i < r; ++i) {
      // Rows lie region_w apart in the list even when only w cells of each are taken. The bounds
      // below cover a list that ends early.
      const uint64_t at = i * region_w;
      if (at >= list.size()) break;
      const uint64_t take = std::min(w, list.size() - at);
      sample.insert(sample.end(), list.begin() + static_cast<std::ptrdiff_t>(at),
                    list.begin() + static_cast<std::ptrdiff_t>(at + take));
    }
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  return sample;
}

ErrorCode tune_begin(Engine& engine) {
  if (engine.phases.empty()) return ErrorCode::NoPhases;
  TunerState& t = engine.tuner;
  reset_tuner(t);
  t.best_time = std::numeric_limits<double>::infinity();
  t.baseline_time[0] = t.baseline_time[1] = 0;
  t.variant_best[0] = t.variant_best[1] = 0;
  t.repeat_min = std::numeric_limits<double>::infinity();
  t.stage = 0;
  t.candidate = TuneConfig{};
  t.repeats = 0;
  t.trials = 0;
  t.baseline_pending = 1;
  t.doubling = 1;
  t.improved = 0;
  t.variant = 0;
  // Set to 1 only after both samples are drawn, so an error on the way leaves no tuning active.
  t.active = 0;

  const Settings& s = engine.settings;
  Result<std::vector<uint64_t>> first = tune_sample_cells(engine, tune_sample_size(first_sweep_options(s)));
  if (!first.ok()) return first.error();
  Result<std::vector<uint64_t>> last = tune_sample_cells(engine, tune_sample_size(last_sweep_options(s)));
  if (!last.ok()) return last.error();
  t.samples[0] = first.take();
  t.samples[1] = last.take();
  // start is kept unchanged for the closing log line, while best moves with the search.
  t.start = t.best = tune_config_of(s);
  t.active = 1;
  // A cancel left from an earlier run would otherwise end the first trial before its first batch.
  engine.cancel.store(false);
  return ErrorCode::None;
}

ErrorCode tune_trial(Engine& engine) {
  TunerState& t = engine.tuner;
  if (!t.active) return ErrorCode::NotTuning;
  const ErrorCode error = run_trial(engine);
  // Runs after a failed trial too, so the tested configuration does not stay in the settings.
  apply_tune_config(engine.settings, t.best);
  return error;
}

int32_t tune_report(Engine& engine, double seconds) {
  TunerState& t = engine.tuner;
  if (!t.active) return 0;
  const TuneReport report = tune_report_rules(t, seconds, context_of(engine));
  // False after a warm-up or first repeat, and when the baseline failed; settings and progress
  // change only once a configuration is decided.
  if (report.progress) {
    apply_tune_config(engine.settings, t.best);
    push_progress(engine, "tune", report.done, 4);
  }
  if (report.ended) {
    try {
      push_log(engine, tune_end_text(t));
    } catch (const std::bad_alloc&) {
      // The log is dropped whole; tuning has still ended.
    }
  }
  return report.result;
}

}  // namespace pm
