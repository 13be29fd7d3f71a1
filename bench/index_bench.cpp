// Indexing throughput on the software GPU: the spherical search with its
// refinement, and the refinement alone.
//
// The nickel master with the nickel sample's geometry (centre 0.425, 0.213,
// 0.501, tilt 70) and the default toy scan (48 × 64 patterns of 60 × 60 at
// 20 counts a pixel), prepared by the default chain once in batches of 256
// into one buffer (not timed). At B = 53 and 88 the plan, its entry and the
// window's denominators are built first and timed apart; then, timed from
// the first recorded dispatch to the last sync point:
//   (a) transform, peak search, seeds and an evaluation-only refinement,
//       records read back (the in-run baseline of (b));
//   (b) the same with the default refinement;
// and, once, (c) the refinement alone from seeds 1-3° off the truth, beside
// an evaluation-only pass. A profiled pass of (b) on one batch gives the
// GPU-time shares of transform, correlation and refinement. Last, (b) runs
// on the nine real nickel patterns (the file's static background) with the
// scan's mean centre and with each pattern's own centre, against the
// orientations the file states.
//
// Peer figures, measured on this kind of machine: a CPU spherical indexer
// with its refinement (8 threads) and a CPU refinement (15 cores).
// Usage: index_bench [master.h5] [peer at B 53, 1200/s] [peer at B 88, 245/s]
//        [peer refinement low, 26/s] [peer refinement high, 36/s]
//        [peer nickel error at B 53, 1.17°] [at B 88, 0.55°] [patterns, 3072]
//        [FFT workgroup size, the wg_fft setting]
#include <algorithm>
#include <array>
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
#include "index/sh_plan.h"
#include "index/so3_stage.h"
#include "index/spherical_stage.h"
#include "io/cached_file.h"
#include "io/hdf5.h"
#include "pallomir.h"
#include "phase/orientation.h"
#include "phase/quaternion.h"
#include "prep/batch.h"
#include "prep/detector_model.h"
#include "prep/master_sphere.h"
#include "nickel_sample.h"
#include "spherical_chunk.h"
#include "profile_report.h"

using namespace pm;

namespace {

constexpr double kDeg = 0.017453292519943295;
constexpr uint32_t kBatch = 256;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double arg_or(int argc, char** argv, int i, double fallback) {
  return argc > i && argv[i][0] != 0 ? std::atof(argv[i]) : fallback;
}

Quat turned(const Quat& q, double angle, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  double a[3] = {normal(rng), normal(rng), normal(rng)};
  const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  const double s = std::sin(angle / 2) / n;
  return normalized_positive(Quat{std::cos(angle / 2), a[0] * s, a[1] * s, a[2] * s} * q);
}

int fail(const char* what, PmEngine* handle) {
  char text[1024];
  const uint64_t n = pm_error(handle, text, sizeof text);
  std::fprintf(stderr, "index_bench: %s failed: %.*s\n", what, static_cast<int>(n), text);
  return 1;
}

// The spherical search with its refinement over patterns already on the GPU:
// chunks whose spectrum and grid fit one storage binding go through the
// transform and the peak search, the peaks are gathered, and all items are
// seeded and refined at once, as the matching core does.
struct SphericalRun {
  Engine& engine;
  BufferSlot peaks;    // n peak records
  BufferSlot items;    // n sphere items
  BufferSlot records;  // n result records

  // Builds (or finds) the plan of B, makes it current and records the
  // window's denominators; returns the items per chunk, 0 on failure.
  uint32_t prepare(uint32_t B, const DetectorModel& model, const SphereItem& window, const BufferSlot& patterns,
                   PhaseHarmonics** entry, ShPlan** plan) {
    Result<ShPlan*> p = sh_plan_for(engine, B, 0);
    if (!p.ok()) return 0;
    *plan = p.value();
    *entry = &p.value()->phases[0];
    if (so3_denominators(engine.spherical, **entry, patterns, &window, 1, model, (*entry)->denominators) !=
        ErrorCode::None) {
      return 0;
    }
    return spherical_chunk_items(engine, *p.value(), **entry, kBatch);
  }

