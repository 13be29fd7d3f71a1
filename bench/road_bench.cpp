// The main road's throughput: a toy scan of the nickel master (100 × 100
// patterns of 60 × 60 by default, synthesised untimed) indexed from
// pm_index_begin to the last pm_index_step at default settings, draining
// events each step; beside it, in the same run, the same batches through
// pm_index_cells (the bare matching core) as the baseline.
//
// Usage: road_bench [--cells=N] [--bandwidth=B ...] [master.h5]
// --cells=N makes the map about √N × √N; each --bandwidth adds a run at
// that bandwidth after the default one (64).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pallomir.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns 1 so that main can report and exit in one statement. The message is printed by the
// length pm_error returned, so it needs no terminating null.
int fail(PmEngine* engine, const char* what) {
  char text[1024];
  const uint64_t n = pm_error(engine, text, sizeof text);
  std::fprintf(stderr, "%s failed: %.*s\n", what, static_cast<int>(n), text);
  return 1;
}

// Discards queued events by calling pm_events until it returns zero or less; every round
// overwrites the same buffer.
void drain(PmEngine* engine) {
  char buf[65536];
  while (pm_events(engine, buf, sizeof buf) > 0) {
  }
}

bool configure(PmEngine* engine, const std::string& json) {
  return pm_configure(engine, json.data(), json.size()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t cells = 10000;
  // Options append to this list, so 64 runs first even when other bandwidths are given.
  std::vector<uint32_t> bandwidths = {64};
  std::string master = std::string(PALLOMIR_TESTDATA) + "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--cells=", 8) == 0) {
      cells = std::strtoull(argv[i] + 8, nullptr, 10);
    } else if (std::strncmp(argv[i], "--bandwidth=", 12) == 0) {
      bandwidths.push_back(static_cast<uint32_t>(std::strtoul(argv[i] + 12, nullptr, 10)));
    } else {
      master = argv[i];
    }
  }
  // Rows are the rounded square root and columns round up, so the map never holds fewer cells than
  // asked: 10 cells give 3 rows, (10 + 2) / 3 = 4 columns and n = 12. Zero cells still give a 1 x
  // 1 map.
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
  std::printf("road_bench: %u cores, adapter %.*s\n", std::thread::hardware_concurrency(), static_cast<int>(alen),
              adapter);
  if (pm_add_phase(engine, master.data(), master.size()) < 0) return fail(engine, "pm_add_phase");
  if (!configure(engine, "{\"toy_rows\":" + std::to_string(rows) + ",\"toy_cols\":" + std::to_string(cols) + "}")) {
    return fail(engine, "pm_configure");
  }
  std::vector<float> truth(4 * n);
  std::vector<int32_t> phases(n), grains(n);
  if (pm_synthesize(engine, truth.data(), phases.data(), grains.data(), n) != 0) return fail(engine, "pm_synthesize");
  // Clears what synthesis queued, so that the timed loop does not pay for it.
  drain(engine);
  std::printf("toy scan: %u x %u patterns of 60 x 60 (%llu cells)\n", rows, cols, static_cast<unsigned long long>(n));

  // The identity list makes each slice a run of neighbouring cells and lets record i be compared
  // with truth i.
  std::vector<uint64_t> list(n);
  for (uint64_t i = 0; i < n; ++i) list[i] = i;
  for (const uint32_t bw : bandwidths) {
    if (!configure(engine, "{\"bandwidth\":" + std::to_string(bw) + "}")) return fail(engine, "pm_configure");
    // Plans, masters and the chance level are made before either timing.
    std::vector<float> warm(8);
    // Done again for each bandwidth, since the setting has just changed; the one record is thrown
    // away.
    if (pm_index_cells(engine, list.data(), 1, warm.data(), 8) != 0) return fail(engine, "pm_index_cells");
    drain(engine);

    auto start = std::chrono::steady_clock::now();
    if (pm_index_begin(engine) != 0) return fail(engine, "pm_index_begin");
    // Starts above zero so that at least one step runs. The loop ends at zero when done or below
    // zero on failure, told apart just after it.
    int64_t left = 1;
    while (left > 0) {
      left = pm_index_step(engine);
      drain(engine);
    }
    if (left < 0) return fail(engine, "pm_index_step");
    const double road = seconds_since(start);
    PmIndexStatus st;
    pm_index_status(engine, &st);

    // The bare core over the same batches.
    char text[8192];
    const uint64_t slen = pm_settings(engine, text, sizeof text);
    const char* at = std::strstr(std::string(text, slen).c_str(), "\"batch\":");
    const uint64_t batch = at ? std::strtoull(at + 8, nullptr, 10) : 256;
    // Eight floats per cell, allocated before the clock restarts.
    std::vector<float> records(8 * n);
    start = std::chrono::steady_clock::now();
    for (uint64_t s = 0; s < n; s += batch) {
      // The last batch may be short: 10000 cells in batches of 256 leave 16 for the fortieth.
      const uint64_t c = std::min(batch, n - s);
      if (pm_index_cells(engine, list.data() + s, c, records.data() + 8 * s, 8 * c) != 0) {
        return fail(engine, "pm_index_cells");
      }
    }
    const double bare = seconds_since(start);

    uint64_t within = 0;
    double sum = 0, worst = 0;
    for (uint64_t i = 0; i < n; ++i) {
      // Accuracy is judged on the bare pass's records, while the accepted share printed below
      // comes from the road's status.
      const double e = pm_disorientation(engine, 0, &records[8 * i], &truth[4 * i]) * 180.0 / M_PI;
      worst = std::max(worst, e);
      // The mean covers only cells within 1 degree, so a few misindexed ones cannot swamp it; they
      // still show in the worst error.
      if (e <= 1.0) {
        ++within;
        sum += e;
      }
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // The ratio is road speed over bare speed: 2 s against 1.5 s gives 0.75.
    std::printf("bandwidth %u: end to end %.1f patterns/s, bare %.1f patterns/s, ratio %.3f\n", bw, n / road,
                n / bare, bare / road);
    std::printf("  accuracy: %.2f %% within 1 deg, mean error %.4f deg, worst %.3f deg; accepted %.2f %%\n",
                100.0 * within / n, within ? sum / within : 0.0, worst, 100.0 * st.accepted / n);
    // Linux reports ru_maxrss in KiB. It is the process's peak so far, so a later bandwidth never
    // shows less than an earlier one.
    std::printf("  peak resident memory %.1f MiB\n", usage.ru_maxrss / 1024.0);
  }
  pm_destroy(engine);
  return 0;
}
