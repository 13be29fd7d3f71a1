/*
 * Records the GPU dispatch that turns the sample's poses into one draw of randomly oriented decoy
 * poses, working on its own copy of the detector parameters so that the caller's stay unchanged.
 */
#include "index/decoys.h"

#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"

namespace pm {

ErrorCode record_decoys(GpuSession& session, DetP detp, uint32_t poses, uint32_t decoys, uint32_t n,
                        uint32_t draw) {
  Result<int32_t> pipeline =
      pipeline_for(session, "detector/decoy", shader_text(ShaderModuleId::Detector), "decoy");
  if (!pipeline.ok()) return pipeline.error();
  // 64 poses per workgroup, rounded up: 256 poses take 4 workgroups and 65 take 2.
  const DispatchGrid grid = fold_workgroups((uint64_t{n} + 63) / 64);
  detp.n_items = n;
  detp.grid_x = grid.grid_x;
  detp.n_exp = draw;
  const BindEntry entries[] = {push_uniform(session, &detp, sizeof detp), {2, poses, 0, 0}, {10, decoys, 0, 0}};
  record_dispatch(session, pipeline.value(), grid.x, grid.y, entries, 3);
  return ErrorCode::None;
}

}  // namespace pm