  // Searches and refines n items and reads their records back into `out`.
  bool run(const PhaseHarmonics& entry, uint32_t chunk, const BufferSlot& patterns, const SphereItem* host_items,
           uint32_t n, const DetectorModel& model, const RefineParams& params, float* out) {
    GpuSession& gpu = engine.gpu;
    ensure_buffer(gpu, peaks, uint64_t{n} * 32);
    ensure_buffer(gpu, items, uint64_t{n} * 16);
    ensure_buffer(gpu, records, uint64_t{n} * kRecordFloats * 4);
    write_buffer(gpu, items.index, host_items, uint64_t{n} * 16);
    for (uint32_t first = 0; first < n; first += chunk) {
      const uint32_t count = std::min(chunk, n - first);
      if (sphere_transform(engine.spherical, patterns, host_items + first, count, model,
                           kSphereCentre | kSphereUnitNorm, engine.spherical.coefficients,
                           engine.spherical.statistics) != ErrorCode::None ||
          so3_peak_search(engine.spherical, entry, count, BindEntry{0, entry.denominators.index, 0, 0}, count) !=
              ErrorCode::None) {
        return false;
      }
      copy_buffer(gpu, engine.spherical.peaks, 0, peaks, uint64_t{first} * 32, uint64_t{count} * 32);
    }
    if (seed_from_peaks(engine.refine, gpu, model, items, peaks, 0, n) != ErrorCode::None) return false;
    refine_orientations(engine.refine, engine.phases[0].masters[0], model, patterns, n, params, records, 0);
    schedule_readback(gpu, records.index, out, uint64_t{n} * kRecordFloats * 4);
    return sync_gpu(gpu) == ErrorCode::None;
  }

