/*
 * Replaces patterns by weighted averages over their map neighbourhood, repeated for the set number
 * of iterations on the GPU. nlpar_average_batch validates the batch and splits it into sub-batches
 * whose neighbourhoods fit the device. For each of these it fetches the listed patterns, loads
 * them into store A for each marked variant and records the passes, which write into the variant's
 * `prepared` buffer. The engine holds a single neighbourhood, so it must describe the current
 * sub-batch before anything is fetched or recorded for it. With `view` set, readbacks into the
 * state are scheduled, and nlpar_noise_summary has figures to work on once a sync has completed
 * them.
 */
#include "prep/nlpar.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <new>
#include <string_view>
#include <utility>

#include "engine/engine.h"
#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "gpu/submit.h"
#include "prep/binning.h"
#include "prep/pattern_cache.h"
#include "scan/checked_size.h"
#include "scan/scan_source.h"

namespace pm {
namespace {

struct Window {
  uint32_t radius = 0;
  uint32_t iterations = 0;
  uint32_t reach = 0;
  uint32_t slots = 0;       // k = (2R + 1)²
  uint32_t wide_slots = 0;  // F = (2 reach + 1)²
};

Window window_of(const Settings& settings) {
  Window w;
  w.radius = settings.nlpar_radius;
  w.iterations = settings.nlpar_iterations;
  // A pass draws on cells up to `radius` away, and these drew on theirs in the pass before, so the
  // distances add up. Radius 2 with 3 iterations gives reach 6, 25 slots and 169 wide slots.
  w.reach = w.radius * w.iterations;
  w.slots = (2 * w.radius + 1) * (2 * w.radius + 1);
  w.wide_slots = (2 * w.reach + 1) * (2 * w.reach + 1);
  return w;
}

int32_t nlpar_pipeline(GpuSession& session, std::string_view entry) {
  const std::string label = pipeline_label("nlpar", entry);
  Result<int32_t> pipeline = pipeline_for(session, label, shader_text(ShaderModuleId::Nlpar), entry);
  return pipeline.ok() ? pipeline.value() : -1;
}

// One folded dispatch of an nlpar entry point with its own NlP.
void dispatch(GpuSession& session, std::string_view entry, NlP p, uint64_t workgroups,
              std::initializer_list<BindEntry> buffers) {
  if (workgroups == 0) return;
  const DispatchGrid grid = fold_workgroups(workgroups);
  p.grid_x = grid.grid_x;
  BindEntry entries[kMaxBindEntries];
  entries[0] = push_uniform(session, &p, sizeof p);
  size_t count = 1;
  // Entry 0 is the uniform block; the caller's bindings follow in the order given.
  for (const BindEntry& entry_binding : buffers) entries[count++] = entry_binding;
  record_dispatch(session, nlpar_pipeline(session, entry), grid.x, grid.y, entries, count);
}

// The byte range is what the current list needs, whatever the size of the slot's buffer.
BindEntry bind(uint32_t binding, const BufferSlot& slot, uint64_t bytes) {
  return BindEntry{binding, slot.index, 0, bytes};
}

// Division rounded up: 65 items in groups of 64 take 2 groups.
uint64_t groups(uint64_t count, uint64_t size) { return (count + size - 1) / size; }

// Sub-batch (first cell, cell count) of the batch.
struct SubBatch {
  uint64_t first = 0;
  uint64_t count = 0;
};

// Lists the batch cells first, then the cells around them ring by ring, one ring beyond the reach.
// prefix[d] is the number of listed cells within d steps of the batch, diagonals counting as one
// step, so a pass can cover just the cells it needs by processing a prefix of the list. One inner
// cell with reach 1 gives the prefixes 1, 9, 25. The table then holds, for each listed cell, the
// list index of every window position.
ErrorCode build_neighbourhood(NlparNeighbourhood& hood, const uint64_t* cells, uint64_t n, uint32_t rows,
                              uint32_t cols, const Window& w) {
  hood.list.clear();
  hood.index.clear();
  hood.prefix.clear();
  hood.table.clear();
  hood.radius = w.radius;
  hood.iterations = w.iterations;
  const uint64_t cell_count = uint64_t{rows} * cols;
  // All cells are checked before the list is filled, since rows and columns are later derived from
  // them by division.
  for (uint64_t i = 0; i < n; ++i) {
    if (cells[i] >= cell_count) return ErrorCode::OutOfRange;
  }
  // List indices are 32-bit words with kNlparNone reserved.
  auto fits = [&]() { return hood.list.size() < kNlparNone; };
  for (uint64_t i = 0; i < n; ++i) {
    if (!fits()) return ErrorCode::OutOfMemory;
    // emplace keeps the first index of a repeated cell, while the list still receives the repeat.
    // List position i therefore remains batch position i, which the output order relies on.
    hood.index.emplace(cells[i], static_cast<uint32_t>(hood.list.size()));
    hood.list.push_back(cells[i]);
  }
  hood.prefix.push_back(static_cast<uint32_t>(hood.list.size()));
  size_t round_start = 0;
  // The loop includes w.reach, so the prefix array ends at index reach + 1, the entry the first
  // distance pass uses.
  for (uint32_t round = 0; round <= w.reach; ++round) {
    const size_t round_end = hood.list.size();
    // Only the ring added last is expanded, as the neighbours of older cells are already listed.
    for (size_t i = round_start; i < round_end; ++i) {
      const int64_t row = static_cast<int64_t>(hood.list[i] / cols);
      const int64_t col = static_cast<int64_t>(hood.list[i] % cols);
      for (int64_t dy = -1; dy <= 1; ++dy) {
        for (int64_t dx = -1; dx <= 1; ++dx) {
          const int64_t r = row + dy, c = col + dx;
          if (r < 0 || c < 0 || r >= rows || c >= cols) continue;
          const uint64_t cell = static_cast<uint64_t>(r) * cols + static_cast<uint64_t>(c);
          // This skips the cell itself as well as neighbours reached from another cell.
          if (hood.index.count(cell) != 0) continue;
          if (!fits()) return ErrorCode::OutOfMemory;
          hood.index.emplace(cell, static_cast<uint32_t>(hood.list.size()));
          hood.list.push_back(cell);
        }
      }
    }
    round_start = round_end;
    hood.prefix.push_back(static_cast<uint32_t>(hood.list.size()));
  }
  const auto entries = checked_mul(hood.list.size(), w.wide_slots);
  if (!entries) return ErrorCode::OutOfMemory;
  // Positions off the map or outside the list keep kNlparNone.
  hood.table.assign(*entries, kNlparNone);
  const int64_t reach = w.reach;
  const int64_t wide_side = 2 * reach + 1;
  for (size_t i = 0; i < hood.list.size(); ++i) {
    const int64_t row = static_cast<int64_t>(hood.list[i] / cols);
    const int64_t col = static_cast<int64_t>(hood.list[i] % cols);
    uint32_t* out = hood.table.data() + i * w.wide_slots;
    for (int64_t dy = -reach; dy <= reach; ++dy) {
      const int64_t r = row + dy;
      if (r < 0 || r >= rows) continue;
      for (int64_t dx = -reach; dx <= reach; ++dx) {
        const int64_t c = col + dx;
        if (c < 0 || c >= cols) continue;
        auto found = hood.index.find(static_cast<uint64_t>(r) * cols + static_cast<uint64_t>(c));
        // The window is stored row by row, so the cell's own slot is the middle one, F / 2: with
        // reach 1 that is 1 × 3 + 1 = 4 of 9.
        if (found != hood.index.end()) out[(dy + reach) * wide_side + dx + reach] = found->second;
      }
    }
  }
  return ErrorCode::None;
}

// Records the passes of one variant over the list now in store A; the
// sub-batch's averages land in `prepared` at patterns first … first + m − 1.
// Returns the shares buffer that holds the final shares.
const BufferSlot& record_passes(Engine& engine, const Window& w, uint32_t px, uint32_t first,
                                const BufferSlot& prepared, uint64_t prepared_bytes) {
  GpuSession& session = engine.gpu;
  NlparStage& stage = engine.nlpar.stage;
  const NlparNeighbourhood& hood = engine.nlpar.neighbourhood;
  const std::vector<uint32_t>& P = hood.prefix;
  const uint64_t L = hood.list.size();
  const uint64_t pattern_bytes = L * px * 4;
  const uint64_t table_bytes = L * w.wide_slots * 4;
  const uint64_t slot_bytes = L * w.slots * 4;

  NlP base;
  base.px = px;
  base.radius = w.radius;
  base.reach = w.reach;
  const double lambda = engine.settings.nlpar_lambda;
  // Kept finite: an infinite factor would make 0 × ∞ a NaN weight where a
  // distance only just passes its expectation.
  base.num[0] = static_cast<float>(std::min(1 / (lambda * lambda), static_cast<double>(FLT_MAX)));
  base.num[1] = static_cast<float>(std::sqrt(px / 2.0));

  const BufferSlot* current = &stage.store_a;
  const BufferSlot* next = &stage.store_b;
  const BufferSlot* share_in = &stage.shares_a;
  const BufferSlot* share_out = &stage.shares_b;
  for (uint32_t p = 0; p < w.iterations; ++p) {
    const bool last = p + 1 == w.iterations;
    NlP np = base;
    // After p passes a cell's shares can extend p × radius cells from it: nothing beyond itself at
    // first, then one radius more per pass.
    np.spread = w.radius * p;
    // For radius 2 and 3 iterations, distances cover P[7], P[4] and P[2] cells while averages
    // cover P[4], P[2] and P[0], the last being the sub-batch itself. The first pass goes one ring
    // further than the reach because sigma is computed from its distances for P[6] cells.
    const uint32_t pairs_cells = p == 0 ? P[w.reach + 1] : P[(w.iterations - p) * w.radius];
    const uint32_t n_p = P[(w.iterations - 1 - p) * w.radius];

    np.n = pairs_cells;
    // Half the slots are dispatched per cell, 12 of 25 for radius 2: a pair has one distance for
    // both of its cells, and the middle slot is the cell itself.
    dispatch(session, "distance", np, uint64_t{w.slots / 2} * pairs_cells,
             {bind(1, *current, pattern_bytes), bind(3, stage.table, table_bytes), bind(4, stage.d2, slot_bytes)});
    // The noise estimate comes from the unaveraged patterns and is reused by later passes. It must
    // be recorded before the weights that read it.
    if (p == 0) {
      np.n = P[w.reach];
      dispatch(session, "sigma", np, groups(np.n, 64),
               {bind(3, stage.table, table_bytes), bind(5, stage.d2, slot_bytes), bind(6, stage.sigma2, L * 4)});
    }
    np.n = n_p;
    // The distance buffer is bound at 4 where it is written and at 5 where it is read; sigma,
    // weights and shares likewise have separate numbers for the two uses.
    dispatch(session, "weights", np, groups(n_p, 64),
             {bind(3, stage.table, table_bytes), bind(5, stage.d2, slot_bytes), bind(7, stage.sigma2, L * 4),
              bind(8, stage.weights, slot_bytes), bind(10, *share_in, table_bytes)});
    NlP avg = np;
    // The last pass writes into the shared output at the sub-batch's own offset; earlier ones
    // write from the start of the other store. With one iteration store B is therefore not used.
    avg.out0 = last ? first : 0;
    dispatch(session, "average", avg, groups(uint64_t{n_p} * px, 256),
             {bind(1, *current, pattern_bytes), bind(2, last ? prepared : *next, last ? prepared_bytes : pattern_bytes),
              bind(3, stage.table, table_bytes), bind(9, stage.weights, slot_bytes)});
    // The new shares combine this pass's weights with the shares so far, so they are recorded
    // after the weights and before the swap.
    dispatch(session, "shares", np, groups(uint64_t{n_p} * w.wide_slots, 256),
             {bind(3, stage.table, table_bytes), bind(9, stage.weights, slot_bytes),
              bind(10, *share_in, table_bytes), bind(11, *share_out, table_bytes)});
    std::swap(current, next);
    std::swap(share_in, share_out);
  }
  // After the final swap the newest shares are on the input side: shares_b after one iteration,
  // shares_a after two.
  return *share_in;
}

}  // namespace

// The pattern store needs px floats per cell and the table and shares need wide_slots words, so
// the larger one decides. With 60 × 60 pixels and a limit of 128 MiB, 14400 bytes per cell allow
// 9320 cells. The result is at least 1, which also keeps the caller's comparison meaningful for
// very large patterns.
uint64_t nlpar_pattern_limit(const GpuSession& session, uint64_t px, uint64_t wide_slots) {
  const uint64_t limit_bytes =
      std::min({kNlparStoreBudgetBytes, session.limits.max_storage_buffer_binding_size, session.limits.max_buffer_size});
  const uint64_t per_cell = 4 * std::max<uint64_t>({px, wide_slots, 1});
  return std::max<uint64_t>(limit_bytes / per_cell, 1);
}

ErrorCode nlpar_neighbourhood(Engine& engine, const uint64_t* cells, uint64_t n) {
  Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return header.error();
  try {
    // The list, the hash index and the table can all throw while growing. A failed call leaves the
    // neighbourhood partly built; the next one clears it before use.
    return build_neighbourhood(engine.nlpar.neighbourhood, cells, n, header.value().rows, header.value().cols,
                               window_of(engine.settings));
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
}

ErrorCode nlpar_average_batch(Engine& engine, const uint64_t* cells, uint64_t n, const bool marked[2], bool view) {
  Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return header.error();
  const ScanHeader& stored = header.value();
  PatternSize sizes[2];
  uint64_t px_max = 0;
  for (int v = 0; v < 2; ++v) {
    if (!marked[v]) continue;
    Result<PatternSize> size = binned_pattern_size(engine, static_cast<PatternVariant>(v));
    if (!size.ok()) return size.error();
    sizes[v] = size.value();
    // One plan serves both variants, so it is sized for the larger pattern.
    px_max = std::max<uint64_t>(px_max, uint64_t{sizes[v].height} * sizes[v].width);
  }
  const uint64_t cell_count = uint64_t{stored.rows} * stored.cols;
  for (uint64_t i = 0; i < n; ++i) {
    if (cells[i] >= cell_count) return ErrorCode::OutOfRange;
  }
  // An empty batch or no marked variant succeeds with nothing recorded. Cells have been
  // range-checked by then.
  if (n == 0 || px_max == 0) return ErrorCode::None;
  GpuSession& session = engine.gpu;
  const Window w = window_of(engine.settings);
  const uint64_t binding_limit = max_binding_bytes(session);
  // `prepared` holds the whole batch, not one sub-batch, so its size is checked against the
  // binding limit on its own.
  const auto prepared_bytes = checked_mul(n, px_max, 4, 1);
  if (!prepared_bytes || *prepared_bytes > binding_limit) return ErrorCode::OutOfMemory;

  // Plan every sub-batch first, so that a cell whose neighbourhood alone
  // exceeds the limit fails before anything is read or recorded.
  const uint64_t limit = nlpar_pattern_limit(session, px_max, w.wide_slots);
  std::vector<SubBatch> plan;
  try {
    for (uint64_t s = 0; s < n;) {
      uint64_t m = n - s;
      PM_TRY(nlpar_neighbourhood(engine, cells + s, m));
      // m is halved, rounding up, until the neighbourhood fits: 100 cells try 50, then 25, and the
      // remaining 75 try 38, then 19. The loop ends at one cell, which is tested once more below.
      while (m >= 2 && engine.nlpar.neighbourhood.list.size() > limit) {
        m = (m + 1) / 2;
        PM_TRY(nlpar_neighbourhood(engine, cells + s, m));
      }
      if (engine.nlpar.neighbourhood.list.size() > limit) return ErrorCode::OutOfMemory;
      plan.push_back({s, m});
      s += m;
    }
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }

  for (int v = 0; v < 2; ++v) {
    if (!marked[v]) continue;
    // The output is sized for all n cells before the loop, because the sub-batches fill it at
    // different offsets.
    ensure_buffer(session, engine.prep.variants[v].prepared, n * sizes[v].height * sizes[v].width * 4);
    if (engine.prep.variants[v].prepared.index == 0) return ErrorCode::OutOfMemory;
  }

  NlparStage& stage = engine.nlpar.stage;
  NlparState& state = engine.nlpar.state;
  const NlparNeighbourhood& hood = engine.nlpar.neighbourhood;
  for (size_t b = 0; b < plan.size(); ++b) {
    const SubBatch sub = plan[b];
    // With a single sub-batch the neighbourhood from planning is still the right one. With
    // several, planning left the last one behind, so it has to be rebuilt.
    if (plan.size() > 1 || b > 0) PM_TRY(nlpar_neighbourhood(engine, cells + sub.first, sub.count));
    const uint64_t L = hood.list.size();
    // The stored patterns are fetched once per sub-batch and serve both variants.
    Result<FetchedPatterns> fetched = fetch_patterns(engine, hood.list.data(), L, kFetchBatch);
    if (!fetched.ok()) return fetched.error();
    const FetchedPatterns raw = fetched.value();
    bool first_variant = true;
    for (int v = 0; v < 2; ++v) {
      if (!marked[v]) continue;
      const auto variant = static_cast<PatternVariant>(v);
      const uint32_t px = sizes[v].height * sizes[v].width;
      const uint64_t pattern_bytes = L * px * 4;
      ensure_buffer(session, stage.store_a, pattern_bytes);
      if (stage.store_a.index == 0) return ErrorCode::OutOfMemory;
      // Patterns that need binning are binned in host memory and written to store A as floats. The
      // others are uploaded in their stored pixel type and converted by prep_load.
      if (variant == PatternVariant::Binned && engine.settings.binning != 1) {
        PM_TRY(bin_patterns_cached(engine, variant, hood.list.data(), L, raw.bytes, raw.length));
        // The count is checked first because the write below reads pattern_bytes from the binned
        // array.
        if (engine.pattern_fetch.binned_count != L * px) return ErrorCode::BadLength;
        write_buffer(session, stage.store_a.index, engine.pattern_fetch.binned.data(), pattern_bytes);
      } else {
        BufferSlot& upload = engine.prep.variants[v].upload;
        ensure_buffer(session, upload, raw.length);
        if (upload.index == 0) return ErrorCode::OutOfMemory;
        write_buffer(session, upload.index, raw.bytes, raw.length);
        prep_load(engine.prep.stage, upload, static_cast<uint32_t>(L), sizes[v].height, sizes[v].width,
                  stored.pixel_type, stage.store_a);
      }
      const uint64_t table_bytes = L * w.wide_slots * 4;
      const uint64_t slot_bytes = L * w.slots * 4;
      // Store B is needed as an intermediate target, so a single iteration does without it, and
      // the failure test makes the same exception.
      if (w.iterations > 1) ensure_buffer(session, stage.store_b, pattern_bytes);
      ensure_buffer(session, stage.table, table_bytes);
      ensure_buffer(session, stage.d2, slot_bytes);
      ensure_buffer(session, stage.weights, slot_bytes);
      ensure_buffer(session, stage.sigma2, L * 4);
      ensure_buffer(session, stage.shares_a, table_bytes);
      ensure_buffer(session, stage.shares_b, table_bytes);
      if ((w.iterations > 1 && stage.store_b.index == 0) || stage.table.index == 0 || stage.d2.index == 0 ||
          stage.weights.index == 0 || stage.sigma2.index == 0 || stage.shares_a.index == 0 ||
          stage.shares_b.index == 0) {
        return ErrorCode::OutOfMemory;
      }
      write_buffer(session, stage.table.index, hood.table.data(), table_bytes);
      const BufferSlot& prepared = engine.prep.variants[v].prepared;
      // The output range runs from the start of the buffer to the end of this sub-batch, since the
      // kernel gets an absolute first pattern in out0.
      const BufferSlot& final_shares = record_passes(engine, w, px, static_cast<uint32_t>(sub.first), prepared,
                                                     (sub.first + sub.count) * px * 4);
      // The state describes the first sub-batch in the first marked variant; later ones would
      // overwrite it.
      if (view && b == 0 && first_variant) {
        const uint64_t m = sub.count;
        try {
          // Table and shares are kept for the m batch cells alone, but sigma for the whole list,
          // because the table rows point at neighbours beyond the batch.
          state.table.assign(hood.table.begin(), hood.table.begin() + static_cast<ptrdiff_t>(m * w.wide_slots));
          state.sigma2.assign(L, 0.0f);
          state.shares.assign(m * w.wide_slots, 0.0f);
        } catch (const std::bad_alloc&) {
          return ErrorCode::OutOfMemory;
        }
        state.m = static_cast<uint32_t>(m);
        state.wide_slots = w.wide_slots;
        // The vectors were sized above and must not be resized until a sync has completed these
        // readbacks.
        schedule_readback(session, stage.sigma2.index, state.sigma2.data(), L * 4);
        schedule_readback(session, final_shares.index, state.shares.data(), m * w.wide_slots * 4);
      }
      first_variant = false;
    }
  }
  return ErrorCode::None;
}

// Reports the mean noise, the mean fraction of noise left after averaging and the mean share a
// pattern keeps of itself. The values are meaningful after the sync that fills the state; an empty
// state gives zeros.
NlparSummary nlpar_noise_summary(const Engine& engine) {
  const NlparState& state = engine.nlpar.state;
  const uint64_t F = state.wide_slots;
  double noise = 0, left = 0, self = 0;
  uint64_t count = 0;
  for (uint64_t c = 0; c < state.m; ++c) {
    // Stops at the first cell whose row would run past the shares or the table.
    if (F == 0 || (c + 1) * F > state.shares.size() || (c + 1) * F > state.table.size()) break;
    const float* share = state.shares.data() + c * F;
    const uint32_t* row = state.table.data() + c * F;
    // F is odd, so F / 2 is the middle slot, the pattern's own.
    self += share[F / 2];
    const double own = c < state.sigma2.size() ? state.sigma2[c] : 0.0;
    // A cell whose variance is zero, negative or NaN is left out of both noise means but still
    // counts towards the self share.
    if (!(own > 0)) continue;
    double kept = 0;
    for (uint64_t s = 0; s < F; ++s) {
      if (row[s] == kNlparNone || row[s] >= state.sigma2.size()) continue;
      // Independent noise adds in variance, weighted by the squared shares. Nine equal shares of
      // 1/9 at equal variance leave a ninth of it, so a third of the deviation.
      kept += double{share[s]} * share[s] * state.sigma2[row[s]];
    }
    noise += std::sqrt(own);
    left += std::sqrt(kept) / std::sqrt(own);
    ++count;
  }
  NlparSummary summary;
  // The divisor is at least 1, so no usable cell gives 0 rather than NaN.
  summary.noise = noise / static_cast<double>(std::max<uint64_t>(count, 1));
  summary.left_over = left / static_cast<double>(std::max<uint64_t>(count, 1));
  summary.self_share = self / static_cast<double>(std::max<uint64_t>(state.m, 1));
  return summary;
}

void release_nlpar(GpuSession& session, NlparBuffers& nlpar) {
  NlparStage& s = nlpar.stage;
  for (BufferSlot* slot : {&s.store_a, &s.store_b, &s.table, &s.d2, &s.weights, &s.sigma2, &s.shares_a, &s.shares_b}) {
    release_buffer_slot(session, *slot);
  }
  // Fresh objects drop the host arrays and set the cell count to 0, so a later summary does not
  // use results of released buffers.
  nlpar.neighbourhood = NlparNeighbourhood{};
  nlpar.state = NlparState{};
}

}  // namespace pm
