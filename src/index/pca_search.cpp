#include <algorithm>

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

ErrorCode pca_search(Engine& engine, Phase& phase, uint32_t n, const DictionaryBatch& batch) {
  GpuSession& session = engine.gpu;
  PcaStage& stage = engine.pca;
  RefinementStage& refine = engine.refine;
  const DictionaryEntry& entry = phase.dictionary.current;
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

  params.n_dict = static_cast<uint32_t>(entry.count());
  const DispatchGrid grid = fold_workgroups((uint64_t{n} + 7) / 8);
  params.grid_x = grid.grid_x;
  const BindEntry entries[] = {push_uniform(session, &params, sizeof params),
                               {1, entry.pca.coefficients.index, 0, 0},
                               {4, stage.y.index, 0, 0},
                               {8, refine.best.index, 0, uint64_t{n} * 8}};
  Result<int32_t> pipeline = pipeline_for(session, "pca/nearest", shader_text(ShaderModuleId::Pca), "nearest");
  record_dispatch(session, pipeline.ok() ? pipeline.value() : -1, grid.x, grid.y, entries, 4);
  return seed_from_dictionary(refine, batch.refinement, *batch.items, entry.dictionary, n);
}

}  // namespace pm