  void release() {
    release_buffer_slot(engine.gpu, peaks);
    release_buffer_slot(engine.gpu, items);
    release_buffer_slot(engine.gpu, records);
  }
};

struct Errors {
  double mean = 0, worst = 0;
  uint32_t within = 0;  // within `limit`
};

Errors errors_of(const float* records, const Quat* truth, uint32_t n, uint32_t group, double limit) {
  Errors e;
  for (uint32_t i = 0; i < n; ++i) {
    const float* r = records + size_t{kRecordFloats} * i;
    const double a = disorientation_angle(Quat{r[0], r[1], r[2], r[3]}, truth[i], group);
    e.mean += a / kDeg / n;
    e.worst = std::max(e.worst, a / kDeg);
    e.within += a < limit;
  }
  return e;
}

// The GPU-time shares of transform, correlation and refinement in a
// profile report.
void print_shares(const std::string& text) {
  double transform = 0, correlation = 0, refinement = 0, total = 0;
  for (const bench::ProfileLine& line : bench::profile_lines(text)) {
    total += line.ms;
    if (line.label.rfind("sphere/", 0) == 0 || line.label.rfind("fft/", 0) == 0) transform += line.ms;
    if (line.label.rfind("so3/", 0) == 0) correlation += line.ms;
    if (line.label.rfind("detector/", 0) == 0) refinement += line.ms;
  }
  if (total > 0) {
    std::printf("  GPU time shares: transform %.1f%%, correlation %.1f%%, refinement %.1f%%\n",
                100 * transform / total, 100 * correlation / total, 100 * refinement / total);
  }
}

// The nine real nickel patterns: the orientations the file states (Bunge
// angles inverted into the sample-to-crystal convention) and each
// pattern's own centre.
bool read_nickel_map(const std::string& path, Quat truth[9], double pc[3][9]) {
  Result<CachedFile> file = open_cached(path);
  if (!file.ok()) return false;
  CachedFile cached = file.take();
  Hdf5File h5;
  if (hdf5_open(cached, h5) != ErrorCode::None) return false;
  double euler[3][9];
  const char* angles[] = {"phi1", "Phi", "phi2"};
  const char* centre[] = {"pcx", "pcy", "pcz"};
  for (int a = 0; a < 3; ++a) {
    for (int k = 0; k < 2; ++k) {
      const std::string name = k == 0 ? std::string("Scan 1/EBSD/CrystalMap/crystal_map/data/") + angles[a]
                                      : std::string("Scan 1/EBSD/Header/") + centre[a];
      Result<uint64_t> object = hdf5_resolve_path(h5, name);
      if (!object.ok()) return false;
      Result<uint64_t> read = hdf5_read_f64(h5, object.value(), k == 0 ? euler[a] : pc[a], 9);
      if (!read.ok() || read.value() != 9) return false;
    }
  }
  for (int c = 0; c < 9; ++c) {
    const double sigma = (euler[0][c] + euler[2][c]) / 2, delta = (euler[0][c] - euler[2][c]) / 2;
    const double half = euler[1][c] / 2;
    truth[c] = {std::cos(half) * std::cos(sigma), -std::sin(half) * std::cos(delta), -std::sin(half) * std::sin(delta),
                -std::cos(half) * std::sin(sigma)};
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string samples = std::string(PALLOMIR_TESTDATA);
  const std::string master_path =
      argc > 1 && argv[1][0] != 0 ? argv[1] : samples + "/emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";
  const double peer53 = arg_or(argc, argv, 2, 1200.0);
  const double peer88 = arg_or(argc, argv, 3, 245.0);
  const double peer_refine_low = arg_or(argc, argv, 4, 26.0);
  const double peer_refine_high = arg_or(argc, argv, 5, 36.0);
  const double peer_nickel53 = arg_or(argc, argv, 6, 1.17);
  const double peer_nickel88 = arg_or(argc, argv, 7, 0.55);

  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  PmEngine* handle = pm_create(PALLOMIR_WGPU_DIR);
  if (handle == nullptr) {
    std::fprintf(stderr, "index_bench: pm_create failed\n");
    return 1;
  }
  Engine& engine = *engine_from(handle);
  set_nickel_sample_geometry(handle);
  if (pm_add_phase(handle, master_path.c_str(), master_path.size()) != 0) return fail("add_phase", handle);
  const uint32_t group = engine.phases[0].rotation_group;

  // The default toy scan, prepared in batches of 256 into one buffer.
  const uint32_t cells = engine.settings.toy_rows * engine.settings.toy_cols;
  if (argc > 9) {
    const std::string text = std::string("{\"wg_fft\": ") + argv[9] + "}";
    if (pm_configure(handle, text.data(), text.size()) != 0) return fail("wg_fft", handle);
  }
  std::printf("FFT workgroup size %u\n", engine.settings.wg_fft);
  const uint32_t n = static_cast<uint32_t>(std::clamp(arg_or(argc, argv, 8, cells), 1.0, double(cells)));
  std::vector<float> truth_q(4 * static_cast<size_t>(cells));
  std::vector<int32_t> phases(cells), grains(cells);
  if (pm_synthesize(handle, truth_q.data(), phases.data(), grains.data(), cells) != 0)
    return fail("synthesize", handle);
  const uint8_t variant = 0;
  Result<DetectorModel> model_result = detector_uniform(engine, PatternVariant::Binned);
  Result<Vec3d> frame = detector_frame(engine, engine.geometry, PatternVariant::Binned);
  if (!model_result.ok() || !frame.ok()) return fail("detector model", handle);
  const DetectorModel model = model_result.value();
  const uint64_t pattern_bytes = uint64_t{model.height} * model.width * 4;
  BufferSlot pattern_slot;
  ensure_buffer(engine.gpu, pattern_slot, pattern_bytes * n);
  for (uint32_t first = 0; first < n; first += kBatch) {
    const uint32_t count = std::min(kBatch, n - first);
    std::vector<uint64_t> list(count);
    for (uint32_t i = 0; i < count; ++i) list[i] = first + i;
    if (prepare_batch(engine, list.data(), count, &variant, 1, true, false) != ErrorCode::None)
      return fail("prepare_batch", handle);
    copy_buffer(engine.gpu, engine.prep.variants[0].prepared, 0, pattern_slot, pattern_bytes * first,
                pattern_bytes * count);
    if (sync_gpu(engine.gpu) != ErrorCode::None) return fail("prepare sync", handle);
  }
  if (prepare_masters(engine, &variant, 1) != ErrorCode::None) return fail("prepare_masters", handle);

  std::vector<Quat> truth(n);
  std::vector<SphereItem> items(n);
  for (uint32_t i = 0; i < n; ++i) {
    truth[i] = {truth_q[4 * i], truth_q[4 * i + 1], truth_q[4 * i + 2], truth_q[4 * i + 3]};
    Result<std::array<float, 3>> t = pattern_centre_shift(engine, engine.geometry, i, PatternVariant::Binned);
    if (!t.ok()) return fail("pattern_centre_shift", handle);
    items[i] = SphereItem{{t.value()[0], t.value()[1], t.value()[2]}, static_cast<float>(i)};
  }
  const SphereItem window{{float(frame.value()[0]), float(frame.value()[1]), float(frame.value()[2])}, 0};

  RefinementStage& stage = engine.refine;
  stage.pixel_chunk = engine.settings.refine_pixels;
  stage.sums_workgroup = engine.settings.wg_refine;
  RefineParams refine;
  refine.iterations = engine.settings.refine_iters;
  refine.largest_step = static_cast<float>(engine.settings.refine_step * kDeg);
  refine.nmi_bins = engine.settings.nmi_bins;
  RefineParams evaluate = refine;
  evaluate.iterations = 0;
  std::vector<float> out(static_cast<size_t>(n) * kRecordFloats);
  SphericalRun search{engine, {}, {}, {}};

  std::printf("spherical search with refinement, %u patterns of %u x %u (default toy scan, 20 counts), "
              "%u refinement iterations\n",
              n, model.height, model.width, refine.iterations);
  const uint32_t bandwidths[] = {53, 88};
  double rate_b[2] = {0, 0};
  for (int bi = 0; bi < 2; ++bi) {
    const uint32_t B = bandwidths[bi];
    auto t0 = std::chrono::steady_clock::now();
    Result<ShPlan*> built = sh_plan_for(engine, B, variant);
    float probe[4];
    if (!built.ok()) return fail("sh_plan_for", handle);
    schedule_readback(engine.gpu, built.value()->phases[0].volume_f.index, probe, 16);
    if (sync_gpu(engine.gpu) != ErrorCode::None) return fail("sh_plan_for", handle);
    const double plan_s = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    PhaseHarmonics* entry = nullptr;
    ShPlan* plan = nullptr;
    const uint32_t chunk = search.prepare(B, model, window, pattern_slot, &entry, &plan);
    if (chunk == 0) return fail("so3_denominators", handle);
    schedule_readback(engine.gpu, entry->denominators.index, probe, 16);
    if (sync_gpu(engine.gpu) != ErrorCode::None) return fail("so3_denominators", handle);
    const double den_s = seconds_since(t0);
    const double step = 2 * M_PI / plan->p;
    std::printf("B %u, p %u, fold %u, %u items per chunk: plan and entry %.3f s, window denominators %.3f s\n", B,
                plan->p, entry->fold, chunk, plan_s, den_s);

    // Pipelines are built in a first, untimed run over one chunk.
    if (!search.run(*entry, chunk, pattern_slot, items.data(), std::min(chunk, n), model, refine, out.data()))
      return fail("warm-up", handle);
    t0 = std::chrono::steady_clock::now();
    if (!search.run(*entry, chunk, pattern_slot, items.data(), n, model, evaluate, out.data()))
      return fail("search (a)", handle);
    const double a_s = seconds_since(t0);
    const Errors seeds = errors_of(out.data(), truth.data(), n, group, step);
    t0 = std::chrono::steady_clock::now();
    if (!search.run(*entry, chunk, pattern_slot, items.data(), n, model, refine, out.data()))
      return fail("search (b)", handle);
    const double b_s = seconds_since(t0);
    const Errors refined = errors_of(out.data(), truth.data(), n, group, 1 * kDeg);
    rate_b[bi] = n / b_s;
    const double peer = B == 53 ? peer53 : peer88;
    std::printf("  (a) search + seeds + evaluation: %.3f s, %.1f patterns/s; mean error %.3f deg, "
                "%u of %u within one grid step (%.2f deg)\n",
                a_s, n / a_s, seeds.mean, seeds.within, n, step / kDeg);
    std::printf("  (b) search + default refinement: %.3f s, %.1f patterns/s; mean error %.4f deg, worst %.3f, "
                "%u of %u within 1 deg\n",
                b_s, rate_b[bi], refined.mean, refined.worst, refined.within, n);
    std::printf("      against the peer's %.0f patterns/s at B %u: %.3f x (target 1.0 x)\n", peer, B,
                rate_b[bi] / peer);
  }

  // (c) The refinement alone from seeds 1-3° off the truth.
  {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> off(1 * kDeg, 3 * kDeg);
    std::vector<float> poses(8 * static_cast<size_t>(n));
    double seed_error = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const Quat s = turned(truth[i], off(rng), rng);
      const float pose[8] = {items[i].t[0], items[i].t[1], items[i].t[2], static_cast<float>(i),
                             static_cast<float>(s.w), static_cast<float>(s.x), static_cast<float>(s.y),
                             static_cast<float>(s.z)};
      std::memcpy(&poses[8 * i], pose, sizeof pose);
      seed_error += disorientation_angle(s, truth[i], group) / kDeg / n;
    }
    ensure_buffer(engine.gpu, search.records, uint64_t{n} * kRecordFloats * 4);
    auto run = [&](const RefineParams& params) {
      upload_records(engine.gpu, stage.poses, poses.data(), n);
      if (sync_gpu(engine.gpu) != ErrorCode::None) return -1.0;
      const auto start = std::chrono::steady_clock::now();
      refine_orientations(stage, engine.phases[0].masters[0], model, pattern_slot, n, params, search.records, 0);
      schedule_readback(engine.gpu, search.records.index, out.data(), out.size() * 4);
      if (sync_gpu(engine.gpu) != ErrorCode::None) return -1.0;
      return seconds_since(start);
    };
    auto best_of_three = [&](const RefineParams& params) {
      double best = 1e300;
      for (int r = 0; r < 3; ++r) {
        const double s = run(params);
        if (s < 0) return s;
        best = std::min(best, s);
      }
      return best;
    };
    const double eval_s = best_of_three(evaluate);
    const double refine_s = best_of_three(refine);
    if (eval_s < 0 || refine_s < 0) return fail("refinement (c)", handle);
    const Errors refined = errors_of(out.data(), truth.data(), n, group, 1 * kDeg);
    const double rate = n / refine_s;
    std::printf("(c) refinement alone, chunk %u, workgroup %u, best of three:\n", stage.pixel_chunk,
                stage.sums_workgroup);
    std::printf("  evaluation only (baseline): %.3f s, %.0f patterns/s\n", eval_s, n / eval_s);
    std::printf("  default refinement:         %.3f s, %.0f patterns/s; mean error: seeds %.3f deg, refined %.4f "
                "deg\n",
                refine_s, rate, seed_error, refined.mean);
    std::printf("  against the peer's %.0f-%.0f patterns/s: %.1f-%.1f x (target 10 x)\n", peer_refine_low,
                peer_refine_high, rate / peer_refine_high, rate / peer_refine_low);
  }

  // A profiled pass of (b) over one batch at each bandwidth.
  if (pm_profile(handle, 1) == 1) {
    const uint32_t count = std::min(kBatch, n);
    for (uint32_t B : bandwidths) {
      PhaseHarmonics* entry = nullptr;
      ShPlan* plan = nullptr;
      const uint32_t chunk = search.prepare(B, model, window, pattern_slot, &entry, &plan);
      if (chunk == 0 || sync_gpu(engine.gpu) != ErrorCode::None) return fail("profiled denominators", handle);
      pm_profile_report(handle, nullptr, 0);  // drops the denominators' timings
      if (!search.run(*entry, chunk, pattern_slot, items.data(), count, model, refine, out.data()))
        return fail("profiled pass", handle);
      const std::string text = bench::profile_report(handle);
      std::printf("profiled pass (b), B %u, %u patterns:\n%s", B, count, text.c_str());
      print_shares(text);
    }
    pm_profile(handle, 0);
  }

  // (b) on the nine real nickel patterns, with the scan's mean centre and with
  // each pattern's own centre.
  const std::string scan = samples + "/kikuchipy_h5ebsd/patterns.h5";
  Quat nickel_truth[9];
  double pc[3][9];
  if (!read_nickel_map(scan, nickel_truth, pc)) {
    std::printf("nickel patterns: %s not readable, skipped\n", scan.c_str());
  } else {
    const std::string json = R"({"static_background":"file"})";
    if (pm_open_scan(handle, scan.data(), scan.size()) != 0 || pm_configure(handle, json.data(), json.size()) != 0)
      return fail("open nickel scan", handle);
    const uint64_t list[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    if (prepare_batch(engine, list, 9, &variant, 1, true, false) != ErrorCode::None)
      return fail("prepare nickel", handle);
    Result<DetectorModel> nickel_model = detector_uniform(engine, PatternVariant::Binned);
    Result<Vec3d> nickel_frame = detector_frame(engine, engine.geometry, PatternVariant::Binned);
    if (!nickel_model.ok() || !nickel_frame.ok()) return fail("nickel detector model", handle);
    const SphereItem nickel_window{
        {float(nickel_frame.value()[0]), float(nickel_frame.value()[1]), float(nickel_frame.value()[2])}, 0};
    std::printf("nine real nickel patterns (file's static background), mean centre %.4f %.4f %.4f; "
                "errors in deg, peaks / refined:\n",
                engine.geometry.pc_x, engine.geometry.pc_y, engine.geometry.pc_z);
    for (uint32_t B : bandwidths) {
      PhaseHarmonics* entry = nullptr;
      ShPlan* plan = nullptr;
      const uint32_t chunk =
          search.prepare(B, nickel_model.value(), nickel_window, engine.prep.variants[0].prepared, &entry, &plan);
      if (chunk == 0) return fail("nickel denominators", handle);
      for (int own = 0; own < 2; ++own) {
        SphereItem nickel_items[9];
        for (int c = 0; c < 9; ++c) {
          Geometry geometry = engine.geometry;
          if (own == 1) {
            geometry.pc_x = pc[0][c];
            geometry.pc_y = pc[1][c];
            geometry.pc_z = pc[2][c];
          }
          Result<std::array<float, 3>> t = pattern_centre_shift(engine, geometry, c, PatternVariant::Binned);
          if (!t.ok()) return fail("nickel pattern_centre_shift", handle);
          nickel_items[c] = SphereItem{{t.value()[0], t.value()[1], t.value()[2]}, float(c)};
        }
        float records[9][kRecordFloats];
        if (!search.run(*entry, chunk, engine.prep.variants[0].prepared, nickel_items, 9, nickel_model.value(),
                        evaluate, &records[0][0]))
          return fail("nickel search", handle);
        const Errors peaks = errors_of(&records[0][0], nickel_truth, 9, group, 2 * M_PI / plan->p);
        if (!search.run(*entry, chunk, engine.prep.variants[0].prepared, nickel_items, 9, nickel_model.value(),
                        refine, &records[0][0]))
          return fail("nickel refinement", handle);
        const Errors refined = errors_of(&records[0][0], nickel_truth, 9, group, 1 * kDeg);
        const double peer = B == 53 ? peer_nickel53 : peer_nickel88;
        std::printf("  B %u, %s centre: peaks mean %.3f (%u of 9 within one grid step), refined mean %.3f, "
                    "worst %.3f",
                    B, own ? "own" : "mean", peaks.mean, peaks.within, refined.mean, refined.worst);
        if (own == 0) std::printf("; the peer's %.2f with the mean centre: %.2f x", peer, refined.mean / peer);
        std::printf("\n");
      }
    }
  }

  search.release();
  release_buffer_slot(engine.gpu, pattern_slot);
  pm_destroy(handle);
  return 0;
}
