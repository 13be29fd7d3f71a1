/*
 * Turns one batch of cells into phases × n scored records. The host first readies plans, masters,
 * chance levels, patterns and centre shifts; then, phase by phase, a spherical, PCA or dictionary
 * search seeds the refinement stage, and refine_orientations writes the phase's records into its
 * own range of one GPU buffer. One read-back covers the whole buffer: it is scheduled, the
 * commands are flushed, the next batch is read ahead, and only after sync_gpu does the host read
 * out to form the z scores. Buffers live in engine.match and the stages, so later batches reuse
 * them.
 */
#include "index/match_core.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "scan/checked_size.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/number_format.h"
#include "gpu/buffers.h"
#include "gpu/submit.h"
#include "index/dictionary_search.h"
#include "index/pca_stage.h"
#include "index/refinement.h"
#include "index/sh_plan.h"
#include "index/so3_stage.h"
#include "index/spherical_stage.h"
#include "prep/batch.h"
#include "prep/detector_model.h"
#include "prep/master_sphere.h"
#include "prep/pattern_cache.h"

namespace pm {
namespace {

// Upper limit on the cells of one spherical search chunk, however large the memory budget is.
constexpr uint64_t kMaxChunkCells = 4096;
constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kSphereFlags = kSphereCentre | kSphereUnitNorm;

// Which pattern variant each step works on.
struct StepVariants {
  // 0 is the binned pattern and 1 the full-resolution one; the values index core.items and
  // engine.prep.variants directly.
  uint8_t search = 0;
  uint8_t refine = 0;
  uint8_t score = 0;
};

// Refine gives search 0, refine 1, score 1. A setting other than None, Refine and All gives 0, 0,
// 1, the one case where match_cells needs its extra scoring pass. With binning 1 all three stay 0
// and one item buffer serves the batch.
StepVariants step_variants(const Settings& s) {
  StepVariants v;
  if (s.binning == 1) return v;
  const FullResolution f = s.full_resolution;
  v.search = f == FullResolution::All ? 1 : 0;
  v.refine = (f == FullResolution::Refine || f == FullResolution::All) ? 1 : 0;
  v.score = f != FullResolution::None ? 1 : 0;
  return v;
}

// Copies the numbers out of the model, so the key can be compared after the model is gone.
// same_key requires built on both sides before it compares anything else.
DenominatorKey denominator_key(const DetectorModel& model, const std::array<float, 3>& t0) {
  DenominatorKey key;
  std::copy(model.c0, model.c0 + 3, key.c0);
  std::copy(model.c1, model.c1 + 3, key.c1);
  std::copy(model.c2, model.c2 + 3, key.c2);
  std::copy(t0.begin(), t0.end(), key.t);
  std::copy(model.mask, model.mask + 3, key.mask);
  key.height = model.height;
  key.width = model.width;
  key.built = true;
  return key;
}

// Floats compared exactly, so a NaN never matches and the table is rebuilt.
bool same_key(const DenominatorKey& a, const DenominatorKey& b) {
  if (!a.built || !b.built || a.height != b.height || a.width != b.width) return false;
  for (int i = 0; i < 3; ++i) {
    if (!(a.c0[i] == b.c0[i] && a.c1[i] == b.c1[i] && a.c2[i] == b.c2[i] && a.t[i] == b.t[i] &&
          a.mask[i] == b.mask[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string nlpar_report_text(const Settings& s, const NlparSummary& summary) {
  // The window reaches nlpar_radius cells to each side of its centre: radius 3 gives 2 · 3 + 1 =
  // 7, printed as 7 × 7.
  const uint32_t side = 2 * s.nlpar_radius + 1;
  // "×" is U+00D7, "λ" U+03BB.
  std::string text = "neighbour averaging: " + std::to_string(s.nlpar_iterations) +
                     (s.nlpar_iterations == 1 ? " pass over " : " passes over ") + std::to_string(side) + " \xC3\x97 " +
                     std::to_string(side) + " cells (\xCE\xBB ";
  append_fixed(text, s.nlpar_lambda, 2);
  text += "); noise about ";
  append_fixed(text, summary.noise, 2);
  text += " a pixel, ";
  // left_over and self_share are fractions, so 0.25 prints as 25 %.
  append_fixed(text, 100 * summary.left_over, 0);
  text += " % of it left; an average is ";
  append_fixed(text, 100 * summary.self_share, 0);
  text += " % the pattern itself";
  return text;
}

void log_nlpar_report(Engine& engine, const NlparSummary& summary) {
  try {
    push_log(engine, nlpar_report_text(engine.settings, summary));
  } catch (const std::bad_alloc&) {
    // The report is only a log line; without memory for it the run goes on.
  }
}

ErrorCode reset_best_scores(RefinementStage& stage, uint64_t n) {
  // Checked first: when 8 · n fits in 64 bits, the 2 · n below cannot wrap either.
  const std::optional<uint64_t> bytes = checked_mul(n, uint64_t{8});
  if (!bytes) return ErrorCode::OutOfMemory;
  std::vector<uint32_t> pairs;
  try {
    pairs.resize(2 * n);
  } catch (const std::exception&) {
    return ErrorCode::OutOfMemory;
  }
  const float lowest = -3.4e38f;
  uint32_t bits = 0;
  std::memcpy(&bits, &lowest, 4);
  // The float is stored as its bit pattern because the array holds integers, and the second number
  // of each pair stays 0 from resize. For n = 2 the array is bits, 0, bits, 0.
  for (uint64_t i = 0; i < n; ++i) pairs[2 * i] = bits;
  ensure_buffer(*stage.session, stage.best, *bytes);
  if (n > 0) write_buffer(*stage.session, stage.best.index, pairs.data(), *bytes);
  return ErrorCode::None;
}

ErrorCode reserve_peaks_slot(MatchCore& core) {
  try {
    core.peaks.reserve(core.peaks.size() + 1);
  } catch (const std::exception&) {
    return ErrorCode::OutOfMemory;
  }
  return ErrorCode::None;
}

void append_peaks_slot(MatchCore& core) {
  // Without spare capacity nothing is appended, as growing could throw; match_cells later adds the
  // slots it finds lacking.
  if (core.peaks.size() < core.peaks.capacity()) core.peaks.emplace_back();
}

void release_peaks_slots(GpuSession& session, MatchCore& core) {
  for (BufferSlot& slot : core.peaks) release_buffer_slot(session, slot);
  // The swap also drops the capacity, so reserve_peaks_slot is needed again before the next
  // append.
  std::vector<BufferSlot>().swap(core.peaks);
}

// The next match_cells call sizes these slots again through ensure_buffer.
void release_match_buffers(GpuSession& session, MatchCore& core) {
  for (BufferSlot& slot : core.items) release_buffer_slot(session, slot);
  release_buffer_slot(session, core.records);
}

ErrorCode match_cells(Engine& engine, const uint64_t* cells, uint64_t n, const MatchOptions& options,
                      CellMatch* out, uint64_t items) {
  const uint64_t phases = engine.phases.size();
  if (phases == 0) return ErrorCode::NoPhases;
  const std::optional<uint64_t> expected = checked_mul(phases, n);
  if (!expected || *expected != items) return ErrorCode::BadLength;
  // An empty batch succeeds here before the options are checked or the GPU is used.
  if (n == 0) return ErrorCode::None;
  // The number is cast to IndexMethod below, where a value above 2 would fall through to the
  // dictionary search.
  if (options.method > 2) return ErrorCode::BadSetting;
  if (options.bandwidth < kShMinBandwidth || options.bandwidth > kShMaxBandwidth) return ErrorCode::BadSetting;
  // Every buffer offset below is a 32-bit record index.
  const std::optional<uint64_t> record_bytes = checked_mul(items, uint64_t{32});
  // The limit on items also makes the 32-bit casts of n and p · n further down exact.
  if (!record_bytes || items > UINT32_MAX) return ErrorCode::OutOfMemory;
  // Phases put in place without their slot (inside the library) get one here.
  if (engine.match.peaks.size() < phases) {
    try {
      engine.match.peaks.resize(phases);
    } catch (const std::exception&) {
      return ErrorCode::OutOfMemory;
    }
  }

  const Settings& s = engine.settings;
  const StepVariants v = step_variants(s);
  const uint8_t variant_list[3] = {v.search, v.refine, v.score};
  RefinementStage& stage = engine.refine;
  // Copied on each call, so a changed setting takes effect with the next batch.
  stage.pixel_chunk = s.refine_pixels;
  stage.sums_workgroup = s.wg_refine;
  GpuSession& gpu = engine.gpu;
  MatchCore& core = engine.match;

  const IndexMethod method = static_cast<IndexMethod>(options.method);
  // Stays null for the other two methods; the code that uses it runs only under the same Spherical
  // test.
  ShPlan* plan = nullptr;
  if (method == IndexMethod::Spherical) {
    Result<ShPlan*> plan_result = sh_plan_for(engine, options.bandwidth, v.search);
    if (!plan_result.ok()) return plan_result.error();
    plan = plan_result.value();
  }
  if (ErrorCode e = prepare_masters(engine, variant_list, 3); e != ErrorCode::None) return e;
  const PatternVariant search = static_cast<PatternVariant>(v.search);
  Result<Vec3d> frame = detector_frame(engine, engine.geometry, search);
  if (!frame.ok()) return frame.error();
  // The one detector position at which dictionary patterns are simulated.
  DictionaryBatch dictionary_batch;
  dictionary_batch.search_variant = search;
  for (int i = 0; i < 3; ++i) dictionary_batch.t0[i] = static_cast<float>(frame.value()[i]);
  if (method == IndexMethod::Pca) {
    Result<DetectorModel> model = detector_uniform(engine, search);
    if (!model.ok()) return model.error();
    dictionary_batch.search = model.value();
    // Bases for all phases are readied here, so a failure returns before any pattern of the batch
    // is prepared.
    for (Phase& phase : engine.phases) {
      if (ErrorCode e = pca_basis_for(engine, phase, options.dict_grid, dictionary_batch); e != ErrorCode::None) {
        return e;
      }
    }
  }
  // Gives the median and spread per phase that the z scores at the end divide by and subtract.
  if (ErrorCode e = chance_level(engine); e != ErrorCode::None) return e;
  // The first batch of a run with averaging keeps its averaging state for
  // the report logged once its results are in.
  const bool report_pending = s.nlpar && engine.run.nlpar_report == 1;
  if (ErrorCode e = prepare_batch(engine, cells, n, variant_list, 3, true, report_pending); e != ErrorCode::None) {
    return e;
  }
  // Set only after prepare_batch succeeded; a failed preparation leaves the flag at 1 for the next
  // batch.
  if (report_pending) engine.run.nlpar_report = 2;
  // A batch that fails from here on never receives its averaging state, so
  // the report waits for the next batch that reads it.
  struct ReportRetry {
    IndexRun& run;
    bool armed;
    // Runs on each return below, so the error paths need no handling of the flag themselves.
    ~ReportRetry() {
      if (armed && run.nlpar_report == 2) run.nlpar_report = 1;
    }
  } retry{engine.run, report_pending};

  // Items per variant: refinement, scoring, then search, whose host copy the
  // transform takes below.
  std::vector<SphereItem> host_items;
  try {
    host_items.resize(n);
  } catch (const std::exception&) {
    return ErrorCode::OutOfMemory;
  }
  bool written[2] = {false, false};
  int held = -1;  // the variant whose items the host array holds
  // Search comes last so that its items are the ones left in host_items. With refine 0, score 1,
  // search 0, variant 0 is filled and uploaded, then variant 1, then 0 is filled again but not
  // uploaded. With refine and score both 1, the second pass is skipped.
  for (const uint8_t variant : {v.refine, v.score, v.search}) {
    if (written[variant] && held == variant) continue;
    held = variant;
    for (uint64_t i = 0; i < n; ++i) {
      Result<std::array<float, 3>> t =
          pattern_centre_shift(engine, engine.geometry, cells[i], static_cast<PatternVariant>(variant));
      if (!t.ok()) return t.error();
      // The fourth number is the cell's place in the batch, not its map index; a float holds whole
      // numbers exactly up to 2^24.
      host_items[i] = SphereItem{{t.value()[0], t.value()[1], t.value()[2]}, static_cast<float>(i)};
    }
    if (!written[variant]) {
      written[variant] = true;
      ensure_buffer(gpu, core.items[variant], 16 * n);
      write_buffer(gpu, core.items[variant].index, host_items.data(), 16 * n);
    }
  }

  Result<DetectorModel> models[3] = {detector_uniform(engine, search),
                                     detector_uniform(engine, static_cast<PatternVariant>(v.refine)),
                                     detector_uniform(engine, static_cast<PatternVariant>(v.score))};
  for (const Result<DetectorModel>& m : models) {
    if (!m.ok()) return m.error();
  }
  const DetectorModel& search_model = models[0].value();
  const DetectorModel& refine_model = models[1].value();
  const DetectorModel& score_model = models[2].value();

  // One buffer for the records of all phases, which is what lets a single read-back suffice.
  ensure_buffer(gpu, core.records, *record_bytes);
  RefineParams params;
  // With refinement off the count is 0, yet refine_orientations still runs, because it is what
  // writes the records.
  params.iterations = s.refine ? s.refine_iters : 0;
  // The setting is in degrees and the shader parameter in radians: 2 degrees become about 0.0349.
  params.largest_step = static_cast<float>(s.refine_step * kPi / 180.0);
  params.start_scale = 1.0f;
  params.smallest_scale = 0.02f;
  params.largest_scale = 10000.0f;
  params.nmi_bins = s.nmi_bins;

  const BufferSlot& search_patterns = engine.prep.variants[v.search].prepared;
  if (method == IndexMethod::Spherical) {
    // Denominators of the search window, rebuilt when its geometry moved.
    frame = detector_frame(engine, engine.geometry, search);
    if (!frame.ok()) return frame.error();
    const std::array<float, 3> t0 = {static_cast<float>(frame.value()[0]), static_cast<float>(frame.value()[1]),
                                     static_cast<float>(frame.value()[2])};
    const DenominatorKey key = denominator_key(search_model, t0);
    for (uint64_t p = 0; p < phases; ++p) {
      PhaseHarmonics& entry = plan->phases[p];
      // Each phase has its own table and key in the plan, so only phases whose key differs are
      // computed again.
      if (same_key(entry.denominator_key, key)) continue;
      // The table is computed at this single position and shared by all cells of the batch, though
      // each cell has its own centre shift.
      SphereItem window{{t0[0], t0[1], t0[2]}, 0.0f};
      if (ErrorCode e = so3_denominators(engine.spherical, entry, search_patterns, &window, 1, search_model,
                                         entry.denominators);
          e != ErrorCode::None) {
        // A failed pass may leave the table partly written, so the old key must not go on vouching
        // for it.
        entry.denominator_key = DenominatorKey{};
        return e;
      }
      entry.denominator_key = key;
    }

    // The search in chunks whose spectra fit the budget.
    const DeviceLimits& limits = gpu.limits;
    // MiB to bytes, widened before the shift: 128 becomes 134,217,728. The device's binding and
    // buffer limits can only lower it.
    uint64_t budget = uint64_t{s.tile_mb} << 20;
    budget = std::min({budget, limits.max_storage_buffer_binding_size, limits.max_buffer_size});
    uint64_t chunk = std::min<uint64_t>(kMaxChunkCells, n);
    for (uint64_t p = 0; p < phases; ++p) {
      // With bandwidth 64, p 128 and nc 1 an item takes 64 · 65 · 1 · 8 = 33,280 bytes, so a
      // budget of 128 MiB fits 4,032 items.
      const uint64_t per_item = uint64_t{plan->bandwidth} * (plan->p / 2 + 1) * plan->phases[p].nc * 8;
      // At least 1, so that a budget smaller than one item still lets the chunk loop advance.
      const uint64_t fit = per_item > 0 ? std::max<uint64_t>(budget / per_item, 1) : kMaxChunkCells;
      // The smallest fit over all phases wins, because every phase searches the same chunks.
      chunk = std::min({chunk, fit, kMaxChunkCells});
    }
    for (uint64_t p = 0; p < phases; ++p) ensure_buffer(gpu, core.peaks[p], 32 * n);
    for (uint64_t s0 = 0; s0 < n; s0 += chunk) {
      // The last chunk takes the rest: 10,000 cells in chunks of 4,032 give 4,032, 4,032 and
      // 1,936.
      const uint32_t c = static_cast<uint32_t>(std::min(chunk, n - s0));
      // Transformed once per chunk; the phase loop below then searches the same coefficients.
      if (ErrorCode e = sphere_transform(engine.spherical, search_patterns, host_items.data() + s0, c, search_model,
                                         kSphereFlags, engine.spherical.coefficients, engine.spherical.statistics);
          e != ErrorCode::None) {
        return e;
      }
      for (uint64_t p = 0; p < phases; ++p) {
        PhaseHarmonics& entry = plan->phases[p];
        if (ErrorCode e = so3_peak_search(engine.spherical, entry, c, BindEntry{0, entry.denominators.index, 0, 0}, c);
            e != ErrorCode::None) {
          return e;
        }
        // The stage's peaks slot is shared by all phases and chunks, so each result is copied out,
        // 32 bytes per cell, to the chunk's place in the phase's own slot.
        copy_buffer(gpu, engine.spherical.peaks, 0, core.peaks[p], 32 * s0, 32 * uint64_t{c});
      }
    }
  }

  const uint32_t n32 = static_cast<uint32_t>(n);
  for (uint64_t p = 0; p < phases; ++p) {
    // First record of this phase: with n = 100, phase 2 starts at 200 and its cell 5 is record
    // 205.
    const uint32_t out0 = static_cast<uint32_t>(p * n);
    Phase& phase = engine.phases[p];
    ErrorCode seeded = ErrorCode::None;
    if (method == IndexMethod::Spherical) {
      seeded = seed_from_peaks(stage, gpu, refine_model, core.items[v.refine], core.peaks[p], 0, n32);
    } else {
      DictionaryBatch b = dictionary_batch;
      b.search = search_model;
      b.patterns = &search_patterns;
      b.refinement = refine_model;
      b.items = &core.items[v.refine];
      seeded = method == IndexMethod::Pca ? pca_search(engine, phase, n32, b)
                                          : dictionary_search(engine, phase, options.dict_grid, n32, b);
    }
    if (seeded != ErrorCode::None) return seeded;
    // Starts from the seeds that whichever search ran above left in the stage.
    refine_orientations(stage, phase.masters[v.refine], refine_model, engine.prep.variants[v.refine].prepared, n32,
                        params, core.records, out0);
    if (v.refine != v.score) {
      // Scores of the refined orientations on the full patterns.
      if (ErrorCode e = seed_from_peaks(stage, gpu, score_model, core.items[v.score], core.records, out0, n32);
          e != ErrorCode::None) {
        return e;
      }
      RefineParams evaluate = params;
      // No iterations, so the orientations are only evaluated and not moved again.
      evaluate.iterations = 0;
      refine_orientations(stage, phase.masters[v.score], score_model, engine.prep.variants[v.score].prepared, n32,
                          evaluate, core.records, out0);
    }
  }

  // Must precede the flush to go out with this batch's commands; out has to stay valid until
  // sync_gpu returns.
  schedule_readback(gpu, core.records.index, out, *record_bytes);
  flush_commands(gpu);
  // Reading the next batch overlaps the GPU work just submitted.
  if (engine.run.lookahead_count > 0 && engine.run.lookahead_cells != nullptr) {
    fill_read_ahead(engine, engine.run.lookahead_cells, engine.run.lookahead_count);
  }
  if (ErrorCode e = sync_gpu(gpu); e != ErrorCode::None) return e;
  // The results are in, so the destructor must no longer set the flag back.
  retry.armed = false;
  if (engine.run.nlpar_report == 2) {
    engine.run.nlpar_report = 0;
    log_nlpar_report(engine, nlpar_noise_summary(engine));
  }

  for (uint64_t p = 0; p < phases; ++p) {
    const float median = engine.chance.median[p];
    const float spread = engine.chance.spread[p];
    for (uint64_t i = 0; i < n; ++i) {
      CellMatch& r = out[p * n + i];
      // Distance from chance in units of the spread: nmi 1.08 with median 1.02 and spread 0.02
      // gives 3.
      r.z_score = (r.nmi - median) / spread;
    }
  }
  return ErrorCode::None;
}

}  // namespace pm
