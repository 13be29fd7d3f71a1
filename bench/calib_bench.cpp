// Pattern-centre search throughput on the software GPU.
//
// A 48 × 64 toy scan of 60 × 60 patterns of the nickel master (default noise
// and preprocessing) made at the pattern centre (0.48, 0.32, 0.58), then
// searched with the default settings from (0.50, 0.30, 0.60), after a
// warm-up search that builds the plan, the masters and the pipelines. The
// search's sample evaluations per second (candidates × samples / time) are
// printed beside the in-run baseline: pm_index_cells_by, spherical at
// fit_bandwidth with refinement off, on 256 cells (best of three each).
//
// Then the real check: the kikuchipy nickel sample (3 × 3 patterns) with the
// same master, searched with the default settings from its stored mean
// pattern centre + (0.02, -0.02, 0.02); the found centre is printed with its
// distance from that mean (the target is 0.005 on each axis).
//
// Usage: calib_bench [master.h5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "pallomir.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int fail(const char* what, PmEngine* engine) {
  char text[1024];
  const uint64_t n = pm_error(engine, text, sizeof text);
  std::fprintf(stderr, "%s failed: %.*s\n", what, static_cast<int>(n), text);
  pm_destroy(engine);
  return 1;
}

bool configure(PmEngine* engine, const std::string& json) {
  return pm_configure(engine, json.data(), json.size()) == 0;
}

void set_pc(PmEngine* engine, double x, double y, double z) {
  PmGeometry g;
  pm_get_geometry(engine, &g);
  g.pc_x = x;
  g.pc_y = y;
  g.pc_z = z;
  pm_set_geometry(engine, &g);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string master = argc > 1 ? argv[1]
                                      : std::string(PALLOMIR_TESTDATA) +
                                            "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";
  PmEngine* engine = pm_create(PALLOMIR_WGPU_DIR);
  if (engine == nullptr) return 1;
  if (pm_add_phase(engine, master.data(), master.size()) < 0) return fail("add_phase", engine);
  set_pc(engine, 0.48, 0.32, 0.58);
  const uint64_t n = 48 * 64;
  std::vector<float> q(4 * n);
  std::vector<int32_t> phase(n), grain(n);
  if (pm_synthesize(engine, q.data(), phase.data(), grain.data(), n) != 0) return fail("synthesize", engine);

  PmPcFitResult warm;
  set_pc(engine, 0.50, 0.30, 0.60);
  if (!configure(engine, R"({"pc_levels":1})") || pm_fit_pc(engine, &warm) != 0) return fail("warm-up", engine);
  if (!configure(engine, R"({"pc_levels":3})")) return fail("configure", engine);

  set_pc(engine, 0.50, 0.30, 0.60);
  PmPcFitResult r;
  const auto t0 = std::chrono::steady_clock::now();
  if (pm_fit_pc(engine, &r) != 0) return fail("fit_pc", engine);
  const double search = seconds_since(t0);
  const double search_rate = static_cast<double>(r.evaluated) * r.samples / search;

  // Baseline: spherical indexing without refinement at the same bandwidth.
  if (!configure(engine, R"({"refine":false})")) return fail("configure", engine);
  std::vector<uint64_t> cells(256);
  for (uint64_t i = 0; i < cells.size(); ++i) cells[i] = i * (n / cells.size());
  std::vector<float> out(cells.size() * 8);
  char settings[16384];
  const uint64_t len = pm_settings(engine, settings, sizeof settings);
  const std::string text(settings, len);
  const size_t at = text.find("\"fit_bandwidth\":");
  const uint32_t bandwidth = at == std::string::npos ? 64 : static_cast<uint32_t>(std::stoul(text.substr(at + 16)));
  double best = 1e30;
  for (int i = 0; i < 4; ++i) {
    const auto t1 = std::chrono::steady_clock::now();
    if (pm_index_cells_by(engine, cells.data(), cells.size(), 0, bandwidth, 50, out.data(), out.size()) != 0)
      return fail("index_cells_by", engine);
    if (i > 0) best = std::min(best, seconds_since(t1));  // the first builds the chance level
  }
  const double index_rate = cells.size() / best;

  std::printf("pattern-centre search: %.5f %.5f %.5f in %.2f s (%u candidates × %u samples)\n", r.pc_x, r.pc_y,
              r.pc_z, search, r.evaluated, r.samples);
  std::printf("  error %.3f %.3f %.3f %% of the width, mean score %.4f (was %.4f)\n",
              100 * (r.pc_x - 0.48), 100 * (r.pc_y - 0.32) * 1.0, 100 * (r.pc_z - 0.58), r.score, r.start_score);
  std::printf("  search %.1f sample evaluations/s; baseline spherical indexing (refine off, bandwidth %u) "
              "%.1f patterns/s; ratio %.2f (target >= 0.5)\n",
              search_rate, bandwidth, index_rate, search_rate / index_rate);
  std::printf("  the search took %.1f × the indexing of its %u cells\n", search / (r.samples / index_rate),
              r.samples);

  const std::string scan = std::string(PALLOMIR_TESTDATA) + "/kikuchipy_h5ebsd/patterns.h5";
  if (!configure(engine, R"({"refine":true})") || pm_open_scan(engine, scan.data(), scan.size()) != 0)
    return fail("open_scan", engine);
  const double mean[3] = {0.42513885, 0.21336699, 0.50070692};
  set_pc(engine, mean[0] + 0.02, mean[1] - 0.02, mean[2] + 0.02);
  const auto t2 = std::chrono::steady_clock::now();
  if (pm_fit_pc(engine, &r) != 0) return fail("fit_pc (real scan)", engine);
  std::printf("real check: pattern centre %.5f %.5f %.5f in %.2f s, off the stored mean by %.5f %.5f %.5f "
              "(target 0.005)\n",
              r.pc_x, r.pc_y, r.pc_z, seconds_since(t2), r.pc_x - mean[0], r.pc_y - mean[1], r.pc_z - mean[2]);
  pm_destroy(engine);
  return 0;
}
