// The spherical transform's kernels alone: back projection, window centring,
// the ring FFTs, the Legendre contraction and the norm, on the nickel toy
// scan with the nickel sample's geometry (centre 0.425, 0.213, 0.501, tilt
// 70), 256 patterns of 60 × 60 at 20 counts, prepared once (not timed).
// At B = 53 and 88 the patterns go through sphere_transform in the chunks
// the spherical search uses, in several profiled passes; each kernel's GPU
// time is the least over the passes (the machine is shared, so the least is
// the steadiest), per 256 patterns. The ring FFT (fft/fft_lines) runs in
// the same passes over the same grid and is printed as the in-run baseline:
// the sphere kernels' sum is given as a ratio to it, which a noisy machine
// moves much less than the times themselves. Last, a digest (Wyhash) of
// all 256 items' coefficients and statistics: two builds that print the
// same digest computed the same bits.
//
// Arguments: [master path] [passes, 5] [wg_fft, 64].
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/wyhash.h"
#include "gpu/buffers.h"
#include "gpu/submit.h"
#include "index/sh_plan.h"
#include "index/spherical_stage.h"
#include "pallomir.h"
#include "prep/batch.h"
#include "prep/detector_model.h"
#include "nickel_sample.h"
#include "spherical_chunk.h"
#include "profile_report.h"

using namespace pm;

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "sphere_bench: %s failed\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string master = argc > 1 && argv[1][0] != 0 ? argv[1]
                                                         : nickel_master_path();
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const uint32_t wg_fft = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 64;

  PmEngine* handle = pm_create(PALLOMIR_WGPU_DIR);
  if (handle == nullptr) return fail("pm_create");
  Engine& engine = *engine_from(handle);
  if (pm_add_phase(handle, master.data(), master.size()) != 0) return fail("pm_add_phase");
  set_nickel_sample_geometry(handle);
  const std::string wg_json = "{\"wg_fft\":" + std::to_string(wg_fft) + "}";
  if (pm_configure(handle, wg_json.data(), wg_json.size()) != 0) return fail("pm_configure wg_fft");

  const uint32_t H = 60, W = 60, n = 256;
  const uint64_t cell_count = uint64_t{engine.settings.toy_rows} * engine.settings.toy_cols;
  std::vector<float> truth(4 * cell_count);
  std::vector<int32_t> phases(cell_count), grains(cell_count);
  if (pm_synthesize(handle, truth.data(), phases.data(), grains.data(), cell_count) != 0) return fail("pm_synthesize");
  std::vector<uint64_t> cells(n);
  for (uint32_t b = 0; b < n; ++b) cells[b] = b;
  const PatternVariant variant = PatternVariant::Binned;
  const uint8_t variants[] = {uint8_t(variant)};
  if (prepare_batch(engine, cells.data(), n, variants, 1, true, false) != ErrorCode::None) return fail("prepare_batch");
  BufferSlot pattern_slot;
  ensure_buffer(engine.gpu, pattern_slot, uint64_t{n} * H * W * 4);
  copy_buffer(engine.gpu, engine.prep.variants[uint8_t(variant)].prepared, 0, pattern_slot, 0,
              uint64_t{n} * H * W * 4);

  Result<DetectorModel> model = detector_uniform(engine, variant);
  if (!model.ok()) return fail("detector model");
  std::vector<SphereItem> items(n);
  for (uint32_t b = 0; b < n; ++b) {
    Result<std::array<float, 3>> shift = pattern_centre_shift(engine, engine.geometry, b, variant);
    if (!shift.ok()) return fail("pattern_centre_shift");
    items[b] = SphereItem{{shift.value()[0], shift.value()[1], shift.value()[2]}, float(b)};
  }
  if (sync_gpu(engine.gpu) != ErrorCode::None) return fail("upload");
  if (pm_profile(handle, 1) != 1) return fail("pm_profile");

  for (uint32_t B : {53u, 88u}) {
    Result<ShPlan*> plan = sh_plan_for(engine, B, uint8_t(variant));
    if (!plan.ok()) return fail("sh_plan_for");
    const PhaseHarmonics& e = plan.value()->phases[0];
    // The chunk of the spherical search: its spectrum and grid fit one
    // storage binding.
    const uint32_t p = plan.value()->p;
    const uint32_t chunk = spherical_chunk_items(engine, *plan.value(), e, n);
    std::map<std::string, double> least;
    for (int pass = -1; pass < passes; ++pass) {
      for (uint32_t first = 0; first < n; first += chunk) {
        if (sphere_transform(engine.spherical, pattern_slot, &items[first], std::min(chunk, n - first), model.value(),
                             kSphereCentre | kSphereUnitNorm, engine.spherical.coefficients,
                             engine.spherical.statistics) != ErrorCode::None) {
          return fail("sphere_transform");
        }
      }
      if (sync_gpu(engine.gpu) != ErrorCode::None) return fail("sync");
      const std::string report = bench::profile_report(handle);
      if (pass < 0) continue;  // builds the pipelines
      for (const bench::ProfileLine& line : bench::profile_lines(report)) {
        auto [it, added] = least.emplace(line.label, line.ms);
        if (!added) it->second = std::min(it->second, line.ms);
      }
    }
    double sphere = 0, fft = 0;
    std::printf("B %u, p %u, %u items per chunk, %u patterns, least of %d passes (GPU ms):\n", B, p, chunk, n, passes);
    for (const auto& [label, ms] : least) {
      std::printf("  %9.3f ms  %s\n", ms, label.c_str());
      if (label.rfind("sphere/", 0) == 0) sphere += ms;
      if (label.rfind("fft/", 0) == 0) fft += ms;
    }
    std::printf("  %9.3f ms  sphere kernels, %.3f of the ring FFTs' %.3f ms\n", sphere, fft > 0 ? sphere / fft : 0.0,
                fft);

    const uint32_t pairs = plan.value()->pair_count;
    std::vector<float> coefficients(size_t{n} * pairs * 2), statistics(size_t{n} * 4);
    for (uint32_t first = 0; first < n; first += chunk) {
      const uint32_t count = std::min(chunk, n - first);
      if (sphere_transform(engine.spherical, pattern_slot, &items[first], count, model.value(),
                           kSphereCentre | kSphereUnitNorm, engine.spherical.coefficients,
                           engine.spherical.statistics) != ErrorCode::None) {
        return fail("sphere_transform");
      }
      schedule_readback(engine.gpu, engine.spherical.coefficients.index, &coefficients[size_t{first} * pairs * 2],
                        uint64_t{count} * pairs * 8);
      schedule_readback(engine.gpu, engine.spherical.statistics.index, &statistics[size_t{first} * 4],
                        uint64_t{count} * 16);
    }
    if (sync_gpu(engine.gpu) != ErrorCode::None) return fail("sync");
    bench::profile_report(handle);
    std::printf("  digest: coefficients %016llx, statistics %016llx\n",
                static_cast<unsigned long long>(wyhash(coefficients.data(), coefficients.size() * 4, 0)),
                static_cast<unsigned long long>(wyhash(statistics.data(), statistics.size() * 4, 0)));
  }
  pm_destroy(handle);
  return 0;
}
