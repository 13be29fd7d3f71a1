/*
 * Matches patterns against a dictionary of orientations on the GPU, chunk by chunk. For each
 * chunk, simulations are projected and normalised into one shared buffer, then scored against the
 * batch, while the best pairs carry over from chunk to chunk. After the last chunk the winners
 * become starting poses for the refinement. The functions record work in this order and do not
 * read results back.
 */
#include "index/dictionary_search.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/engine.h"
#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "index/match_core.h"
#include "index/orientation_dictionary.h"
#include "phase/phase.h"
#include "prep/prep_stage.h"

namespace pm {
namespace {

constexpr uint64_t kChunkBytes = uint64_t{64} << 20;

// Checks the slot after the request, so a buffer that could not grow is reported instead of being
// bound too small.
bool grow(GpuSession& session, BufferSlot& slot, uint64_t bytes) {
  ensure_buffer(session, slot, bytes);
  return slot.index != 0 && slot.size >= bytes;
}

BindEntry bind(uint32_t binding, const BufferSlot& slot) { return {binding, slot.index, 0, 0}; }

// The DetP every dictionary kernel starts from, with the fields the
// refinement's kernels share written as they expect.
DetP dictionary_detp(const RefinementStage& stage, const DetectorModel& geometry, uint32_t side) {
  DetP d = detp_from_model(geometry);
  const uint64_t pixels = uint64_t{geometry.height} * geometry.width;
  const uint64_t chunk = std::max<uint32_t>(stage.pixel_chunk, 1);
  // Rounded up and held between 1 and 1024: 3600 pixels in chunks of 1000 give 4.
  d.n_chunks = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>((pixels + chunk - 1) / chunk, 1), 1024));
  d.n_bins = 16;
  d.side = side;
  // The lower bound of 2 keeps the divisor valid for a side of 0, which seed_from_dictionary
  // passes.
  d.num[0] = static_cast<float>(kSqrtTwoPi / std::max<uint32_t>(side, 2));
  return d;
}

void record(GpuSession& session, const char* entry, const DispatchGrid& grid, const BindEntry* entries,
            size_t count) {
  std::string label = std::string("detector/") + entry;
  Result<int32_t> pipeline = pipeline_for(session, label, shader_text(ShaderModuleId::Detector), entry);
  record_dispatch(session, pipeline.ok() ? pipeline.value() : -1, grid.x, grid.y, entries, count);
}

}  // namespace

// 60 × 60 pixels take 14400 bytes, so 64 MiB hold 4660 entries. For 1024 × 1024 pixels only 16
// fit; a floor of 64 raises that, and a binding limit of 128 MiB then cuts it to 32. The binding
// limit is applied after the floor because it must win.
uint64_t dictionary_chunk(uint64_t pixels, uint64_t floor, uint64_t ceiling, uint64_t binding_bytes) {
  const uint64_t pattern_bytes = std::max<uint64_t>(pixels, 1) * 4;
  const uint64_t chunk = std::clamp(kChunkBytes / pattern_bytes, floor, ceiling);
  return std::max<uint64_t>(std::min(chunk, binding_bytes / pattern_bytes), 1);
}

ErrorCode simulate_dictionary_chunk(RefinementStage& stage, const MasterVariant& master,
                                    const DetectorModel& geometry, const std::array<float, 3>& t0,
                                    const BufferSlot& dictionary, uint32_t c, uint32_t f) {
  GpuSession& session = *stage.session;
  const uint64_t pixels = uint64_t{geometry.height} * geometry.width;
  if (c == 0) return ErrorCode::None;
  if (!grow(session, stage.sims, pixels * c * 4)) return ErrorCode::OutOfMemory;
  DetP d = dictionary_detp(stage, geometry, master.side);
  d.n_items = c;
  d.dict0 = f;
  std::copy(t0.begin(), t0.end(), d.t0);
  // 256 pixels per workgroup, counted across the whole chunk: 4 entries of 3600 pixels take 57
  // workgroups. The product is formed in 64 bits.
  const DispatchGrid project = fold_workgroups((uint64_t{c} * pixels + 255) / 256);
  d.grid_x = project.grid_x;
  const BindEntry project_entries[] = {push_uniform(session, &d, sizeof d), bind(1, master.filtered),
                                       {4, stage.sims.index, 0, pixels * c * 4}, bind(19, dictionary)};
  record(session, "project_dict", project, project_entries, 4);

  // Normalisation works in place on sims, so it must follow the projection. It runs one workgroup
  // per entry, and the changed grid_x needs a uniform of its own.
  const DispatchGrid norm = fold_workgroups(c);
  d.grid_x = norm.grid_x;
  const BindEntry norm_entries[] = {push_uniform(session, &d, sizeof d), {4, stage.sims.index, 0, pixels * c * 4}};
  record(session, "sim_norm", norm, norm_entries, 2);
  return ErrorCode::None;
}

