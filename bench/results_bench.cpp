// Result output throughput on a 1000 × 1000 map.
//
// A host pattern set of 2 × 2 patterns (not read) with two phases, m-3m and
// 4/mmm, and cell results filled directly: random orientations, random
// phases, 5 % of cells unindexed. Times one build of each text (.ang,
// .ctf), pm_map for every kind (the IPF kinds under each colour scheme) and
// pm_results kind 4 (Euler angles), printing ns, cells/s and text bytes per
// cell. In the same run it indexes the default toy scan of the nickel master
// with pm_index_begin / pm_index_step (after one warm-up run) and prints
// patterns/s: the target is .ang cells/s over indexing cells/s above 1.
//
// Usage: results_bench [master.h5]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "pallomir.h"
#include "results/result_text.h"

using namespace pm;

namespace {

constexpr uint32_t kRows = 1000, kCols = 1000;
// Widened before multiplying, so a larger map would not overflow 32 bits.
constexpr uint64_t kCells = uint64_t{kRows} * kCols;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Passing 0 bytes leaves out the size column, as the maps and Euler angles do. For 0.05 s it
// prints 50,000,000 ns and 20,000,000 cells/s.
void print_line(const char* what, double seconds, double bytes) {
  std::printf("%-28s %14.0f ns %14.0f cells/s", what, seconds * 1e9, kCells / seconds);
  if (bytes > 0) std::printf(" %8.2f bytes/cell", bytes / kCells);
  std::printf("\n");
}

// Prints the engine's error text and returns false without exiting or releasing the handle, so
// cleanup and exit status stay with the caller.
bool fail(const char* what, PmEngine* handle) {
  char text[1024];
  const uint64_t n = pm_error(handle, text, sizeof text);
  std::fprintf(stderr, "%s failed: %.*s\n", what, static_cast<int>(n), text);
  return false;
}

// Indexes the default toy scan of the master twice and returns the patterns
// a second of the second run, or 0.
double indexing_rate(const std::string& master) {
  // A separate engine, so the scan runs on default settings and leaves the filled map of main
  // alone.
  PmEngine* handle = pm_create(PALLOMIR_WGPU_DIR);
  if (handle == nullptr) {
    std::fprintf(stderr, "pm_create failed\n");
    return 0;
  }
  double rate = 0;
  if (pm_add_phase(handle, master.data(), master.size()) < 0) {
    fail("pm_add_phase", handle);
  } else {
    PmScanInfo info;
    std::vector<float> truth;
    std::vector<int32_t> phases, grains;
    // Run 0 is the warm-up; the rate is set in run 1, so a failure in either run leaves it 0.
    for (int run = 0; run < 2; ++run) {
      char settings[4096];
      const uint64_t len = pm_settings(handle, settings, sizeof settings);
      // Settings that do not fit the buffer give an empty text, and the fallback of 48 x 64 cells
      // stands.
      const std::string text(settings, len < sizeof settings ? len : 0);
      uint64_t rows = 48, cols = 64;
      // The 11 skips the quoted key and its colon, and stoull stops at the first character after
      // the digits.
      if (const size_t at = text.find("\"toy_rows\":"); at != std::string::npos) rows = std::stoull(text.substr(at + 11));
      if (const size_t at = text.find("\"toy_cols\":"); at != std::string::npos) cols = std::stoull(text.substr(at + 11));
      const uint64_t n = rows * cols;
      // Four floats of truth per cell, one phase and one grain: 48 x 64 cells need 12,288 floats
      // and 3,072 of each integer.
      truth.resize(4 * n);
      phases.resize(n);
      grains.resize(n);
      if (pm_synthesize(handle, truth.data(), phases.data(), grains.data(), n) != 0) {
        fail("pm_synthesize", handle);
        break;
      }
      pm_scan_info(handle, &info);
      // The clock starts after synthesis, so it covers pm_index_begin and the steps but not the
      // making of the patterns.
      const auto start = std::chrono::steady_clock::now();
      if (pm_index_begin(handle) != 0) {
        fail("pm_index_begin", handle);
        break;
      }
      // Starts at 1 so that the loop takes at least one step. Zero ends it as finished and a
      // negative value as an error, told apart after the clock is read.
      int64_t left = 1;
      while (left > 0) left = pm_index_step(handle);
      const double seconds = seconds_since(start);
      if (left < 0) {
        fail("pm_index_step", handle);
        break;
      }
      PmIndexStatus st;
      pm_index_status(handle, &st);
      if (run == 1) {
        rate = static_cast<double>(st.cells_at_begin) / seconds;
        std::printf("indexing the toy scan: %u x %u patterns of %u x %u, %.3f s, %.1f patterns/s\n", info.rows,
                    info.cols, info.pattern_height, info.pattern_width, seconds, rate);
      }
    }
  }
  // Reached from the failure breaks too, so the handle is released on each path once created.
  pm_destroy(handle);
  return rate;
}

}  // namespace

