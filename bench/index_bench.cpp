// Indexing throughput on the software GPU.
//
// Refinement alone: the nickel master with the nickel sample's geometry
// (centre 0.425, 0.213, 0.501, tilt 70), a toy scan of 48 × 64 patterns of
// 60 × 60 simulated at random orientations and drawn as Poisson counts of
// mean 20, normalised under the mask (not timed). Each pattern is seeded at
// its truth turned 1-3° about a random axis and refined with the default
// settings. Timed from the first recorded dispatch to the last sync point,
// best of three; an evaluation-only pass (no iterations) is timed beside it
// as the in-run baseline. The peer figure is a CPU refinement measured on
// this kind of machine (default 26-36 patterns/s, on 15 cores).
//
// Usage: index_bench [master.h5] [peer_low] [peer_high]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "gpu/buffers.h"
#include "gpu/submit.h"
#include "index/refinement.h"
#include "pallomir.h"
#include "phase/orientation.h"
#include "phase/quaternion.h"
#include "prep/detector_model.h"
#include "prep/master_sphere.h"
#include "prep/simulate.h"

using namespace pm;

namespace {

constexpr uint32_t kRows = 48, kCols = 64, kSide = 60;
constexpr double kDeg = 0.017453292519943295;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Quat random_unit(std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  return normalized_positive({normal(rng), normal(rng), normal(rng), normal(rng)});
}

Quat turned(const Quat& q, double angle, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  double a[3] = {normal(rng), normal(rng), normal(rng)};
  const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  const double s = std::sin(angle / 2) / n;
  return normalized_positive(Quat{std::cos(angle / 2), a[0] * s, a[1] * s, a[2] * s} * q);
}

bool fail(const char* what, PmEngine* handle) {
  char text[1024];
  const uint64_t n = pm_error(handle, text, sizeof text);
  std::fprintf(stderr, "%s failed: %.*s\n", what, static_cast<int>(n), text);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string master_path =
      argc > 1 ? argv[1]
               : std::string(PALLOMIR_TESTDATA) + "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";
  const double peer_low = argc > 2 ? std::atof(argv[2]) : 26.0;
  const double peer_high = argc > 3 ? std::atof(argv[3]) : 36.0;

  PmEngine* handle = pm_create(PALLOMIR_WGPU_DIR);
  if (handle == nullptr) {
    std::fprintf(stderr, "pm_create failed\n");
    return 1;
  }
  Engine& engine = *engine_from(handle);
  const uint32_t n = kRows * kCols;
  std::vector<uint8_t> blank(static_cast<size_t>(n) * kSide * kSide, 0);
  if (pm_set_patterns(handle, blank.data(), blank.size(), 0, kRows, kCols, kSide, kSide) != 0)
    return fail("set_patterns", handle), 1;
  PmGeometry g;
  pm_get_geometry(handle, &g);
  g.pc_x = 0.425;
  g.pc_y = 0.213;
  g.pc_z = 0.501;
  g.tilt = 70;
  pm_set_geometry(handle, &g);
  if (pm_add_phase(handle, master_path.c_str(), master_path.size()) != 0) return fail("add_phase", handle), 1;
  const uint8_t variant = 0;
  if (prepare_masters(engine, &variant, 1) != ErrorCode::None) return fail("prepare_masters", handle), 1;
  const MasterVariant& master = engine.phases[0].masters[0];
  Result<DetectorModel> model = detector_uniform(engine, PatternVariant::Binned);
  if (!model.ok()) return std::fprintf(stderr, "detector_uniform failed\n"), 1;

  // The toy scan: simulations at random orientations as Poisson counts.
  std::mt19937_64 rng(1);
  std::vector<Quat> truth(n), seeds(n);
  std::vector<float> orientations(4 * static_cast<size_t>(n));
  std::vector<uint64_t> cells(n);
  for (uint32_t i = 0; i < n; ++i) {
    truth[i] = random_unit(rng);
    const Quat& q = truth[i];
    const float f[4] = {static_cast<float>(q.w), static_cast<float>(q.x), static_cast<float>(q.y),
                        static_cast<float>(q.z)};
    std::memcpy(&orientations[4 * i], f, sizeof f);
    cells[i] = i;
  }
  const size_t px = static_cast<size_t>(kSide) * kSide;
  std::vector<float> patterns(n * px);
  if (simulate_patterns(engine, 0, cells.data(), n, orientations.data(), orientations.size(),
                        PatternVariant::Binned, patterns.data(), patterns.size()) != ErrorCode::None)
    return fail("simulate", handle), 1;
  double mean = 0, lowest = 1e300;
  for (float v : patterns) mean += v, lowest = std::min<double>(lowest, v);
  mean /= static_cast<double>(patterns.size());
  const double k = 1 / (mean - lowest);
  const DetectorModel& m = model.value();
  auto inside = [&](uint32_t r, uint32_t c) {
    if (m.mask[2] <= 0) return true;
    const float dr = static_cast<float>(r) - m.mask[0], dc = static_cast<float>(c) - m.mask[1];
    return dr * dr + dc * dc <= m.mask[2];
  };
  for (uint32_t i = 0; i < n; ++i) {
    float* p = &patterns[i * px];
    double sum = 0, count = 0;
    for (size_t j = 0; j < px; ++j) {
      std::poisson_distribution<int> counts(std::max(20 * k * (p[j] - lowest), 1e-9));
      p[j] = static_cast<float>(counts(rng));
      if (inside(j / kSide, j % kSide)) sum += p[j], count += 1;
    }
    const double mu = sum / count;
    double norm = 0;
    for (size_t j = 0; j < px; ++j)
      if (inside(j / kSide, j % kSide)) norm += (p[j] - mu) * (p[j] - mu);
    norm = std::sqrt(std::max(norm, 1e-30));
    for (size_t j = 0; j < px; ++j) p[j] = inside(j / kSide, j % kSide) ? static_cast<float>((p[j] - mu) / norm) : 0;
  }
  BufferSlot pattern_slot, records;
  ensure_buffer(engine.gpu, pattern_slot, patterns.size() * 4);
  write_buffer(engine.gpu, pattern_slot.index, patterns.data(), patterns.size() * 4);
  ensure_buffer(engine.gpu, records, static_cast<uint64_t>(n) * kRecordFloats * 4);

  std::vector<float> items(8 * static_cast<size_t>(n));
  double seed_error = 0;
  for (uint32_t i = 0; i < n; ++i) {
    std::uniform_real_distribution<double> off(1 * kDeg, 3 * kDeg);
    seeds[i] = turned(truth[i], off(rng), rng);
    Result<std::array<float, 3>> t = pattern_centre_shift(engine, engine.geometry, i, PatternVariant::Binned);
    if (!t.ok()) return std::fprintf(stderr, "pattern_centre_shift failed\n"), 1;
    const float item[8] = {t.value()[0], t.value()[1], t.value()[2], static_cast<float>(i),
                           static_cast<float>(seeds[i].w), static_cast<float>(seeds[i].x),
                           static_cast<float>(seeds[i].y), static_cast<float>(seeds[i].z)};
    std::memcpy(&items[8 * i], item, sizeof item);
    seed_error += disorientation_angle(seeds[i], truth[i], engine.phases[0].rotation_group) / kDeg;
  }
  seed_error /= n;

  RefinementStage& stage = engine.refine;
  stage.pixel_chunk = engine.settings.refine_pixels;
  stage.sums_workgroup = engine.settings.wg_refine;
  std::vector<float> out(static_cast<size_t>(n) * kRecordFloats);

  // One refinement of every pattern; returns its seconds or a negative value.
  auto run = [&](uint32_t iterations) {
    RefineParams params;
    params.iterations = iterations;
    params.largest_step = static_cast<float>(engine.settings.refine_step * kDeg);
    params.nmi_bins = engine.settings.nmi_bins;
    upload_records(engine.gpu, stage.poses, items.data(), n);
    if (sync_gpu(engine.gpu) != ErrorCode::None) return -1.0;
    const auto start = std::chrono::steady_clock::now();
    refine_orientations(stage, master, m, pattern_slot, n, params, records, 0);
    schedule_readback(engine.gpu, records.index, out.data(), out.size() * 4);
    if (sync_gpu(engine.gpu) != ErrorCode::None) return -1.0;
    return seconds_since(start);
  };
  auto best_of_three = [&](uint32_t iterations) {
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
      const double s = run(iterations);
      if (s < 0) return s;
      best = std::min(best, s);
    }
    return best;
  };
  auto mean_error = [&]() {
    double e = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const Quat q{out[8 * i], out[8 * i + 1], out[8 * i + 2], out[8 * i + 3]};
      e += disorientation_angle(q, truth[i], engine.phases[0].rotation_group) / kDeg;
    }
    return e / n;
  };

  if (run(engine.settings.refine_iters) < 0) return fail("warm-up", handle), 1;  // pipelines built here
  const double eval_s = best_of_three(0);
  const double refine_s = best_of_three(engine.settings.refine_iters);
  if (eval_s < 0 || refine_s < 0) return fail("refinement", handle), 1;
  const double rate = n / refine_s;
  std::printf("refinement alone, %u patterns of %u x %u, %u iterations, chunk %u, workgroup %u\n", n, kSide, kSide,
              engine.settings.refine_iters, stage.pixel_chunk, stage.sums_workgroup);
  std::printf("  evaluation only (baseline): %.3f s, %.0f patterns/s\n", eval_s, n / eval_s);
  std::printf("  default refinement:         %.3f s, %.0f patterns/s\n", refine_s, rate);
  std::printf("  mean error: seeds %.3f deg, refined %.4f deg\n", seed_error, mean_error());
  std::printf("  against the peer's %.0f-%.0f patterns/s: %.1f-%.1f x (target 10 x)\n", peer_low, peer_high,
              rate / peer_high, rate / peer_low);

  // GPU time of the refinement by kernel.
  pm_profile(handle, 1);
  if (run(engine.settings.refine_iters) < 0) return fail("profiled run", handle), 1;
  std::vector<char> report(1 << 16);
  const uint64_t len = pm_profile_report(handle, report.data(), report.size());
  std::printf("%.*s\n", static_cast<int>(len), report.data());
  pm_profile(handle, 0);

  release_buffer_slot(engine.gpu, pattern_slot);
  release_buffer_slot(engine.gpu, records);
  pm_destroy(handle);
  return 0;
}
