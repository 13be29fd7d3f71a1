// Spherical indexing throughput: the nickel master and the nickel sample's
// geometry, the default toy scan of 3072 patterns of 60 × 60 prepared once
// in batches of 256 (not timed). Plans, entries and the window denominators
// are built first and timed apart; then, timed from the first recorded
// dispatch to the last sync point, batches of 256 go through the spherical
// transform, the peak search and the seeds, with the peaks read back. One
// chunk is searched first, untimed, so that the pipelines are built. The
// process's CPU time over the timed pass (the software GPU's threads
// included) is printed beside the rate: on a shared machine it is the
// steadier measure of the work.
//
// Arguments: [master path] [peer patterns/s at B = 53] [peer at B = 88]
// [pattern count, 3072] [wg_fft, 64] [profiled passes, 5].
// The peer figures default to the ones filed for this comparison (a CPU
// spherical indexer with 8 threads, including its refinement).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "engine/engine.h"
#include "engine/random.h"
#include "gpu/buffers.h"
#include "gpu/submit.h"
#include "index/sh_plan.h"
#include "index/so3_stage.h"
#include "index/spherical_stage.h"
#include "pallomir.h"
#include "phase/orientation.h"
#include "prep/batch.h"
#include "prep/detector_model.h"
#include "nickel_sample.h"
#include "spherical_chunk.h"
#include "profile_report.h"