ErrorCode seed_from_dictionary(RefinementStage& stage, const DetectorModel& geometry, const BufferSlot& items,
                               const BufferSlot& dictionary, uint32_t n) {
  GpuSession& session = *stage.session;
  if (n == 0) return ErrorCode::None;
  if (!grow(session, stage.poses, uint64_t{n} * 32)) return ErrorCode::OutOfMemory;
  // No master is bound for seeding, so the side is 0.
  DetP d = dictionary_detp(stage, geometry, 0);
  d.n_items = n;
  const DispatchGrid grid = fold_workgroups((uint64_t{n} + 63) / 64);
  d.grid_x = grid.grid_x;
  const BindEntry entries[] = {push_uniform(session, &d, sizeof d), bind(10, stage.poses), bind(17, items),
                               bind(19, dictionary), bind(20, stage.best)};
  record(session, "seed_dict", grid, entries, 5);
  return ErrorCode::None;
}

ErrorCode dictionary_search(Engine& engine, Phase& phase, uint32_t grid, uint32_t n, const DictionaryBatch& batch,
                            uint64_t chunk) {
  GpuSession& session = engine.gpu;
  RefinementStage& stage = engine.refine;
  const uint64_t pixels = uint64_t{batch.search.height} * batch.search.width;
  if (chunk == 0) chunk = dictionary_chunk(pixels, 64, 16384, max_binding_bytes(session));
  // The dictionary must be in place before current is read below, and the best pairs must be reset
  // before the first chunk is scored, or results of an earlier batch would compete.
  PM_TRY(dictionary_for(engine, phase, grid));
  PM_TRY(reset_best_scores(stage, n));
  if (n == 0) return ErrorCode::None;
  const DictionaryEntry& entry = phase.dictionary.current;
  // The mask keeps the index within the two masters of a phase.
  const MasterVariant& master = phase.masters[static_cast<uint8_t>(batch.search_variant) & 1];
  const uint64_t count = entry.count();
  for (uint64_t f = 0; f < count; f += chunk) {
    // The last chunk may be short: 10000 entries in chunks of 4660 give 4660, 4660 and 680.
    const uint32_t c = static_cast<uint32_t>(std::min(chunk, count - f));
    // Each chunk overwrites the sims of the one before, so its scoring has to be recorded before
    // the next simulation.
    PM_TRY(simulate_dictionary_chunk(stage, master, batch.search, batch.t0, entry.dictionary, c,
                                     static_cast<uint32_t>(f)));
    DetP d = dictionary_detp(stage, batch.search, master.side);
    // Eight patterns a workgroup.
    const DispatchGrid score = fold_workgroups((uint64_t{n} + 7) / 8);
    d.n_items = c;
    d.n_dict = c;
    // The chunk's first entry, so that a best pair can name its entry in the whole dictionary: the
    // winners are looked up there after the loop.
    d.dict0 = static_cast<uint32_t>(f);
    d.n_exp = n;
    d.grid_x = score.grid_x;
    // The bindings cover just the bytes of this batch and chunk, because a slot may be larger from
    // earlier use.
    const BindEntry entries[] = {push_uniform(session, &d, sizeof d), {3, batch.patterns->index, 0, pixels * n * 4},
                                 {12, stage.sims.index, 0, pixels * c * 4}, {13, stage.best.index, 0, uint64_t{n} * 8}};
    record(session, "dict_score", score, entries, 4);
  }
  // Seeding uses the refinement variant's geometry and items, which can differ from the variant
  // searched above.
  return seed_from_dictionary(stage, batch.refinement, *batch.items, entry.dictionary, n);
}

}  // namespace pm
