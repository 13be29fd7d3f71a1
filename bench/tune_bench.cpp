// The tuner against the defaults: a toy scan of the nickel master (100 × 100
// patterns of 60 × 60 by default, synthesised untimed) is tuned by this
// program's steady clock, then indexed from pm_index_begin to the last
// pm_index_step with the default and the tuned values in turn, three runs
// each; the minimum of each is kept. Last, one run with neighbour averaging.
//
// Usage: tune_bench [--cells=N] [master.h5]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "pallomir.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int fail(PmEngine* engine, const char* what) {
  char text[1024];
  const uint64_t n = pm_error(engine, text, sizeof text);
  std::fprintf(stderr, "%s failed: %.*s\n", what, static_cast<int>(n), text);
  return 1;
}

// Drains the events; returns the tuner's end log line when there is one.
std::string drain(PmEngine* engine) {
  std::string log;
  std::string buf(65536, '\0');
  while (uint64_t n = pm_events(engine, buf.data(), buf.size())) {
    const std::string chunk(buf.data(), n);
    const size_t at = chunk.find("tuned on ");
    if (at != std::string::npos) log = chunk.substr(at, chunk.find('"', at) - at);
  }
  return log;
}

bool configure(PmEngine* engine, const std::string& json) {
  return pm_configure(engine, json.data(), json.size()) == 0;
}

// Seconds from pm_index_begin to the last step, or a negative value.
double index_seconds(PmEngine* engine) {
  const Clock::time_point start = Clock::now();
  if (pm_index_begin(engine) != 0) return -1;
  int64_t left = 0;
  do {
    left = pm_index_step(engine);
    drain(engine);
  } while (left > 0);
  return left < 0 ? -1 : seconds_since(start);
}

std::string tuned_json(const uint32_t v[4]) {
  return "{\"batch\":" + std::to_string(v[0]) + ",\"refine_pixels\":" + std::to_string(v[1]) +
         ",\"wg_refine\":" + std::to_string(v[2]) + ",\"wg_fft\":" + std::to_string(v[3]) + "}";
}

// The four tuned values from the settings text.
void read_tuned(PmEngine* engine, uint32_t v[4]) {
  std::string text(1 << 16, '\0');
  text.resize(std::min<uint64_t>(pm_settings(engine, text.data(), text.size()), text.size()));
  const char* keys[] = {"\"batch\":", "\"refine_pixels\":", "\"wg_refine\":", "\"wg_fft\":"};
  for (int i = 0; i < 4; ++i) {
    const size_t at = text.find(keys[i]);
    v[i] = at == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(text.c_str() + at + std::strlen(keys[i]), nullptr, 10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t cells = 10000;
  std::string master = std::string(PALLOMIR_TESTDATA) + "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--cells=", 8) == 0) {
      cells = std::strtoull(argv[i] + 8, nullptr, 10);
    } else {
      master = argv[i];
    }
  }
  const uint32_t rows = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(std::sqrt(double(cells)))));
  const uint32_t cols = static_cast<uint32_t>(std::max<uint64_t>(1, (cells + rows - 1) / rows));
  const uint64_t n = uint64_t{rows} * cols;

  PmEngine* engine = pm_create(PALLOMIR_WGPU_DIR);
  if (engine == nullptr) {
    std::fprintf(stderr, "pm_create failed\n");
    return 1;
  }
  char adapter[512];
  const uint64_t alen = pm_adapter(engine, adapter, sizeof adapter);
  std::printf("tune_bench: %u cores, adapter %.*s, %u x %u toy of 60 x 60\n", std::thread::hardware_concurrency(),
              static_cast<int>(alen), adapter, rows, cols);
  if (pm_add_phase(engine, master.data(), master.size()) < 0) return fail(engine, "pm_add_phase");
  if (!configure(engine, "{\"toy_rows\":" + std::to_string(rows) + ",\"toy_cols\":" + std::to_string(cols) + "}")) {
    return fail(engine, "pm_configure");
  }
  std::vector<float> truth(4 * n);
  std::vector<int32_t> phase(n), grain(n);
  if (pm_synthesize(engine, truth.data(), phase.data(), grain.data(), n) != 0) return fail(engine, "pm_synthesize");
  drain(engine);

  uint32_t defaults[4];
  read_tuned(engine, defaults);

  // 1. The tuner's loop on a steady clock.
  const Clock::time_point tune_start = Clock::now();
  if (pm_tune_begin(engine) != 0) return fail(engine, "pm_tune_begin");
  int trials = 0;
  for (int32_t going = 1; going;) {
    const Clock::time_point t0 = Clock::now();
    const int32_t rc = pm_tune_trial(engine);
    const double seconds = seconds_since(t0);
    if (rc != 0) fail(engine, "pm_tune_trial");
    going = pm_tune_report(engine, rc == 0 ? seconds : -1.0);
    ++trials;
  }
  const std::string log = drain(engine);
  std::printf("tuning: %d trials in %.1f s\n  %s\n", trials, seconds_since(tune_start), log.c_str());
  uint32_t tuned[4];
  read_tuned(engine, tuned);

  // 2. Defaults and tuned values in turn, three runs each.
  double best_default = std::numeric_limits<double>::infinity();
  double best_tuned = best_default;
  for (int run = 0; run < 3; ++run) {
    for (int which = 0; which < 2; ++which) {
      if (!configure(engine, tuned_json(which == 0 ? defaults : tuned))) return fail(engine, "pm_configure");
      const double s = index_seconds(engine);
      if (s < 0) return fail(engine, "indexing");
      (which == 0 ? best_default : best_tuned) = std::min(which == 0 ? best_default : best_tuned, s);
    }
  }

  // 3. The figures, and the rate with neighbour averaging on.
  std::printf("default: %.3f s (%.1f patterns/s), batch %u refine_pixels %u wg_refine %u wg_fft %u\n", best_default,
              n / best_default, defaults[0], defaults[1], defaults[2], defaults[3]);
  std::printf("tuned:   %.3f s (%.1f patterns/s), batch %u refine_pixels %u wg_refine %u wg_fft %u\n", best_tuned,
              n / best_tuned, tuned[0], tuned[1], tuned[2], tuned[3]);
  std::printf("tuned / default: %.3f\n", best_tuned / best_default);
  if (!configure(engine, tuned_json(tuned)) || !configure(engine, "{\"nlpar\":true}")) {
    return fail(engine, "pm_configure");
  }
  const double averaged = index_seconds(engine);
  if (averaged < 0) return fail(engine, "indexing with nlpar");
  std::printf("tuned with nlpar: %.3f s (%.1f patterns/s)\n", averaged, n / averaged);
  pm_destroy(engine);
  return 0;
}