using namespace pm;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds of the whole process (the software GPU's threads included):
// on a shared machine a steadier measure of the work than wall time.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

int fail(const char* what) {
  std::fprintf(stderr, "spherical_bench: %s failed\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string master = argc > 1 && argv[1][0] != 0 ? argv[1]
                                       : nickel_master_path();
  const double peer53 = argc > 2 ? std::atof(argv[2]) : 1200.0;
  const double peer88 = argc > 3 ? std::atof(argv[3]) : 245.0;
  const uint32_t wg_fft = argc > 5 ? static_cast<uint32_t>(std::atoi(argv[5])) : 64;

  PmEngine* handle = pm_create(PALLOMIR_WGPU_DIR);
  if (handle == nullptr) return fail("pm_create");
  Engine& engine = *engine_from(handle);
  if (pm_add_phase(handle, master.data(), master.size()) != 0) return fail("pm_add_phase");
  set_nickel_sample_geometry(handle);
  const uint32_t H = 60, W = 60, batch = 256;
  const uint32_t n = argc > 4 ? static_cast<uint32_t>(std::clamp(std::atoi(argv[4]), 1, 3072)) : 3072;
  const std::string wg_json = "{\"wg_fft\":" + std::to_string(wg_fft) + "}";
  if (pm_configure(handle, wg_json.data(), wg_json.size()) != 0) return fail("pm_configure wg_fft");

  // The default toy scan (48 × 64 cells, 60 × 60, 20 counts), prepared once
  // in batches of 256 into one buffer; not timed.
  const uint64_t cell_count = uint64_t{engine.settings.toy_rows} * engine.settings.toy_cols;
  std::vector<float> truth(4 * cell_count);
  std::vector<int32_t> phases(cell_count), grains(cell_count);
  if (pm_synthesize(handle, truth.data(), phases.data(), grains.data(), cell_count) != 0) return fail("pm_synthesize");
  std::vector<uint64_t> cells(n);
  for (uint32_t b = 0; b < n; ++b) cells[b] = b;
  const PatternVariant variant = PatternVariant::Binned;
  const uint8_t variants[] = {uint8_t(variant)};
  BufferSlot pattern_slot, items_slot, peaks_all;
  ensure_buffer(engine.gpu, pattern_slot, uint64_t{n} * H * W * 4);
  for (uint32_t first = 0; first < n; first += batch) {
    const uint32_t count = std::min(batch, n - first);
    if (prepare_batch(engine, &cells[first], count, variants, 1, true, false) != ErrorCode::None) {
      return fail("prepare_batch");
    }
    copy_buffer(engine.gpu, engine.prep.variants[uint8_t(variant)].prepared, 0, pattern_slot,
                uint64_t{first} * H * W * 4, uint64_t{count} * H * W * 4);
  }

  Result<DetectorModel> model = detector_uniform(engine, variant);
  Result<Vec3d> t = detector_frame(engine, engine.geometry, variant);
  if (!model.ok() || !t.ok()) return fail("detector model");
  std::vector<SphereItem> items(n);
  for (uint32_t b = 0; b < n; ++b) {
    Result<std::array<float, 3>> shift = pattern_centre_shift(engine, engine.geometry, b, variant);
    if (!shift.ok()) return fail("pattern_centre_shift");
    items[b] = SphereItem{{shift.value()[0], shift.value()[1], shift.value()[2]}, float(b)};
  }
  const SphereItem window{{float(t.value()[0]), float(t.value()[1]), float(t.value()[2])}, 0};
  ensure_buffer(engine.gpu, items_slot, uint64_t{n} * 16);
  write_buffer(engine.gpu, items_slot.index, items.data(), uint64_t{n} * 16);
  if (sync_gpu(engine.gpu) != ErrorCode::None) return fail("upload");

  for (uint32_t B : {53u, 88u}) {
    auto t0 = std::chrono::steady_clock::now();
    Result<ShPlan*> plan = sh_plan_for(engine, B, uint8_t(variant));
    float probe[4];
    if (!plan.ok()) return fail("sh_plan_for");
    schedule_readback(engine.gpu, plan.value()->phases[0].volume_f.index, probe, 16);
    if (sync_gpu(engine.gpu) != ErrorCode::None) return fail("sh_plan_for");
    const double plan_s = seconds_since(t0);
    PhaseHarmonics& e = plan.value()->phases[0];
    t0 = std::chrono::steady_clock::now();
    if (so3_denominators(engine.spherical, e, pattern_slot, &window, 1, model.value(), e.denominators) !=
            ErrorCode::None) {
      return fail("so3_denominators");
    }
    schedule_readback(engine.gpu, e.denominators.index, probe, 16);
    if (sync_gpu(engine.gpu) != ErrorCode::None) return fail("so3_denominators");
    const double den_s = seconds_since(t0);

    // Chunks whose spectrum and grid fit one storage binding.
    const uint32_t chunk = spherical_chunk_items(engine, *plan.value(), e, batch);
    std::vector<So3Peak> peaks(n);
    auto search = [&](uint32_t total) -> bool {
    for (uint32_t first = 0; first < total; first += chunk) {
      const uint32_t count = std::min(chunk, total - first);
      if (sphere_transform(engine.spherical, pattern_slot, &items[first], count, model.value(),
                           kSphereCentre | kSphereUnitNorm, engine.spherical.coefficients,
                           engine.spherical.statistics) != ErrorCode::None ||
          so3_peak_search(engine.spherical, e, count, BindEntry{0, e.denominators.index, 0, 0}, count) !=
              ErrorCode::None ||
          seed_from_peaks(engine.refine, engine.gpu, model.value(), engine.spherical.items, engine.spherical.peaks, 0,
                          count) != ErrorCode::None) {
        return false;
      }
      schedule_readback(engine.gpu, engine.spherical.peaks.index, &peaks[first], uint64_t{count} * 32);
    }
    return sync_gpu(engine.gpu) == ErrorCode::None;
    };
    // One chunk first, not timed, builds the pipelines.
    if (!search(std::min(chunk, n))) return fail("warm-up search");
    t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    if (!search(n)) return fail("search");
    const double search_s = seconds_since(t0);
    const double search_cpu = cpu_seconds() - cpu0;

    double sum = 0;
    uint32_t within = 0;
    const double step = 2 * M_PI / plan.value()->p;
    for (uint32_t b = 0; b < n; ++b) {
      const Quat tq{truth[4 * b], truth[4 * b + 1], truth[4 * b + 2], truth[4 * b + 3]};
      const Quat fq{peaks[b].q[0], peaks[b].q[1], peaks[b].q[2], peaks[b].q[3]};
      const double a = disorientation_angle(tq, fq, engine.phases[0].rotation_group);
      sum += a;
      within += a <= step;
    }
    const double rate = n / search_s;
    const double peer = B == 53 ? peer53 : peer88;
    std::printf("B %u, p %u, fold %u, %u items per chunk: plan and entry %.3f s, window denominators %.3f s\n", B, plan.value()->p,
                e.fold, chunk, plan_s, den_s);
    std::printf("  transform + peak search + seeds: %u patterns in %.3f s = %.0f patterns/s "
                "(peer %.0f/s with its refinement: ratio %.2f)\n",
                n, search_s, rate, peer, rate / peer);
    std::printf("  CPU time of the pass: %.3f s, %.2f ms per pattern\n", search_cpu, 1e3 * search_cpu / n);
    std::printf("  mean error %.3f deg, %u of %u within one grid step (%.2f deg); default toy scan, 20 counts\n",
                sum / n * 180 / M_PI, within, n, step * 180 / M_PI);
  }
  // Profiled passes over the first chunk: each kernel's GPU time is the
  // least of several passes (the machine is shared, so the least is the
  // steadiest), with the shares of the transform (sphere/*, fft) and the
  // correlation (so3/*).
  const int passes = argc > 6 ? std::max(1, std::atoi(argv[6])) : 5;
  if (pm_profile(handle, 1) == 1) {
    for (uint32_t B : {53u, 88u}) {
      Result<ShPlan*> plan = sh_plan_for(engine, B, uint8_t(variant));
      if (!plan.ok()) return fail("sh_plan_for");
      PhaseHarmonics& e = plan.value()->phases[0];
      const uint32_t count = spherical_chunk_items(engine, *plan.value(), e, std::min(n, 64u));
      std::map<std::string, double> least;
      for (int pass = 0; pass < passes; ++pass) {
        if (sphere_transform(engine.spherical, pattern_slot, items.data(), count, model.value(),
                             kSphereCentre | kSphereUnitNorm, engine.spherical.coefficients,
                             engine.spherical.statistics) != ErrorCode::None ||
            so3_peak_search(engine.spherical, e, count, BindEntry{0, e.denominators.index, 0, 0}, count) !=
                ErrorCode::None ||
            sync_gpu(engine.gpu) != ErrorCode::None) {
          return fail("profiled pass");
        }
        for (const bench::ProfileLine& line : bench::profile_lines(bench::profile_report(handle))) {
          auto [it, added] = least.emplace(line.label, line.ms);
          if (!added) it->second = std::min(it->second, line.ms);
        }
      }
      double transform = 0, correlation = 0, total = 0;
      std::printf("profiled passes, B %u, %u patterns, least of %d (GPU ms per kernel):\n", B, count, passes);
      for (const auto& [label, ms] : least) {
        std::printf("  %10.3f ms  %s\n", ms, label.c_str());
        total += ms;
        if (label.rfind("sphere/", 0) == 0 || label.rfind("fft/", 0) == 0) transform += ms;
        if (label.rfind("so3/", 0) == 0) correlation += ms;
      }
      if (total > 0) {
        std::printf("  %10.3f ms  total, %.3f ms per pattern; shares: transform %.1f%%, correlation %.1f%%\n", total,
                    total / count, 100 * transform / total, 100 * correlation / total);
      }
    }
  }
  pm_destroy(handle);
  return 0;
}
