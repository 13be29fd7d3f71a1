/*
 * Finds each pattern's nearest dictionary entry by comparing PCA coefficients instead of pixels.
 * The batch is projected into stage.y, a nearest pass writes one winner per pattern and tile of
 * entries to stage.wins, and a fold pass merges these into refine.best before seed_from_dictionary
 * takes over. pca_basis_for must have run for the same search geometry, because only the key's
 * valid mark and k are checked here.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "index/dictionary_search.h"
#include "index/match_core.h"
#include "index/orientation_dictionary.h"
#include "index/pca_stage.h"
#include "phase/phase.h"

namespace pm {
namespace {

// The tile of one nearest workgroup: patterns by dictionary entries.
constexpr uint64_t kNearestRows = 16;
constexpr uint64_t kNearestTileEntries = 2048;

}  // namespace

ErrorCode pca_search(Engine& engine, Phase& phase, uint32_t n, const DictionaryBatch& batch) {
  GpuSession& session = engine.gpu;
  PcaStage& stage = engine.pca;
  RefinementStage& refine = engine.refine;
  const DictionaryEntry& entry = phase.dictionary.current;
  // Taken from the key rather than the settings, since learning may have capped k.
  const uint32_t k = entry.pca.key.k;
  const uint64_t p = uint64_t{batch.search.height} * batch.search.width;
  if (!entry.pca.key.valid || k == 0) return ErrorCode::PcaBasisDegenerate;
  PM_TRY(reset_best_scores(refine, n));
  if (n == 0) return ErrorCode::None;
  ensure_buffer(session, stage.y, uint64_t{n} * k * 4);
  if (stage.y.index == 0) return ErrorCode::OutOfMemory;
  PcaP params;
  params.n = n;
  params.p = static_cast<uint32_t>(p);
  params.k = k;
  pca_project(stage, params, *batch.patterns, entry.pca.basis, stage.y);

  // Tiles of 16 patterns by 2,048 entries, then their winners in entry order.
  params.n_dict = static_cast<uint32_t>(entry.count());
  // 10,000 entries make 5 tiles; at 8 bytes per winner, 1,000 patterns then need 40,000 bytes in
  // wins.
  const uint64_t tiles = (uint64_t{params.n_dict} + kNearestTileEntries - 1) / kNearestTileEntries;
  ensure_buffer(session, stage.wins, std::max<uint64_t>(tiles, 1) * n * 8);
  if (stage.wins.index == 0 || stage.wins.size < tiles * n * 8) return ErrorCode::OutOfMemory;
  const std::string_view text = shader_text(ShaderModuleId::Pca);
  // One workgroup per block of 16 patterns and tile: 1,000 patterns and 5 tiles give 63 x 5 = 315.
  const DispatchGrid grid = fold_workgroups(std::max<uint64_t>((uint64_t{n} + kNearestRows - 1) / kNearestRows * tiles, 1));
  params.grid_x = grid.grid_x;
  // With k a multiple of four the rows are read as vec4 (bindings 10, 11).
  const bool by_four = k % 4 == 0;
  const BindEntry entries[] = {push_uniform(session, &params, sizeof params),
                               {by_four ? 10u : 1u, entry.pca.coefficients.index, 0, 0},
                               {by_four ? 11u : 4u, stage.y.index, 0, 0},
                               {9, stage.wins.index, 0, 0}};
  const char* near = by_four ? "nearest4" : "nearest";
  Result<int32_t> pipeline = pipeline_for(session, std::string("pca/") + near, text, near);
  record_dispatch(session, pipeline.ok() ? pipeline.value() : -1, grid.x, grid.y, entries, 4);

  // The fold reads wins, so it is recorded after the nearest pass. Its grid differs, which is why
  // the uniform record is pushed again.
  const DispatchGrid fold = fold_workgroups((uint64_t{n} + 63) / 64);
  params.grid_x = fold.grid_x;
  const BindEntry fold_entries[] = {push_uniform(session, &params, sizeof params),
                                    {8, refine.best.index, 0, uint64_t{n} * 8},
                                    {9, stage.wins.index, 0, 0}};
  Result<int32_t> fold_pipeline = pipeline_for(session, "pca/nearest_fold", text, "nearest_fold");
  record_dispatch(session, fold_pipeline.ok() ? fold_pipeline.value() : -1, fold.x, fold.y, fold_entries, 3);
  return seed_from_dictionary(refine, batch.refinement, *batch.items, entry.dictionary, n);
}

}  // namespace pm
