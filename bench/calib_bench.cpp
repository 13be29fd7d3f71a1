// Calibration on the software GPU: the pattern-centre search and the
// detector pose fit.
//
// A 48 × 64 toy scan of 60 × 60 patterns of the nickel master (default noise
// and preprocessing) made at the pattern centre (0.48, 0.32, 0.58) with the
// detector turned 1° about its column axis and a pixel size against the
// steps that moves the pattern up to ±10 pixels over the fit block. Each fit
// then runs with the default settings from (0.50, 0.30, 0.60), rotation 0,
// after a warm-up that builds the plans, masters, chance level and
// pipelines.
//
// Search: its sample evaluations per second (candidates × samples / time)
// beside the in-run baseline, pm_index_cells_by, spherical at fit_bandwidth
// with refinement off, on 256 cells (best of three); and its time as a
// multiple of indexing its own fit cells. Because the search runs for
// minutes and the load on these machines swings, the baseline is also run
// again and again for 30 s right before and right after the search; its
// cells per second over both spans give a second ratio that sees the same
// load as the search.
// Pose fit: its time, its time per iteration, the errors it reaches (pattern
// centre in % of the width, rotation in degrees) and its time as a multiple
// of indexing its own fit cells (pm_index_cells_by, spherical, fit_bandwidth,
// refinement on as by default; best of three).
//
// Then the real check: the kikuchipy nickel sample (3 × 3 patterns) with the
// same master, searched with the default settings from its stored mean
// pattern centre + (0.02, -0.02, 0.02); the found centre is printed with its
// distance from that mean (the target is 0.005 on each axis).
//
// With --profile the search runs once more with GPU timing on and the
// timing report is printed.
//
// Usage: calib_bench [--profile] [master.h5]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "pallomir.h"
#include "profile_report.h"

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180;
constexpr double kTrue[3] = {0.48, 0.32, 0.58};
constexpr double kStart[3] = {0.50, 0.30, 0.60};
constexpr double kTurn = 1.0 * kDeg;  // about the detector's column axis
// Block columns 2..61 of 64 lie ±29.5 steps off the centre: 20 µm steps on
// 59 µm pixels move the pattern ±10 pixels there.
constexpr double kPixelUm = 59;
constexpr double kStepUm = 20;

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

void set_pose(PmEngine* engine, const double pc[3], double turn) {
  PmGeometry g;
  pm_get_geometry(engine, &g);
  g.pc_x = pc[0];
  g.pc_y = pc[1];
  g.pc_z = pc[2];
  g.rotation_x = 0;
  g.rotation_y = turn;
  g.rotation_z = 0;
  g.pixel_size = kPixelUm;
  g.step_x = kStepUm;
  g.step_y = kStepUm;
  pm_set_geometry(engine, &g);
}

uint32_t setting(PmEngine* engine, const char* key) {
  char settings[16384];
  const uint64_t len = pm_settings(engine, settings, sizeof settings);
  const std::string text(settings, std::min<uint64_t>(len, sizeof settings));
  const std::string name = std::string("\"") + key + "\":";
  const size_t at = text.find(name);
  return at == std::string::npos ? 0 : static_cast<uint32_t>(std::stoul(text.substr(at + name.size())));
}

// Best of three pm_index_cells_by runs (after one that is not counted), in
// seconds, or a negative value on failure.
double time_indexing(PmEngine* engine, const std::vector<uint64_t>& cells, uint32_t bandwidth) {
  std::vector<float> out(cells.size() * 8);
  double best = 1e30;
  for (int i = 0; i < 4; ++i) {
    const auto t = std::chrono::steady_clock::now();
    if (pm_index_cells_by(engine, cells.data(), cells.size(), 0, bandwidth, 50, out.data(), out.size()) != 0)
      return -1;
    if (i > 0) best = std::min(best, seconds_since(t));
  }
  return best;
}

// Spherical indexing without refinement of `cells` at the true pose, run
// again and again for at least `seconds` (after one run that is not
// counted): cells per second over the whole span, or a negative value on
// failure. Leaves refinement on.
double sustained_rate(PmEngine* engine, const std::vector<uint64_t>& cells, uint32_t bandwidth, double seconds) {
  set_pose(engine, kTrue, kTurn);
  if (!configure(engine, R"({"refine":false})")) return -1;
  std::vector<float> out(cells.size() * 8);
  bool ok = pm_index_cells_by(engine, cells.data(), cells.size(), 0, bandwidth, 50, out.data(), out.size()) == 0;
  uint64_t done = 0;
  const auto t = std::chrono::steady_clock::now();
  while (ok && (done < 3 * cells.size() || seconds_since(t) < seconds)) {
    ok = pm_index_cells_by(engine, cells.data(), cells.size(), 0, bandwidth, 50, out.data(), out.size()) == 0;
    done += cells.size();
  }
  const double elapsed = seconds_since(t);
  if (!configure(engine, R"({"refine":true})") || !ok) return -1;
  return static_cast<double>(done) / elapsed;
}

