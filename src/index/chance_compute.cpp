// The chance level computed on the GPU: up to 256 sample patterns of the
// region, each scored by NMI against simulations at eight random
// orientations per phase, reduced on the host to a median and a spread.
#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/events.h"
#include "engine/number_format.h"
#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "gpu/submit.h"
#include "index/chance_level.h"
#include "index/decoys.h"
#include "index/match_core.h"
#include "index/refinement.h"
#include "prep/batch.h"
#include "prep/cell_lists.h"
#include "prep/detector_model.h"
#include "prep/master_sphere.h"

namespace pm {
namespace {

// Puts the run's look-ahead request back on every way out.
class LookaheadPause {
 public:
  // While this object lives the run carries no look-ahead request, so the sample is prepared
  // without one. The cell pointer is borrowed, not owned.
  explicit LookaheadPause(IndexRun& run) : run_(run), cells_(run.lookahead_cells), count_(run.lookahead_count) {
    run.lookahead_cells = nullptr;
    run.lookahead_count = 0;
  }
  ~LookaheadPause() {
    run_.lookahead_cells = cells_;
    run_.lookahead_count = count_;
  }
  // A copy would write the saved request back a second time, possibly over a newer one.
  LookaheadPause(const LookaheadPause&) = delete;
  LookaheadPause& operator=(const LookaheadPause&) = delete;