// Fills a million cell results by hand, times the text, map and Euler outputs on them, then
// indexes the toy scan on a second engine for the closing ratio. A failed output ends the run with
// 1, while a failed indexing is just reported and still returns 0.
int main(int argc, char** argv) {
  const std::string master =
      argc > 1 ? argv[1]
               : std::string(PALLOMIR_TESTDATA) + "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";

  // Built directly so that phases and results can be written into its fields. The unique_ptr owns
  // the engine and the handle is a view of it, so it must not go to pm_destroy.
  auto engine = std::make_unique<Engine>();
  PmEngine* handle = handle_from(engine.get());
  {
    std::vector<uint8_t> patterns(kCells * 4, 7);
    if (pm_set_patterns(handle, patterns.data(), patterns.size(), 0, kRows, kCols, 2, 2) != 0) {
      fail("pm_set_patterns", handle);
      return 1;
    }
  }
  // The order of the two phases matters: the cells below refer to them by position, 0 for cubic
  // and 1 for tetragonal.
  Phase cubic, tetragonal;
  cubic.name = "nickel";
  cubic.laue_class = 11;
  cubic.rotation_group = 11;
  cubic.space_group = 225;
  tetragonal.name = "tetragonal";
  tetragonal.laue_class = 5;
  tetragonal.rotation_group = 5;
  tetragonal.space_group = 123;
  engine->phases.push_back(std::move(cubic));
  engine->phases.push_back(std::move(tetragonal));

  // The loop writes without resizing, so these arrays must already hold kCells entries, four per
  // cell for orientation. Keep it after the pattern set is installed.
  CellResults& r = engine->cell_results;
  std::mt19937_64 rng(20261219);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0, 1);
  for (uint64_t c = 0; c < kCells; ++c) {
    double q[4] = {normal(rng), normal(rng), normal(rng), normal(rng)};
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // q and -q are the same rotation, so the sign is chosen to make the first component
    // non-negative: (-1, 1, 1, 1) has length 2 and becomes (0.5, -0.5, -0.5, -0.5).
    const double sign = q[0] < 0 ? -1 : 1;
    for (int k = 0; k < 4; ++k) r.orientation[4 * c + k] = static_cast<float>(sign * q[k] / n);
    // Draws below 0.05 leave about 50,000 of the million cells unindexed. Those get -1 as phase
    // and sweep but keep their random scores and orientation.
    const bool indexed = unit(rng) >= 0.05;
    r.phase[c] = indexed ? static_cast<int32_t>(rng() & 1) : -1;
    r.ncc[c] = static_cast<float>(unit(rng));
    r.nmi[c] = static_cast<float>(0.5 * unit(rng));
    r.z_score[c] = static_cast<float>(20 * unit(rng));
    r.accepted_sweep[c] = indexed ? static_cast<int32_t>(rng() % 3) : -1;
  }
  std::printf("results of %u x %u cells, two phases, 5 %% unindexed\n", kRows, kCols);

  double ang_rate = 0;
  for (uint32_t kind : {0u, 1u}) {
    const auto start = std::chrono::steady_clock::now();
    Result<ResultText> text = write_result_text(*engine, kind);
    const double seconds = seconds_since(start);
    if (!text.ok()) {
      std::fprintf(stderr, "write_result_text %u failed\n", kind);
      return 1;
    }
    print_line(kind == 0 ? "text .ang" : "text .ctf", seconds, static_cast<double>(text.value().length));
    if (kind == 0) ang_rate = kCells / seconds;
  }

  std::vector<uint8_t> rgba(4 * kCells);
  static const char* const kSchemes[] = {"classic", "hue", "perfect", "perfect_rotation"};
  static const char* const kKinds[] = {"ipf x", "ipf y", "ipf z", "ncc", "nmi", "phase", "z score", "sweep"};
  for (uint32_t kind = 0; kind < 8; ++kind) {
    // The colour scheme is varied for the three IPF kinds alone: 3 x 4 + 5 = 17 maps in all.
    for (uint32_t scheme = 0; scheme < (kind < 3 ? 4u : 1u); ++scheme) {
      // The cast relies on the enumerators having the values 0 to 3 in the order of kSchemes;
      // otherwise the printed names would be wrong.
      engine->settings.ipf_colors = static_cast<IpfColors>(scheme);
      const auto start = std::chrono::steady_clock::now();
      // fail returns false, so the conditional yields exit status 1.
      if (pm_map(handle, kind, rgba.data(), rgba.size()) != 0) return fail("pm_map", handle) ? 0 : 1;
      const double seconds = seconds_since(start);
      char what[64];
      if (kind < 3) std::snprintf(what, sizeof what, "map %s %s", kKinds[kind], kSchemes[scheme]);
      else std::snprintf(what, sizeof what, "map %s", kKinds[kind]);
      print_line(what, seconds, 0);
    }
  }
  engine->settings.ipf_colors = IpfColors::Classic;

  {
    std::vector<float> euler(3 * kCells);
    const auto start = std::chrono::steady_clock::now();
    // The size is passed in bytes, 12,000,000 for three floats per cell, and failure is a negative
    // return, not any nonzero one as with pm_map.
    if (pm_results(handle, 4, euler.data(), euler.size() * sizeof(float)) < 0) return fail("pm_results", handle) ? 0 : 1;
    print_line("results kind 4 (Euler)", seconds_since(start), 0);
  }

  const double index_rate = indexing_rate(master);
  // A rate of 0 stands for a failed indexing run, which also keeps the division below from
  // dividing by zero.
  if (index_rate > 0) {
    std::printf(".ang cells/s / indexing cells/s: %.1f (target > 1)\n", ang_rate / index_rate);
  } else {
    std::printf("indexing not measured (master %s)\n", master.c_str());
  }
  return 0;
}