std::vector<uint64_t> fit_cells(PmEngine* engine) {
  const uint32_t n = pm_fit_patterns(engine, nullptr, nullptr, nullptr, nullptr, 0);
  std::vector<uint64_t> cells(n);
  std::vector<uint32_t> phases(n);
  std::vector<float> q(4 * n), ncc(n);
  pm_fit_patterns(engine, cells.data(), phases.data(), q.data(), ncc.data(), n);
  return cells;
}

}  // namespace

int main(int argc, char** argv) {
  bool profile = false;
  std::string master =
      std::string(PALLOMIR_TESTDATA) + "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--profile") {
      profile = true;
    } else {
      master = argv[i];
    }
  }
  PmEngine* engine = pm_create(PALLOMIR_WGPU_DIR);
  if (engine == nullptr) return 1;
  if (pm_add_phase(engine, master.data(), master.size()) < 0) return fail("add_phase", engine);
  set_pose(engine, kTrue, kTurn);
  const uint64_t n = 48 * 64;
  std::vector<float> q(4 * n);
  std::vector<int32_t> phase(n), grain(n);
  if (pm_synthesize(engine, q.data(), phase.data(), grain.data(), n) != 0) return fail("synthesize", engine);
  const uint32_t bandwidth = setting(engine, "fit_bandwidth");

  // Warm-up: one search level, one pose iteration, one indexing run.
  PmPcFitResult warm;
  PmPoseFitResult warm_pose;
  set_pose(engine, kStart, 0);
  if (!configure(engine, R"({"pc_levels":1})") || pm_fit_pc(engine, &warm) != 0) return fail("warm-up", engine);
  set_pose(engine, kStart, 0);
  if (!configure(engine, R"({"pc_levels":3,"pose_iters":1})") || pm_fit_pose(engine, &warm_pose) != 0)
    return fail("warm-up", engine);
  if (!configure(engine, R"({"pose_iters":30})")) return fail("configure", engine);

  // The baseline cells, spread over the map.
  std::vector<uint64_t> cells(256);
  for (uint64_t i = 0; i < cells.size(); ++i) cells[i] = i * (n / cells.size());
  constexpr double kSustainSeconds = 30;
  const double before_rate = sustained_rate(engine, cells, bandwidth, kSustainSeconds);
  if (before_rate < 0) return fail("index_cells_by", engine);

  // The search.
  set_pose(engine, kStart, 0);
  PmPcFitResult r;
  const auto t0 = std::chrono::steady_clock::now();
  if (pm_fit_pc(engine, &r) != 0) return fail("fit_pc", engine);
  const double search = seconds_since(t0);
  const double search_rate = static_cast<double>(r.evaluated) * r.samples / search;
  const std::vector<uint64_t> search_cells = fit_cells(engine);
  const double after_rate = sustained_rate(engine, cells, bandwidth, kSustainSeconds);
  if (after_rate < 0) return fail("index_cells_by", engine);

  // The same search once more with GPU timing on, for the shares of its
  // kernels (not counted in the figures above).
  if (profile && pm_profile(engine, 1) == 1) {
    set_pose(engine, kStart, 0);
    pm_profile_report(engine, nullptr, 0);
    PmPcFitResult profiled;
    if (pm_fit_pc(engine, &profiled) != 0) return fail("fit_pc (profiled)", engine);
    std::printf("profiled search:\n%s", bench::profile_report(engine).c_str());
    pm_profile(engine, 0);
  }

  // The pose fit.
  set_pose(engine, kStart, 0);
  PmPoseFitResult pose;
  const auto t1 = std::chrono::steady_clock::now();
  if (pm_fit_pose(engine, &pose) != 0) return fail("fit_pose", engine);
  const double pose_time = seconds_since(t1);
  const std::vector<uint64_t> pose_cells = fit_cells(engine);

  // Indexing each fit's own cells at the truth, as the fits' yardstick.
  set_pose(engine, kTrue, kTurn);
  const double index_search_cells = time_indexing(engine, search_cells, bandwidth);
  const double index_pose_cells = time_indexing(engine, pose_cells, bandwidth);
  if (index_search_cells < 0 || index_pose_cells < 0) return fail("index_cells_by", engine);

  // Baseline of the search's throughput: spherical indexing without refinement.
  if (!configure(engine, R"({"refine":false})")) return fail("configure", engine);
  const double plain = time_indexing(engine, cells, bandwidth);
  if (plain < 0) return fail("index_cells_by", engine);
  const double index_rate = cells.size() / plain;

  std::printf("pattern-centre search: %.5f %.5f %.5f in %.2f s (%u candidates × %u samples)\n", r.pc_x, r.pc_y,
              r.pc_z, search, r.evaluated, r.samples);
  std::printf("  error %.3f %.3f %.3f %% of the width, mean score %.4f (was %.4f)\n", 100 * (r.pc_x - kTrue[0]),
              100 * (r.pc_y - kTrue[1]), 100 * (r.pc_z - kTrue[2]), r.score, r.start_score);
  std::printf("  search %.1f sample evaluations/s; baseline spherical indexing (refine off, bandwidth %u) "
              "%.1f patterns/s; ratio %.2f (target >= 0.5)\n",
              search_rate, bandwidth, index_rate, search_rate / index_rate);
  const double sustained = (before_rate + after_rate) / 2;
  std::printf("  baseline run for %.0f s right before and after the search: %.1f and %.1f patterns/s, %.1f over "
              "both; ratio %.2f (target >= 0.5)\n",
              kSustainSeconds, before_rate, after_rate, sustained, search_rate / sustained);
  std::printf("  the search took %.1f × the indexing of its %zu cells (%.3f s)\n", search / index_search_cells,
              search_cells.size(), index_search_cells);

  std::printf("pose fit: pattern centre %.5f %.5f %.5f, rotation %.4f° %.4f° %.4f° in %.2f s\n", pose.pc_x,
              pose.pc_y, pose.pc_z, pose.rotation_x / kDeg, pose.rotation_y / kDeg, pose.rotation_z / kDeg, pose_time);
  std::printf("  %u iterations (%d accepted, converged %u), %.3f s per iteration; %u samples used; mean NCC %.4f "
              "(was %.4f)\n",
              pose.iterations, pose.accepted, pose.converged, pose.iterations ? pose_time / pose.iterations : 0.0,
              pose.samples, pose.ncc, pose.ncc_before);
  std::printf("  error %.3f %.3f %.3f %% of the width, rotation %.4f° %.4f° %.4f°\n", 100 * (pose.pc_x - kTrue[0]),
              100 * (pose.pc_y - kTrue[1]), 100 * (pose.pc_z - kTrue[2]), pose.rotation_x / kDeg,
              (pose.rotation_y - kTurn) / kDeg, pose.rotation_z / kDeg);
  std::printf("  the pose fit took %.1f × the indexing of its %zu cells (%.3f s)\n", pose_time / index_pose_cells,
              pose_cells.size(), index_pose_cells);

  // The real scan starts from the default geometry, with what the file states.
  const PmGeometry defaults{0.5, 0.5, 0.5, 70, 0, 0, 0, 0, 0, 1, 1};
  pm_set_geometry(engine, &defaults);
  const std::string scan = std::string(PALLOMIR_TESTDATA) + "/kikuchipy_h5ebsd/patterns.h5";
  if (!configure(engine, R"({"refine":true})") || pm_open_scan(engine, scan.data(), scan.size()) != 0)
    return fail("open_scan", engine);
  const double mean[3] = {0.42513885, 0.21336699, 0.50070692};
  PmGeometry g;
  pm_get_geometry(engine, &g);
  g.pc_x = mean[0] + 0.02;
  g.pc_y = mean[1] - 0.02;
  g.pc_z = mean[2] + 0.02;
  pm_set_geometry(engine, &g);
  const auto t2 = std::chrono::steady_clock::now();
  if (pm_fit_pc(engine, &r) != 0) return fail("fit_pc (real scan)", engine);
  std::printf("real check: pattern centre %.5f %.5f %.5f in %.2f s, off the stored mean by %.5f %.5f %.5f "
              "(target 0.005)\n",
              r.pc_x, r.pc_y, r.pc_z, seconds_since(t2), r.pc_x - mean[0], r.pc_y - mean[1], r.pc_z - mean[2]);
  pm_destroy(engine);
  return 0;
}
