/*
 * Records the GPU passes that refine each item's orientation and returns without waiting for them.
 * refine_orientations initialises the per-item state, alternates detector_sums with a step pass
 * that reads those sums, then scores the resulting poses and collects one record per item. The
 * passes communicate through the stage's buffers, so poses must be filled beforehand and the
 * recording order matters.
 */
#include "index/refinement.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"

namespace pm {

RefineParams refine_params_from(const Settings& s) {
  RefineParams params;
  // Zero iterations still leave one evaluation pass, so unrefined orientations are scored and
  // recorded too.
  params.iterations = s.refine ? s.refine_iters : 0;
  // Degrees to radians: a refine_step of 2 becomes about 0.0349.
  params.largest_step = static_cast<float>(s.refine_step * 3.14159265358979323846 / 180.0);
  params.nmi_bins = s.nmi_bins;
  return params;
}
namespace {

constexpr uint32_t kStateBytes = sizeof(RefineState);
// This flag and the next share DetP::flags but go to different entry points, sums and refine_step.
constexpr uint32_t kSumsFlagRotationOnly = 2;
constexpr uint32_t kStepFlagLastPass = 1;

int32_t detector_pipeline(GpuSession& session, std::string_view label, std::string_view entry) {
  Result<int32_t> pipeline = pipeline_for(session, label, shader_text(ShaderModuleId::Detector), entry);
  return pipeline.ok() ? pipeline.value() : -1;
}

// The DetP fields every dispatch of refinement and of the sums shares.
DetP base_uniform(const DetectorModel& model, const MasterVariant& master, uint32_t n, uint32_t n_chunks) {
  DetP p = detp_from_model(model);
  p.n_items = n;
  p.side = master.side;
  p.n_chunks = n_chunks;
  // The lower bound of 2 keeps the divisor above zero for a master without a side.
  p.num[0] = static_cast<float>(kSqrtTwoPi / std::max<double>(master.side, 2));
  return p;
}

// Records `workgroups` workgroups (folded) of `pipeline` with `p` as the
// uniform record; entries[0] is filled with it.
void dispatch(GpuSession& session, int32_t pipeline, DetP p, uint64_t workgroups, BindEntry* entries,
              size_t count) {
  const DispatchGrid grid = fold_workgroups(workgroups);
  // p is a copy, so the grid of one dispatch does not carry over into the caller's next one.
  p.grid_x = grid.grid_x;
  entries[0] = push_uniform(session, &p, sizeof p);
  record_dispatch(session, pipeline, grid.x, grid.y, entries, count);
}

// Rounds up: 65 elements at 64 per group need 2 groups, and 0 elements need none. per_group must
// not be 0.
uint64_t groups_of(uint64_t elements, uint64_t per_group) { return (elements + per_group - 1) / per_group; }

}  // namespace

uint32_t pixel_chunks(uint32_t height, uint32_t width, uint32_t chunk) {
  // Multiplied in 64 bits so that large dimensions do not wrap. A 60 x 60 pattern in chunks of 256
  // gives 15 chunks.
  const uint64_t pixels = static_cast<uint64_t>(height) * width;
  const uint64_t size = std::max<uint32_t>(chunk, 1);
  const uint64_t chunks = (pixels + size - 1) / size;
  return static_cast<uint32_t>(std::clamp<uint64_t>(chunks, 1, kMaxPixelChunks));
}

void detector_sums(RefinementStage& stage, const MasterVariant& master, const DetectorModel& model,
                   const BufferSlot& patterns, uint32_t n, bool rotation_only) {
  if (n == 0) return;
  GpuSession& session = *stage.session;
  const uint32_t n_chunks = pixel_chunks(model.height, model.width, stage.pixel_chunk);
  const uint64_t sums_bytes = static_cast<uint64_t>(n) * kDetectorSums * 4;
  // `part` keeps one set of sums per item and chunk: 100 items with 15 chunks take 258,000 bytes,
  // against 17,200 for the reduced sums.
  ensure_buffer(session, stage.part, sums_bytes * n_chunks);
  ensure_buffer(session, stage.sums, sums_bytes);

  DetP p = base_uniform(model, master, n, n_chunks);
  p.flags = rotation_only ? kSumsFlagRotationOnly : 0;
  p.n_bins = 16;

  const uint32_t width = stage.sums_workgroup;
  int32_t sums = -1;
  // A width of 0 leaves the pipeline at -1, and the dispatch below then counts one workgroup
  // instead of dividing by zero.
  if (width != 0) {
    Result<int32_t> variant = variant_pipeline_for(session, "detector", shader_text(ShaderModuleId::Detector),
                                                   "SUMS_WG", "sums", width);
    if (variant.ok()) sums = variant.value();
  }
  BindEntry sum_entries[] = {{}, {2, stage.poses.index}, {3, patterns.index}, {5, stage.part.index},
                             {21, master.gradient.index}};
  const uint64_t invocations = static_cast<uint64_t>(n) * n_chunks;
  dispatch(session, sums, p, width != 0 ? groups_of(invocations, width) : 1, sum_entries, 5);

  // Folds the per-chunk parts into one set per item, so it must follow the pass that writes them.
  BindEntry reduce_entries[] = {{}, {6, stage.part.index}, {7, stage.sums.index}};
  dispatch(session, detector_pipeline(session, "detector/sums_reduce", "sums_reduce"), p,
           groups_of(static_cast<uint64_t>(n) * kDetectorSums, 64), reduce_entries, 3);
}

void refine_orientations(RefinementStage& stage, const MasterVariant& master, const DetectorModel& model,
                         const BufferSlot& patterns, uint32_t n, const RefineParams& params,
                         const BufferSlot& records, uint32_t out0) {
  if (n == 0) return;
  GpuSession& session = *stage.session;
  ensure_buffer(session, stage.state, std::max<uint64_t>(static_cast<uint64_t>(n) * kStateBytes, 16));
  ensure_buffer(session, stage.score, static_cast<uint64_t>(n) * 4);

  DetP p = base_uniform(model, master, n, pixel_chunks(model.height, model.width, stage.pixel_chunk));
  p.n_bins = params.nmi_bins;
  p.out0 = out0;
  p.mask[3] = params.start_scale;
  // A negative or NaN bound would reverse or unbound every step: take none.
  p.num[1] = params.largest_step >= 0 ? params.largest_step : 0.0f;
  p.num[2] = params.smallest_scale;
  p.num[3] = params.largest_scale;
  const uint64_t item_groups = groups_of(n, 64);

  // Builds the state from the starting poses, before the first step pass reads it.
  BindEntry init_entries[] = {{}, {9, stage.state.index}, {10, stage.poses.index}};
  dispatch(session, detector_pipeline(session, "detector/refine_init", "refine_init"), p, item_groups,
           init_entries, 3);

  // iterations + 1 evaluations: counted in 64 bits so that the largest
  // iteration count does not wrap to none.
  const uint64_t passes = static_cast<uint64_t>(params.iterations) + 1;
  const int32_t step = detector_pipeline(session, "detector/refine_step", "refine_step");
  // With 3 iterations there are 4 evaluations. The extra one judges the last pose tried, and its
  // flag marks the end of the search, after which the poses hold the best orientations.
  for (uint64_t pass = 1; pass <= passes; ++pass) {
    // Rotation only, because the search varies just the three rotation parameters.
    detector_sums(stage, master, model, patterns, n, true);
    DetP sp = p;
    sp.flags = pass == passes ? kStepFlagLastPass : 0;
    BindEntry step_entries[] = {{}, {8, stage.sums.index}, {9, stage.state.index}, {10, stage.poses.index}};
    dispatch(session, step, sp, item_groups, step_entries, 4);
  }

  BindEntry nmi_entries[] = {{}, {1, master.filtered.index}, {2, stage.poses.index}, {3, patterns.index},
                             {11, stage.score.index}};
  // Runs after the loop so that it scores the best poses. It takes one workgroup per item, where
  // the init, step and collect passes put 64 items in each.
  dispatch(session, detector_pipeline(session, "detector/nmi", "nmi"), p, n, nmi_entries, 5);

  // Comes last because it joins the final state with the scores just computed.
  BindEntry collect_entries[] = {{}, {14, stage.state.index}, {15, stage.score.index}, {16, records.index}};
  dispatch(session, detector_pipeline(session, "detector/collect", "collect"), p, item_groups, collect_entries,
           4);
}

}  // namespace pm