 private:
  IndexRun& run_;
  const uint64_t* cells_;
  uint64_t count_;
};

// Lists both master generations of each phase in engine order, as chance_key hashes them, so a new
// generation changes the key.
Result<uint64_t> current_chance_key(const Engine& engine) {
  std::vector<std::array<uint32_t, 2>> generations;
  try {
    generations.reserve(engine.phases.size());
    for (const Phase& phase : engine.phases) {
      generations.push_back({phase.masters[0].generation, phase.masters[1].generation});
    }
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  return chance_key(engine.settings, engine.geometry, generations);
}

// Turns the accepted z back into an NMI for the log: a median of 0.02 and a spread of 0.005 put z
// 5 at 0.045.
void log_chance(Engine& engine, size_t phase, const ChanceStats& stats, uint64_t n) {
  try {
    std::string text = "chance, phase " + std::to_string(phase) + ": NMI ";
    append_fixed(text, stats.median, 4);
    text += " \xC2\xB1 ";
    append_fixed(text, stats.spread, 4);
    text += " over " + std::to_string(n) + " patterns at random orientations; z ";
    const double z = engine.settings.accept_z;
    append_fixed(text, z, 0);
    text += " is NMI ";
    append_fixed(text, z * double(stats.spread) + double(stats.median), 4);
    push_log(engine, text);
  } catch (const std::bad_alloc&) {
    // The values are stored; only the line is lost.
  }
}

}  // namespace

// Returns early while the stored key still matches. Otherwise it prepares the sample patterns,
// gives each a pose, records eight draws for each phase, reads the scores of all phases back in
// one synchronisation, reduces them on the host and stores the new key.
ErrorCode chance_level(Engine& engine) {
  if (engine.phases.empty()) return ErrorCode::NoPhases;
  const size_t phases = engine.phases.size();
  ChanceLevel& chance = engine.chance;
  {
    Result<uint64_t> key = current_chance_key(engine);
    if (!key.ok()) return key.error();
    // A computed key has its lowest bit set, so a cleared key of 0 cannot match here.
    if (key.value() == chance.key && chance.median.size() == phases && chance.spread.size() == phases) {
      return ErrorCode::None;
    }
  }
  // Cleared before any work, so that a return on error further down leaves old or half-written
  // values marked invalid.
  chance.key = 0;

  Result<std::vector<uint64_t>> region = roi_cells(engine);
  if (!region.ok()) return region.error();
  const std::vector<uint64_t>& list = region.value();
  const uint64_t n = chance_sample_size(list.size());
  if (n == 0) return ErrorCode::OutOfRange;

  const Settings& s = engine.settings;
  // Variant 1 needs both binned patterns and a full-resolution stage: binning 4 with
  // FullResolution::None stays at variant 0.
  const uint8_t variant =
      (s.binning != 1 && s.full_resolution != FullResolution::None) ? uint8_t{1} : uint8_t{0};
  const PatternVariant pv = static_cast<PatternVariant>(variant);
  if (ErrorCode e = prepare_masters(engine, &variant, 1); e != ErrorCode::None) return e;

  LookaheadPause pause(engine.run);
  std::vector<uint64_t> sample;
  std::vector<float> poses;
  std::vector<float> scores;
  try {
    sample.resize(n);
    poses.resize(8 * n);
    scores.resize(kChanceDraws * n * phases);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  chance_sample(list, sample.data());
  if (ErrorCode e = prepare_batch(engine, sample.data(), n, &variant, 1, true, false); e != ErrorCode::None) {
    return e;
  }
  Result<DetectorModel> model = detector_uniform(engine, pv);
  if (!model.ok()) return model.error();
  for (uint64_t k = 0; k < n; ++k) {
    Result<std::array<float, 3>> t = pattern_centre_shift(engine, engine.geometry, sample[k], pv);
    if (!t.ok()) return t.error();
    float* pose = &poses[8 * k];
    pose[0] = t.value()[0];
    pose[1] = t.value()[1];
    pose[2] = t.value()[2];
    // The pattern's position in the prepared sample batch, not its cell number in the scan: slot k
    // holds cell sample[k].
    pose[3] = static_cast<float>(k);
    // The last four floats are an identity quaternion; record_decoys supplies the random
    // orientations for each draw.
    pose[4] = 1;
    pose[5] = pose[6] = pose[7] = 0;
  }

  GpuSession& gpu = engine.gpu;
  RefinementStage& stage = engine.refine;
  upload_records(gpu, stage.poses, poses.data(), n);
  // 256 patterns give 8 × 256 × 4 = 8192 bytes.
  const uint64_t per_phase = kChanceDraws * n * 4;  // bytes of one phase's scores
  ensure_buffer(gpu, chance.scores, per_phase * phases);
  Result<int32_t> nmi = pipeline_for(gpu, "detector/nmi", shader_text(ShaderModuleId::Detector), "nmi");
  if (!nmi.ok()) return nmi.error();
  const BufferSlot& patterns = engine.prep.variants[variant].prepared;
  const uint32_t n32 = static_cast<uint32_t>(n);
  for (size_t p = 0; p < phases; ++p) {
    const MasterVariant& master = engine.phases[p].masters[variant];
    // One draw's poses take 32 bytes per pattern and are overwritten by the next draw. The scores
    // buffer has the same size for another reason: it keeps eight draws of one 4-byte score per
    // pattern.
    ensure_buffer(gpu, stage.decoy_poses, 32 * n);
    ensure_buffer(gpu, stage.decoy_scores, 32 * n);
    // Built anew for each phase, because the side and the value derived from it follow that
    // phase's master.
    DetP detp = detp_from_model(model.value());
    detp.side = master.side;
    detp.n_bins = s.nmi_bins;
    detp.n_chunks = pixel_chunks(model.value().height, model.value().width, stage.pixel_chunk);
    detp.num[0] = static_cast<float>(kSqrtTwoPi / std::max<uint32_t>(master.side, 2));
    for (uint32_t r = 0; r < kChanceDraws; ++r) {
      // The draws share one pose buffer, so each draw's poses must be recorded right before the
      // dispatch that scores them.
      if (ErrorCode e = record_decoys(gpu, detp, stage.poses.index, stage.decoy_poses.index, n32, r);
          e != ErrorCode::None) {
        return e;
      }
      DetP np = detp;
      // One workgroup per pattern, where the decoy kernel takes 64 poses per workgroup.
      const DispatchGrid grid = fold_workgroups(n);
      np.n_items = n32;
      np.grid_x = grid.grid_x;
      // Steps by n per draw, in line with the 8 × n floats of decoy_scores: draw 3 of 256 patterns
      // gets 768.
      np.dict0 = r * n32;
      np.n_exp = r;
      const BindEntry entries[] = {push_uniform(gpu, &np, sizeof np),
                                   {1, master.filtered.index, 0, 0},
                                   {2, stage.decoy_poses.index, 0, 0},
                                   {3, patterns.index, 0, 0},
                                   {11, stage.decoy_scores.index, 0, 0}};
      record_dispatch(gpu, nmi.value(), grid.x, grid.y, entries, 5);
    }
    // The next phase scores into the same decoy_scores buffer, so this phase's values move to
    // their own range first.
    copy_buffer(gpu, stage.decoy_scores, 0, chance.scores, per_phase * p, per_phase);
  }
  // This only schedules the transfer: scores must keep its storage, and must not be read, until
  // sync_gpu has returned.
  schedule_readback(gpu, chance.scores.index, scores.data(), per_phase * phases);
  if (ErrorCode e = sync_gpu(gpu); e != ErrorCode::None) return e;

  // If either resize fails both arrays are emptied, so they cannot be left with different lengths.
  if (chance.median.size() != phases || chance.spread.size() != phases) {
    std::vector<float>().swap(chance.median);
    std::vector<float>().swap(chance.spread);
    try {
      chance.median.resize(phases);
      chance.spread.resize(phases);
    } catch (const std::bad_alloc&) {
      std::vector<float>().swap(chance.median);
      std::vector<float>().swap(chance.spread);
      return ErrorCode::OutOfMemory;
    }
  }
  for (size_t p = 0; p < phases; ++p) {
    // Phase p owns the slice starting at 8 × n × p: with n = 256, phase 1 starts at 2048. The
    // statistics overwrite the slice, which is not read again.
    const ChanceStats stats =
        chance_statistics(std::span<float>(scores.data() + kChanceDraws * n * p, kChanceDraws * n));
    chance.median[p] = stats.median;
    chance.spread[p] = stats.spread;
    log_chance(engine, p, stats, n);
  }
  // The masters may have been rebuilt above: the key holds their new
  // generations, so the next run finds the values valid.
  Result<uint64_t> key = current_chance_key(engine);
  if (!key.ok()) return key.error();
  // Stored last, once each phase has its median and spread.
  chance.key = key.value();
  return ErrorCode::None;
}

}  // namespace pm
