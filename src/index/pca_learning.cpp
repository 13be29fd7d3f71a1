/*
 * Learns a k-component basis for the current orientation dictionary on the GPU and projects every
 * entry onto it. pca_basis_for drives the work: it orthonormalises a random start, then for each
 * chunk of entries simulates patterns, projects them, adds an Oja update into the scratch basis
 * and orthonormalises that back into the entry's basis. Each orthonormalisation reads a k x k Gram
 * matrix back and factors it on the CPU, so learning waits for the GPU once per step. Basis and
 * coefficients belong to the dictionary entry, while PcaStage holds the working buffers shared by
 * all runs.
 */
#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/events.h"
#include "engine/number_format.h"
#include "engine/random.h"
#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "gpu/submit.h"
#include "index/dictionary_search.h"
#include "index/orientation_dictionary.h"
#include "index/pca_stage.h"
#include "phase/phase.h"
#include "prep/prep_stage.h"
#include "scan/checked_size.h"

namespace pm {
namespace {

// Limits the readback behind the logged variance share: a larger dictionary is judged by its first
// 2,048 entries alone.
constexpr uint32_t kVarianceRows = 2048;

// True only when the slot ends up with a buffer of at least `bytes`; callers turn false into
// OutOfMemory.
bool grow(GpuSession& session, BufferSlot& slot, uint64_t bytes) {
  ensure_buffer(session, slot, bytes);
  return slot.index != 0 && slot.size >= bytes;
}

// `rest` lists only the storage bindings. The uniform record takes entries[0], so count + 1 must
// stay within kMaxBindEntries. `params` is a copy, which lets grid_x be filled in without changing
// the caller's record.
void record_pca(GpuSession& session, const char* entry, uint64_t workgroups, PcaP params, const BindEntry* rest,
                size_t count) {
  const DispatchGrid grid = fold_workgroups(std::max<uint64_t>(workgroups, 1));
  params.grid_x = grid.grid_x;
  BindEntry entries[kMaxBindEntries];
  entries[0] = push_uniform(session, &params, sizeof params);
  for (size_t i = 0; i < count; ++i) entries[i + 1] = rest[i];
  const std::string label = std::string("pca/") + entry;
  Result<int32_t> pipeline = pipeline_for(session, label, shader_text(ShaderModuleId::Pca), entry);
  // A pipeline that could not be made goes on as -1 and is not reported to the caller here.
  record_dispatch(session, pipeline.ok() ? pipeline.value() : -1, grid.x, grid.y, entries, count + 1);
}

// The key the current search geometry asks of a basis of k components.
PcaKey current_key(const Engine& engine, const Phase& phase, uint32_t grid, uint32_t k,
                   const DictionaryBatch& batch) {
  PcaKey key;
  key.grid = grid;
  key.k = k;
  key.epochs = engine.settings.pca_epochs;
  // The generation is part of the key so that a changed master stops matching and the basis is
  // learned again.
  key.master_generation = phase.masters[static_cast<uint8_t>(batch.search_variant) & 1].generation;
  key.height = batch.search.height;
  key.width = batch.search.width;
  std::copy(batch.search.c0, batch.search.c0 + 3, key.c0);
  std::copy(batch.search.c1, batch.search.c1 + 3, key.c1);
  std::copy(batch.search.c2, batch.search.c2 + 3, key.c2);
  std::copy(batch.search.mask, batch.search.mask + 3, key.mask);
  std::copy(batch.t0.begin(), batch.t0.end(), key.t0);
  key.variant = static_cast<uint8_t>(batch.search_variant);
  // A default key has valid = 0, so it can never equal a key built here.
  key.valid = 1;
  return key;
}

void log_components(Engine& engine, uint32_t k, uint64_t p, double percent, uint64_t entries, uint32_t steps) {
  try {
    std::string text = "dictionary components: ";
    text.append(std::to_string(k)).append(" of ").append(std::to_string(p)).append(" pixels hold ");
    append_fixed(text, percent, 1);
    text.append(" % of ").append(std::to_string(entries)).append(" patterns' variance (");
    text.append(std::to_string(steps)).append(" steps of Oja's rule)");
    push_log(engine, text);
  } catch (...) {
    // A lost log line changes nothing else.
  }
}

}  // namespace

// Frees the working buffers only; a learned basis and its coefficients stay with their dictionary
// entry.
void release_pca_stage(GpuSession& session, PcaStage& stage) {
  for (BufferSlot* slot : {&stage.y, &stage.scratch, &stage.gram, &stage.inverse, &stage.wins}) release_buffer_slot(session, *slot);
  stage.steps = 0;
}

// Reads only the lower triangle of g and works in double before rounding to float. For k = 2 and g
// = (4, 2, 2, 3) the factor is (2, 0, 1, 1.414) and the result (0.5, 0, -0.354, 0.707).
Result<std::vector<float>> inverse_cholesky(const std::vector<float>& g, uint32_t k) {
  if (k == 0 || g.size() < uint64_t{k} * k) return ErrorCode::PcaBasisDegenerate;
  std::vector<double> l;
  std::vector<float> out;
  try {
    l.assign(uint64_t{k} * k, 0.0);
    out.assign(uint64_t{k} * k, 0.0f);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  double trace = 0;
  for (uint32_t i = 0; i < k; ++i) trace += g[uint64_t{i} * k + i];
  // A zero trace would never reach the jitter limit, a NaN would pass it.
  if (!std::isfinite(trace) || !(trace > 0)) return ErrorCode::PcaBasisDegenerate;
  // The smallest pivot accepted is relative to the trace, so the test does not depend on the scale
  // of g. Its negated form, !(s > floor), also rejects a NaN pivot.
  const double floor = trace * 1e-12 / k;
  double jitter = 0;
  for (;;) {
    bool failed = false;
    for (uint32_t i = 0; i < k && !failed; ++i) {
      for (uint32_t j = 0; j <= i; ++j) {
        double s = g[uint64_t{i} * k + j] + (i == j ? jitter : 0.0);
        for (uint32_t m = 0; m < j; ++m) s -= l[uint64_t{i} * k + m] * l[uint64_t{j} * k + m];
        if (i != j) {
          l[uint64_t{i} * k + j] = s / l[uint64_t{j} * k + j];
        } else if (!(s > floor)) {
          failed = true;
          break;
        } else {
          l[uint64_t{i} * k + i] = std::sqrt(s);
        }
      }
    }
    if (!failed) break;
    // Each retry factors g afresh with a larger diagonal. With trace 4 and k = 4 the jitter runs
    // 1e-6, 1e-5 and so on up to 1, and the next value, 10, gives up. l needs no clearing, since
    // an attempt writes each element before reading it.
    jitter = jitter == 0 ? trace * 1e-6 / k : 10 * jitter;
    if (jitter > trace) return ErrorCode::PcaBasisDegenerate;
  }
  // L^-1 by forward substitution, column by column.
  std::vector<double> x(k);
  // Column c is zero above row c, so it starts at 1 / l[c][c], and each lower x[i] depends only on
  // x[c] .. x[i - 1] of the same column. Values left in x by an earlier column are overwritten
  // before they are read.
  for (uint32_t c = 0; c < k; ++c) {
    x[c] = 1 / l[uint64_t{c} * k + c];
    out[uint64_t{c} * k + c] = static_cast<float>(x[c]);
    for (uint32_t i = c + 1; i < k; ++i) {
      double s = 0;
      for (uint32_t m = c; m < i; ++m) s += l[uint64_t{i} * k + m] * x[m];
      x[i] = -s / l[uint64_t{i} * k + i];
      out[uint64_t{i} * k + c] = static_cast<float>(x[i]);
    }
  }
  return out;
}

// With G = W W^T = L L^T for the scratch rows W, the rows of L^-1 W are orthonormal; a jittered
// factor makes them only approximately so. `target` must already hold k x p floats, because only
// the gram and inverse buffers are grown here.
ErrorCode orthonormalize_pca_basis(PcaStage& stage, BufferSlot& target, uint32_t k, uint32_t p) {
  GpuSession& session = *stage.session;
  const uint64_t kk = uint64_t{k} * k;
  if (!grow(session, stage.gram, kk * 4) || !grow(session, stage.inverse, kk * 4)) return ErrorCode::OutOfMemory;
  PcaP params;
  params.p = p;
  params.k = k;
  const BindEntry gram_entries[] = {{2, stage.scratch.index, 0, 0}, {6, stage.gram.index, 0, 0}};
  // Components are counted in groups of four and the blocks are shared out 64 to a workgroup: k =
  // 50 gives kq = 13, 169 blocks and 3 workgroups.
  const uint64_t kq = (uint64_t{k} + 3) / 4;
  record_pca(session, "gram", (kq * kq + 63) / 64, params, gram_entries, 2);
  std::vector<float> g;
  try {
    g.resize(kk);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  // g receives the readback and is complete only after sync_gpu, so it must not be resized or read
  // in between.
  schedule_readback(session, stage.gram.index, g.data(), kk * 4);
  PM_TRY(sync_gpu(session));
  Result<std::vector<float>> inverse = inverse_cholesky(g, k);
  if (!inverse.ok()) return inverse.error();
  write_buffer(session, stage.inverse.index, inverse.value().data(), kk * 4);
  const BindEntry rotate_entries[] = {{2, stage.scratch.index, 0, 0}, {5, target.index, 0, 0},
                                      {7, stage.inverse.index, 0, 0}};
  // This pass is only recorded, so `target` may not be computed yet on return; work recorded later
  // can still use it.
  record_pca(session, "rotate", (kq * ((uint64_t{p} + 3) / 4) + 63) / 64, params, rotate_entries, 3);
  return ErrorCode::None;
}

void pca_project(PcaStage& stage, const PcaP& params, const BufferSlot& x, const BufferSlot& w,
                 const BufferSlot& y) {
  // Blocks of 8 rows by 16 components, 8 to a workgroup; with p a multiple
  // of four the rows are read as vec4 (bindings 10, 12).
  const uint64_t blocks = uint64_t{(params.k + 15) / 16} * ((uint64_t{params.n} + 7) / 8);
  const bool by_four = params.p % 4 == 0;
  // Binds just the n rows of p floats in use, whatever the size of the buffer.
  const BindEntry entries[] = {{by_four ? 10u : 1u, x.index, 0, uint64_t{params.n} * params.p * 4},
                               {by_four ? 12u : 2u, w.index, 0, 0},
                               {3, y.index, 0, 0}};
  // For k = 50 and n = 1,000 there are 4 x 125 = 500 blocks and 63 workgroups.
  record_pca(*stage.session, by_four ? "project4" : "project", (blocks + 7) / 8, params, entries, 3);
}

// `w` and `out` are separate buffers: the update goes from the basis to scratch, and
// orthonormalize_pca_basis then brings it from scratch back to the basis.
void pca_accumulate(PcaStage& stage, const PcaP& params, const BufferSlot& x, const BufferSlot& w,
                    const BufferSlot& y, const BufferSlot& out) {
  // Blocks of 16 components by 8 pixels, 64 to a workgroup; with k and p
  // multiples of four the rows of X and Y are read as vec4 (bindings 10, 11).
  const uint64_t blocks = uint64_t{(params.k + 15) / 16} * ((uint64_t{params.p} + 7) / 8);
  // Rows of Y are k floats long and are read here, so k must be a multiple of four too;
  // pca_project only writes Y and tests p alone.
  const bool by_four = params.k % 4 == 0 && params.p % 4 == 0;
  const BindEntry entries[] = {{by_four ? 10u : 1u, x.index, 0, uint64_t{params.n} * params.p * 4},
                               {2, w.index, 0, 0},
                               {by_four ? 11u : 4u, y.index, 0, 0},
                               {5, out.index, 0, 0}};
  record_pca(*stage.session, by_four ? "accumulate4" : "accumulate", (blocks + 63) / 64, params, entries, 4);
}

ErrorCode pca_basis_for(Engine& engine, Phase& phase, uint32_t grid, const DictionaryBatch& batch) {
  // Has to come first, since the count, the cached basis and its key below all belong to the
  // current entry. A grid taken back from a slot brings its basis along and may need no learning.
  PM_TRY(dictionary_for(engine, phase, grid));
  GpuSession& session = engine.gpu;
  PcaStage& stage = engine.pca;
  DictionaryEntry& entry = phase.dictionary.current;
  PcaBasis& basis = entry.pca;
  const uint64_t entries = entry.count();
  const uint64_t p = uint64_t{batch.search.height} * batch.search.width;
  // There cannot be more than p orthonormal rows of p floats, and the entries cap k as well: 64
  // components asked of 40 entries become 40.
  const uint32_t k = static_cast<uint32_t>(
      std::min<uint64_t>({engine.settings.pca_components, entries, p}));
  const PcaKey key = current_key(engine, phase, grid, k, batch);
  if (basis.key.valid && basis.key == key) return ErrorCode::None;

  // Cleared before any buffer is touched: after an error or a cancel the half-learned basis has no
  // valid key, and pca_search refuses it.
  basis.key = PcaKey{};
  if (k == 0) return ErrorCode::PcaBasisDegenerate;
  const uint64_t binding = max_binding_bytes(session);
  const auto coefficient_bytes = checked_mul(entries * 4, k);
  const auto basis_floats = checked_mul(uint64_t{k}, p);
  // Also proves that the later products *basis_floats * 4 do not wrap.
  if (!basis_floats || !checked_mul(*basis_floats, 4)) return ErrorCode::OutOfMemory;
  // The coefficients and the basis (with its scratch copy) must each fit a binding.
  if (!coefficient_bytes || *coefficient_bytes > binding || *basis_floats * 4 > binding) {
    return ErrorCode::DictionaryTooLargeForPca;
  }
  // k is above 0 here, so entries and p are too. The cap makes a small dictionary a single chunk.
  const uint64_t c0 = std::min(dictionary_chunk(p, 256, 4096, binding), entries);
  const MasterVariant& master = phase.masters[static_cast<uint8_t>(batch.search_variant) & 1];
  RefinementStage& refine = engine.refine;
  const uint32_t pixels = static_cast<uint32_t>(p);

  // Random start.
  {
    std::vector<float> start;
    try {
      start.resize(*basis_floats);
    } catch (const std::bad_alloc&) {
      return ErrorCode::OutOfMemory;
    }
    // The fixed state gives the same random start on each run.
    RandomGenerator rng = RandomGenerator::from_state(0xd1505bc9e697b547, 0x1df866e4a3a9897f, 0xf2ba79995a3dbd21,
                                                      0xa83ac51ae594d07b);
    for (float& v : start) v = static_cast<float>(rng.normal());
    if (!grow(session, basis.basis, *basis_floats * 4) || !grow(session, stage.scratch, *basis_floats * 4)) {
      return ErrorCode::OutOfMemory;
    }
    // Written to scratch, not to the basis, because that is where orthonormalize_pca_basis reads
    // its input.
    write_buffer(session, stage.scratch.index, start.data(), *basis_floats * 4);
  }
  stage.steps = 0;
  PM_TRY(orthonormalize_pca_basis(stage, basis.basis, k, pixels));

  const uint64_t slots = (entries + c0 - 1) / c0;
  const uint64_t total = slots * engine.settings.pca_epochs;
  uint64_t slot_number = 0;
  for (uint32_t epoch = 0; epoch < engine.settings.pca_epochs; ++epoch) {
    for (uint64_t f = 0; f < entries; f += c0) {
      // Counted before the skip below, so that the number agrees with `total`, which includes
      // skipped tails.
      ++slot_number;
      if (engine.cancel.load()) return ErrorCode::Cancelled;
      // A tail under half a chunk takes no learning step. With 10,000 entries and c0 = 4,096 the
      // third chunk has 1,808, below 2,048, and is passed over.
      if (f != 0 && entries - f < c0 / 2) continue;
      const uint32_t c = static_cast<uint32_t>(std::min(c0, entries - f));
      PM_TRY(simulate_dictionary_chunk(refine, master, batch.search, batch.t0, entry.dictionary, c,
                                       static_cast<uint32_t>(f)));
      if (!grow(session, stage.y, uint64_t{k} * c * 4)) return ErrorCode::OutOfMemory;
      PcaP params;
      params.n = c;
      params.p = pixels;
      params.k = k;
      pca_project(stage, params, refine.sims, basis.basis, stage.y);
      // Dividing by c averages the update over the chunk, and the rate decays with the steps
      // taken: for k = 50 and c = 4,096 it is 0.195 at step 0 and half that at step 8.
      params.eta[0] = static_cast<float>(16.0 * k / (1.0 + stage.steps / 8.0) / c);
      pca_accumulate(stage, params, refine.sims, basis.basis, stage.y, stage.scratch);
      ++stage.steps;
      PM_TRY(orthonormalize_pca_basis(stage, basis.basis, k, pixels));
      push_progress(engine, "pca", slot_number, total);
    }
  }

  // Every entry's coefficients, the skipped tails included.
  if (!grow(session, basis.coefficients, *coefficient_bytes)) return ErrorCode::OutOfMemory;
  // The patterns are simulated a second time because the basis changed after every learning step;
  // coefficients taken during learning would not belong to the final one.
  for (uint64_t f = 0; f < entries; f += c0) {
    const uint32_t c = static_cast<uint32_t>(std::min(c0, entries - f));
    PM_TRY(simulate_dictionary_chunk(refine, master, batch.search, batch.t0, entry.dictionary, c,
                                     static_cast<uint32_t>(f)));
    PcaP params;
    params.n = c;
    params.p = pixels;
    params.k = k;
    // Places each chunk's rows at its entries' own positions, so that coefficient row i belongs to
    // dictionary entry i.
    params.row0 = static_cast<uint32_t>(f);
    pca_project(stage, params, refine.sims, basis.basis, basis.coefficients);
  }

  // The share of a (unit-norm) pattern's energy the components hold.
  const uint64_t m = std::min<uint64_t>(entries, kVarianceRows);
  std::vector<float> rows;
  try {
    rows.resize(m * k);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  schedule_readback(session, basis.coefficients.index, rows.data(), m * k * 4);
  PM_TRY(sync_gpu(session));
  double energy = 0;
  for (float v : rows) energy += double{v} * v;
  // On orthonormal rows the squared coefficients of a unit pattern sum to at most 1, so the mean
  // is a share: an energy of 1,945 over 2,048 rows logs as 95.0 %.
  const double percent = 100.0 * energy / static_cast<double>(m);

  // Set only after sync_gpu has succeeded, so GPU errors it reports cannot leave a valid key.
  basis.key = key;
  log_components(engine, k, p, percent, entries, stage.steps);
  return ErrorCode::None;
}

}  // namespace pm
