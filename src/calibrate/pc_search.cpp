/*
 * Searches the pattern centre on a grid of candidates that narrows level by level. For each pass
 * the samples are placed at every candidate, matched on the sphere, refined per phase on the GPU
 * and read back as one block of records. The scores then give a peak, by mean or by vote, which
 * becomes the centre of the next pass. A pass whose peak lies on the grid's border is repeated
 * around it before the span shrinks. The engine's geometry, score grid and fit samples change only
 * after the last pass has succeeded.
 */
#include "calibrate/pc_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "calibrate/fit_samples.h"
#include "calibrate/pc_levels.h"
#include "calibrate/pc_vote.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/number_format.h"
#include "gpu/buffers.h"
#include "gpu/submit.h"
#include "index/refinement.h"
#include "index/result_bookkeeping.h"
#include "index/sh_plan.h"
#include "index/so3_stage.h"
#include "index/spherical_stage.h"
#include "phase/orientation.h"
#include "prep/batch.h"
#include "prep/detector_model.h"

namespace pm {

namespace {

constexpr uint64_t kMaxItems = 4096;
constexpr uint64_t kProgressEvaluations = 2048;
constexpr uint32_t kSphereFlags = kSphereCentre | kSphereUnitNorm;

// The search's own GPU buffers, given back whatever the outcome.
struct SearchSlots {
  GpuSession& gpu;
  std::vector<BufferSlot> peaks;  // per phase: N·K peak records of the level
  std::vector<BufferSlot> rden;   // per phase: the batch's window denominators
  BufferSlot records;             // phases·N·K match records of the level
  BufferSlot items;               // the piece's items, for the refinement
  explicit SearchSlots(GpuSession& g) : gpu(g) {}
  ~SearchSlots() {
    for (BufferSlot& s : peaks) release_buffer_slot(gpu, s);
    for (BufferSlot& s : rden) release_buffer_slot(gpu, s);
    release_buffer_slot(gpu, records);
    release_buffer_slot(gpu, items);
  }
};

// Asks for at least 16 bytes, so an empty request still gets a buffer. False means no buffer or
// one that is too small, which the callers report as OutOfMemory.
bool ensure(GpuSession& gpu, BufferSlot& slot, uint64_t bytes) {
  ensure_buffer(gpu, slot, std::max<uint64_t>(bytes, 16));
  return slot.index != 0 && slot.size >= bytes;
}

// Evenly spaced from centre - span to centre + span: centre 0.5, span 0.1 and 5 steps give 0.4,
// 0.45, 0.5, 0.55, 0.6. A single step takes the centre, as the formula would divide by 0.
std::vector<double> make_axis(double centre, double span, uint32_t steps) {
  std::vector<double> axis(steps);
  if (steps == 1) {
    axis[0] = centre;
    return axis;
  }
  for (uint32_t i = 0; i < steps; ++i) axis[i] = (centre - span) + 2 * span * i / (steps - 1);
  return axis;
}

bool all_finite(const std::vector<double>& axis) {
  return std::all_of(axis.begin(), axis.end(), [](double v) { return std::isfinite(v); });
}

int64_t clamp_index(double v, uint32_t n) {
  const double r = std::round(v);
  // Written as a negation so that NaN also ends at index 0 and never reaches the integer cast.
  if (!(r > 0)) return 0;
  if (r > n - 1.0) return n - 1;
  return static_cast<int64_t>(r);
}

}  // namespace

// The phase with the largest tables sets both limits. With a 64 MiB budget, bandwidth 64, p = 128
// and 64 columns, a spectrum takes 64·65·64·8 = 2129920 bytes, so 31 items fit; the window table
// happens to be the same size. For 9 samples, 31 / 9 leaves 3 candidates per batch.
PcBatchPlan pc_batch_plan(uint64_t budget, uint32_t bandwidth, uint32_t p, std::span<const uint32_t> nc, uint64_t n) {
  PcBatchPlan plan;
  plan.items = kMaxItems;
  uint64_t per_window_fit = std::numeric_limits<uint64_t>::max();
  const uint64_t nb = p / 2 + 1;
  for (uint32_t c : nc) {
    const uint64_t spectrum = uint64_t{bandwidth} * nb * c * 8;
    const uint64_t fit = spectrum == 0 ? 1 : std::clamp<uint64_t>(budget / spectrum, 1, kMaxItems);
    plan.items = std::min(plan.items, fit);
    const uint64_t window = nb * c * p * 4;
    per_window_fit = std::min(per_window_fit, window == 0 ? per_window_fit : budget / window);
  }
  const uint64_t by_items = n == 0 ? plan.items : plan.items / n;
  // With more samples than items the quotient is 0. The batch then holds one candidate, and the
  // search cuts its samples into pieces.
  plan.candidates = std::max<uint64_t>(1, std::min(by_items, per_window_fit));
  return plan;
}

ErrorCode pc_search_size_check(uint64_t n, uint64_t k, uint64_t phases, uint64_t max_binding) {
  // Dividing the limit avoids a product N·K that could overflow. Past this test N·K is at most the
  // limit, so the next line can multiply it.
  if (n != 0 && k > kMaxSearchEvaluations / n) return ErrorCode::SearchTooLarge;
  // A match record takes 32 bytes: a binding of 128 MiB holds 4194304 of them, and with two phases
  // that leaves 2097152 evaluations per level.
  if (n * k * std::max<uint64_t>(phases, 1) > max_binding / 32) return ErrorCode::SearchTooLarge;
  return ErrorCode::None;
}

Result<PmPcFitResult> search_pattern_centre(Engine& engine) {
  const Settings& s = engine.settings;
  const Geometry start = engine.geometry;
  // A non-finite span, shrink or start would make every candidate NaN; such
  // a search is refused before it changes anything.
  if (!std::isfinite(s.pc_span) || !std::isfinite(s.pc_span_z) || !std::isfinite(s.pc_shrink) ||
      !std::isfinite(start.pc_x) || !std::isfinite(start.pc_y) || !std::isfinite(start.pc_z)) {
    return ErrorCode::BadSetting;
  }
  // From here on the previous search's level records are gone, even if this one fails later.
  // Clearing the cancel flag keeps an old request from stopping the new search.
  free_pc_levels(engine.pc_levels);
  engine.cancel.store(false);
  GpuSession& gpu = engine.gpu;

  const uint8_t v = (s.binning != 1 && s.full_resolution == FullResolution::All) ? 1 : 0;
  const PatternVariant variant = static_cast<PatternVariant>(v);
  // Number of detector pixels per pattern pixel along an axis. A 480-row detector at binning 4
  // gives H = 120, while the full variant keeps f at 1.
  const double f = v == 0 ? s.binning : 1.0;
  Result<ShPlan*> plan_result = sh_plan_for(engine, s.fit_bandwidth, v);
  if (!plan_result.ok()) return plan_result.error();
  ShPlan& plan = *plan_result.value();
  Result<ScanHeader> header_result = scan_header(engine);
  if (!header_result.ok()) return header_result.error();
  const ScanHeader header = header_result.value();
  const double H = header.height / f, W = header.width / f;
  Result<DetectorModel> model_result = detector_uniform(engine, variant);
  if (!model_result.ok()) return model_result.error();
  const DetectorModel model = model_result.value();


  Result<std::vector<uint64_t>> cells_result = fit_grid_cells(engine, s.fit_grid);
  if (!cells_result.ok()) return cells_result.error();
  std::vector<uint64_t> cells = cells_result.take();
  const uint64_t N = cells.size();
  if (N == 0) return ErrorCode::OutOfRange;
  const uint32_t n = s.pc_steps, nz = s.pc_steps_z;
  const uint64_t K = uint64_t{n} * n * nz;
  const uint64_t phases = engine.phases.size();
  PM_TRY(pc_search_size_check(N, K, phases, gpu.limits.max_storage_buffer_binding_size));

  // The samples are prepared once, in the order of cells. Items later name a pattern by its
  // position i in this batch, not by its scan cell.
  PM_TRY(prepare_batch(engine, cells.data(), static_cast<size_t>(N), &v, 1, true, false));
  const BufferSlot& prepared = engine.prep.variants[v].prepared;

  std::vector<uint32_t> columns;
  uint64_t budget = uint64_t{s.tile_mb} << 20;
  // tile_mb is in MiB. The device limits cap it because the tables must fit in one buffer and one
  // binding.
  budget = std::min({budget, gpu.limits.max_storage_buffer_binding_size, gpu.limits.max_buffer_size});
  try {
    for (const PhaseHarmonics& entry : plan.phases) columns.push_back(entry.nc);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  const PcBatchPlan batch = pc_batch_plan(budget, plan.bandwidth, plan.p, columns, N);
  const uint64_t q = batch.candidates;

  // Working memory.
  SearchSlots slots(gpu);
  std::vector<CellMatch> records;
  std::vector<std::array<double, 3>> shifts;
  std::vector<SphereItem> windows, items;
  std::vector<float> sample_scores, means;
  std::vector<uint32_t> sample_phase;
  try {
    // One record per phase, candidate and sample, at (p·K + j)·N + i. The GPU buffer, the readback
    // and the loops below all rely on this order.
    records.resize(static_cast<size_t>(phases * K * N));
    shifts.resize(static_cast<size_t>(N));
    windows.resize(static_cast<size_t>(std::min(q, K)));
    items.resize(static_cast<size_t>(std::min(q, K) * N));
    sample_scores.resize(static_cast<size_t>(N * K));
    sample_phase.resize(static_cast<size_t>(N * K));
    means.resize(static_cast<size_t>(K));
    slots.peaks.resize(static_cast<size_t>(phases));
    slots.rden.resize(static_cast<size_t>(phases));
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  } catch (const std::length_error&) {
    return ErrorCode::OutOfMemory;
  }
  for (BufferSlot& slot : slots.peaks)
    if (!ensure(gpu, slot, N * K * 32)) return ErrorCode::OutOfMemory;
  if (!ensure(gpu, slots.records, phases * N * K * 32)) return ErrorCode::OutOfMemory;

  // The beam's offset of each sample from the map centre, as the matching
  // core places its items: the geometry's steps and pixel size.
  const double pixel = start.pixel_size_um;
  for (uint64_t i = 0; i < N; ++i) {
    shifts[i] = {0, 0, 0};
    // Without a pixel size or columns there is nothing to divide by, and the shifts stay 0.
    if (pixel > 0 && header.cols != 0) {
      const double r = static_cast<double>(cells[i] / header.cols);
      const double u = static_cast<double>(cells[i] % header.cols);
      // Steps from the map centre, converted to pattern pixels: row 60 of 101 lies 10 steps off,
      // and with a 0.5 µm step, 50 µm pixels and f = 2 that is 10·0.5 / (2·50) = 0.05.
      shifts[i][0] = (r - (header.rows - 1.0) * 0.5) * s.scan_y_sign * start.step_y_um / (f * pixel);
      shifts[i][1] = (u - (header.cols - 1.0) * 0.5) * s.scan_x_sign * start.step_x_um / (f * pixel);
    }
  }

  RefinementStage& stage = engine.refine;
  stage.pixel_chunk = s.refine_pixels;
  stage.sums_workgroup = s.wg_refine;
  // Every sample is scored at every candidate as the matching core scores a
  // cell: refined from its spherical peak, then the NCC of the refined
  // orientation. The peak's own score is the correlation at the nearest node
  // of the Euler grid (2π/p apart), which swings by more than the pattern
  // centre changes it as a candidate moves the orientation between nodes.
  const RefineParams scoring = refine_params_from(s);

  const Mat3d R = detector_rotation(start);
  double cx = start.pc_x, cy = start.pc_y, cz = start.pc_z;
  double span = s.pc_span, span_z = s.pc_span_z;
  uint32_t L = 0, repeats = 0;
  uint64_t evaluated = 0;
  double S0 = 0, S = 0;
  bool at_border = false;
  const GridDims dims{n, n, nz};
  std::vector<double> xs, ys, zs;

  // L advances only when a pass is accepted, so one level may run several passes.
  while (L < s.pc_levels) {
    try {
      xs = make_axis(cx, span, n);
      ys = make_axis(cy, span, n);
      zs = make_axis(cz, span_z, nz);
    } catch (const std::bad_alloc&) {
      return ErrorCode::OutOfMemory;
    }
    // Finite settings can still overflow while the axis is built, so the candidates themselves are
    // checked too.
    if (!all_finite(xs) || !all_finite(ys) || !all_finite(zs)) return ErrorCode::BadSetting;

    uint64_t counter = 0;
    for (uint64_t c0 = 0; c0 < K; c0 += q) {
      // Cancelling takes effect between batches. The geometry is untouched at that point, while
      // the records of finished passes stay in the engine.
      if (engine.cancel.load()) return ErrorCode::Cancelled;
      const uint64_t m = std::min(q, K - c0);
      for (uint64_t j = c0; j < c0 + m; ++j) {
        // Undoes the flat index (iz·n + iy)·n + ix: for n = 5, j = 37 gives ix 2, iy 2, iz 1.
        const double x = xs[j % n], y = ys[(j / n) % n], z = zs[j / (uint64_t{n} * n)];
        // In pattern pixels, from the pattern centre to the centre of the first pixel, in the
        // order row, column, distance. Both y and z scale with the height, only x with the width.
        const double d[3] = {0.5 - y * H, 0.5 - x * W, z * H};
        double t[3];
        for (int r = 0; r < 3; ++r) t[r] = R[r][0] * d[0] + R[r][1] * d[1] + R[r][2] * d[2];
        // A window leaves out the beam shift, so one set of denominators serves all samples of its
        // candidate. The items below carry the shift.
        windows[j - c0] = SphereItem{{static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2])},
                                     0.0f};
        for (uint64_t i = 0; i < N; ++i) {
          SphereItem& it = items[(j - c0) * N + i];
          it.t[0] = static_cast<float>(t[0] - shifts[i][0]);
          it.t[1] = static_cast<float>(t[1] - shifts[i][1]);
          it.t[2] = static_cast<float>(t[2] - shifts[i][2]);
          it.pattern = static_cast<float>(i);
        }
      }
      // Each phase's denominators of these windows, in the search's own
      // slots: the entries' tables belong to the matching core.
      for (uint64_t p = 0; p < phases; ++p) {
        PM_TRY(so3_denominators(engine.spherical, plan.phases[p], prepared, windows.data(),
                                static_cast<uint32_t>(m), model, slots.rden[p]));
      }
      const uint64_t total = m * N;
      // If one transform can take all samples, the batch plan keeps the whole batch within
      // batch.items and it goes in one piece. Otherwise q is 1, and the single candidate's samples
      // are split.
      const bool whole = batch.items >= N;
      const uint64_t piece = whole ? total : batch.items;
      for (uint64_t i0 = 0; i0 < total; i0 += piece) {
        const uint32_t k = static_cast<uint32_t>(std::min(piece, total - i0));
        PM_TRY(sphere_transform(engine.spherical, prepared, items.data() + i0, k, model, kSphereFlags,
                                engine.spherical.coefficients, engine.spherical.statistics));
        const uint64_t first = c0 * N + i0;
        for (uint64_t p = 0; p < phases; ++p) {
          // The last argument is the number of consecutive items that share a window: N in a whole
          // batch, or k when the piece belongs to one candidate.
          PM_TRY(so3_peak_search(engine.spherical, plan.phases[p], k, BindEntry{0, slots.rden[p].index, 0, 0},
                                 whole ? static_cast<uint32_t>(N) : k));
          // Every phase's peaks come from the same engine buffer, so they are copied out before
          // the next phase is searched, to the place these items have in the level.
          copy_buffer(gpu, engine.spherical.peaks, 0, slots.peaks[p], 32 * first, 32 * uint64_t{k});
        }
        if (!ensure(gpu, slots.items, uint64_t{k} * 16)) return ErrorCode::OutOfMemory;
        write_buffer(gpu, slots.items.index, items.data() + i0, uint64_t{k} * 16);
        for (uint64_t p = 0; p < phases; ++p) {
          // Each phase starts from its own peaks of these items.
          PM_TRY(seed_from_peaks(stage, gpu, model, slots.items, slots.peaks[p], static_cast<uint32_t>(first), k));
          // The offset follows the record order: for K = 125, N = 9, phase 1, candidate 3 and item
          // 0 it is (125 + 3)·9 = 1152.
          refine_orientations(stage, engine.phases[p].masters[v], model, prepared, k, scoring, slots.records,
                              static_cast<uint32_t>((p * K + c0) * N + i0));
        }
        counter += k;
      }
      // Reports after at least 2048 items, but not after the last batch, which the readback's own
      // sync follows. A repeated pass counts under the same L, so the reported progress can step
      // back.
      if (counter >= kProgressEvaluations && c0 + m < K) {
        PM_TRY(sync_gpu(gpu));
        const uint64_t done = c0 + m + uint64_t{std::min(L, s.pc_levels - 1)} * K;
        push_progress(engine, "fit_pc", static_cast<uint32_t>(done), static_cast<uint32_t>(uint64_t{s.pc_levels} * K));
        counter = 0;
      }
    }
    // The records may be read only after the sync, which completes the scheduled copy.
    schedule_readback(gpu, slots.records.index, records.data(), phases * N * K * 32);
    PM_TRY(sync_gpu(gpu));

    // Cells whose candidate detector distance is below the floor score 0,
    // as does any score that is not finite.
    for (uint64_t j = 0; j < K; ++j) {
      const double z = zs[j / (uint64_t{n} * n)];
      // The negated comparison also counts a NaN distance as too low.
      const bool low = !(z >= s.pc_z_min);
      for (uint64_t p = 0; p < phases; ++p) {
        for (uint64_t i = 0; i < N; ++i) {
          float& score = records[(p * K + j) * N + i].ncc;
          // Done before phases are compared and means summed, as a single NaN would spoil a
          // candidate's mean.
          if (low || !std::isfinite(score)) score = 0.0f;
        }
      }
    }
    for (uint64_t j = 0; j < K; ++j) {
      double sum = 0;
      for (uint64_t i = 0; i < N; ++i) {
        // The stride K·N steps from one phase to the next for the same candidate and sample.
        const uint32_t p = best_phase(s, records.data(), phases, K * N, j * N + i);
        const float score = records[(p * K + j) * N + i].ncc;
        // The records run by candidate, these arrays by sample, so that each sample's scores over
        // the grid lie in one row for the best-cell scan and the vote.
        sample_phase[i * K + j] = p;
        sample_scores[i * K + j] = score;
        sum += score;
      }
      means[j] = static_cast<float>(sum / static_cast<double>(N));
    }
    // The strict comparison below keeps the first of several equal means.
    uint64_t mean_peak = 0;
    for (uint64_t j = 1; j < K; ++j)
      if (means[j] > means[mean_peak]) mean_peak = j;

    PcLevel* level = nullptr;
    try {
      engine.pc_levels.emplace_back();
      level = &engine.pc_levels.back();
      level->x_axis = xs;
      level->y_axis = ys;
      level->z_axis = zs;
      level->means = means;
      level->scores = sample_scores;
      level->best_cell.resize(static_cast<size_t>(N));
      level->best_score.resize(static_cast<size_t>(N));
      if (s.pc_vote == PcVote::Ballots) level->density.resize(static_cast<size_t>(K));
    } catch (const std::bad_alloc&) {
      // level is null if the record could not even be appended. Otherwise the half-filled record
      // is removed, so that no level is left with arrays missing.
      if (level != nullptr) {
        free_pc_level(*level);
        engine.pc_levels.pop_back();
      }
      return ErrorCode::OutOfMemory;
    }
    for (uint64_t i = 0; i < N; ++i) {
      // The scores are finite by now, so the first candidate beats this start value, and ties keep
      // the lowest index.
      float best = -std::numeric_limits<float>::infinity();
      uint32_t cell = 0;
      for (uint64_t j = 0; j < K; ++j) {
        if (sample_scores[i * K + j] > best) {
          best = sample_scores[i * K + j];
          cell = static_cast<uint32_t>(j);
        }
      }
      level->best_cell[i] = cell;
      level->best_score[i] = sample_scores[i * K + cell];
    }

    GridPoint frac;
    int64_t ix, iy, iz;
    if (s.pc_vote == PcVote::Mean) {
      ix = static_cast<int64_t>(mean_peak % n);
      iy = static_cast<int64_t>((mean_peak / n) % n);
      iz = static_cast<int64_t>(mean_peak / (uint64_t{n} * n));
      frac = {static_cast<double>(ix), static_cast<double>(iy), static_cast<double>(iz)};
      // Only the last level refines its peak between the candidates.
      if (L + 1 == s.pc_levels) frac = grid_peak(means, dims);
    } else {
      // An axis with one candidate has no second entry to measure from, so its spacing is 0.
      const std::array<double, 3> spacing{n > 1 ? xs[1] - xs[0] : 0.0, n > 1 ? ys[1] - ys[0] : 0.0,
                                          nz > 1 ? zs[1] - zs[0] : 0.0};
      uint32_t counts[2] = {0, 0};
      Result<GridPoint> voted = vote_pattern_centre(s, level->scores, N, dims, spacing, level->density, counts);
      if (!voted.ok()) return voted.error();
      frac = voted.value();
      level->ballots = counts[0];
      level->inliers = counts[1];
      // The vote may land between candidates. The nearest one, kept inside the grid, serves for
      // the score and the border test, while the fraction still sets the new centre.
      ix = clamp_index(frac[0], n);
      iy = clamp_index(frac[1], n);
      iz = clamp_index(frac[2], nz);
    }
    const uint64_t peak_cell = (static_cast<uint64_t>(iz) * n + static_cast<uint64_t>(iy)) * n +
                               static_cast<uint64_t>(ix);
    level->peak[0] = frac[0];
    level->peak[1] = frac[1];
    level->peak[2] = frac[2];
    level->peak_cell = static_cast<int32_t>(peak_cell);

    // Taken once, in the very first pass, from the middle candidate. With 5 steps that is index 2,
    // the starting centre itself.
    if (L == 0 && repeats == 0) S0 = means[(uint64_t{nz / 2} * n + n / 2) * n + n / 2];
    // Turns the fractional cell into a coordinate: first value 0.4, spacing 0.05 and fraction 2.4
    // give 0.52.
    cx = n > 1 ? xs[0] + frac[0] * (xs[1] - xs[0]) : xs[0];
    cy = n > 1 ? ys[0] + frac[1] * (ys[1] - ys[0]) : ys[0];
    cz = nz > 1 ? zs[0] + frac[2] * (zs[1] - zs[0]) : zs[0];
    // The mean score of the grid candidate, not of a centre refined between candidates, which is
    // not evaluated again.
    S = means[peak_cell];
    // Axes with a single candidate are left out, since their only index would count as border in
    // every pass.
    at_border = (n > 1 && (ix == 0 || iy == 0 || ix == n - 1 || iy == n - 1)) || (nz > 1 && (iz == 0 || iz == nz - 1));
    push_event(engine.events, "pc", [&](JsonObjectWriter& w) {
      w.field("level", L);
      const double pc[3] = {cx, cy, cz};
      w.field("pc", std::span<const double>(pc, 3));
      w.field("score", S);
      const double spans[3] = {span, span, span_z};
      w.field("span", std::span<const double>(spans, 3));
      w.field_bool("at_border", at_border);
    });
    evaluated += K;
    // Repeats the level with the same span around the new centre, as the maximum may lie outside
    // the grid. repeats runs from 0 to 3 here, so after four recentred passes the fifth is
    // accepted even at the border.
    if (at_border && repeats <= 3) {
      level->recentred = 1;
      ++repeats;
    } else {
      ++L;
      repeats = 0;
      if (L < s.pc_levels) {
        span *= s.pc_shrink;
        span_z *= s.pc_shrink;
      }
    }
  }

  PmPcFitResult result{};
  result.pc_x_before = start.pc_x;
  result.pc_y_before = start.pc_y;
  result.pc_z_before = start.pc_z;
  result.pc_x = cx;
  result.pc_y = cy;
  result.pc_z = cz;
  result.score = S;
  result.start_score = S0;
  result.samples = static_cast<uint32_t>(N);
  result.evaluated = static_cast<uint32_t>(evaluated);
  result.levels = s.pc_levels;
  result.at_border = at_border ? 1 : 0;
  // Happens when the level count is 0. The result then reports the starting centre, with both
  // scores 0.
  if (engine.pc_levels.empty()) return result;  // no level ran: nothing moves

  // Everything the finish installs is made first, so that running out of
  // memory here leaves the geometry, the score grid and the samples as they were.
  const PcLevel& last = engine.pc_levels.back();
  // sample_phase and records are overwritten by each pass, so they still match the last level
  // record and its peak cell.
  const uint64_t jp = static_cast<uint64_t>(last.peak_cell);
  PcScoreGrid grid;
  FitSamples samples;
  try {
    grid.x_axis = last.x_axis;
    grid.y_axis = last.y_axis;
    grid.z_axis = last.z_axis;
    grid.means = last.means;
    samples.phases.resize(static_cast<size_t>(N));
    samples.orientations.resize(static_cast<size_t>(4 * N));
    samples.ncc.resize(static_cast<size_t>(N));
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  for (uint64_t i = 0; i < N; ++i) {
    const uint32_t p = sample_phase[i * K + jp];
    const CellMatch& match = records[(p * K + jp) * N + i];
    // Symmetrically equivalent orientations are brought to one representative, using the rotation
    // group of the phase this sample was assigned.
    const Quat reduced =
        reduce_to_fundamental_zone(Quat{match.w, match.x, match.y, match.z}, rotation_group_for(engine, p));
    samples.phases[i] = p;
    samples.orientations[4 * i] = static_cast<float>(reduced.w);
    samples.orientations[4 * i + 1] = static_cast<float>(reduced.x);
    samples.orientations[4 * i + 2] = static_cast<float>(reduced.y);
    samples.orientations[4 * i + 3] = static_cast<float>(reduced.z);
    samples.ncc[i] = match.ncc;
  }
  samples.cells = std::move(cells);
  // Only assignments and swaps follow, none of which allocates, so the three results change
  // together. The old grid and samples move into the locals and are freed on return.
  engine.geometry.pc_x = cx;
  engine.geometry.pc_y = cy;
  engine.geometry.pc_z = cz;
  std::swap(engine.pc_scores, grid);
  std::swap(engine.fit_samples, samples);

  // The result is already installed, so running out of memory here costs the log line but does not
  // fail the search.
  try {
    std::string text = "pattern centre ";
    append_fixed(text, cx, 5);
    text += ' ';
    append_fixed(text, cy, 5);
    text += ' ';
    append_fixed(text, cz, 5);
    text += "  mean NCC ";
    append_fixed(text, S, 4);
    text += " (was ";
    append_fixed(text, S0, 4);
    text += ')';
    if (text.size() > 768) text.resize(768);
    push_log(engine, text);
  } catch (const std::bad_alloc&) {
  }
  return result;
}

}  // namespace pm
