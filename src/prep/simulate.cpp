/*
 * Projects one phase's filtered master onto the detector for a list of cells and orientations, and
 * reads the patterns back to the caller. simulate_patterns validates its lengths, has the masters
 * prepared, then works in chunks: fill the items, upload them, dispatch, read back, wait. The
 * chunks share the poses and sims buffers of engine.refine, so whatever those held before is
 * overwritten.
 */
#include "prep/simulate.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/engine.h"
#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "gpu/submit.h"
#include "prep/binning.h"
#include "prep/detector_model.h"
#include "prep/master_sphere.h"
#include "prep/prep_stage.h"
#include "scan/checked_size.h"

namespace pm {
namespace {

// One item of the detector kernels: the cell's detector position and the
// pattern index, then the orientation.
struct Item {
  float t[3];
  float pattern;
  float q[4];
};
// The items are uploaded as raw bytes and bound by sizeof(Item), so a change of size here has to
// be matched in the detector kernels.
static_assert(sizeof(Item) == 32);

}  // namespace

ErrorCode simulate_patterns(Engine& engine, uint32_t phase, const uint64_t* cells, uint64_t n,
                            const float* orientations, uint64_t orientation_count, PatternVariant variant,
                            float* output, uint64_t output_count) {
  if (phase >= engine.phases.size()) return ErrorCode::NoSuchPhase;
  if (engine.source.kind == SourceKind::None) return ErrorCode::NoScan;
  Result<PatternSize> size = binned_pattern_size(engine, variant);
  if (!size.ok()) return size.error();
  const uint64_t pixels = uint64_t{size.value().height} * size.value().width;
  const auto orientation_floats = checked_mul(n, 4);
  const auto output_floats = checked_mul(n, pixels);
  // The products are checked before they are compared, so a wrapped count cannot match a short
  // array by chance.
  if (!orientation_floats || !output_floats || !checked_mul(n, sizeof(Item))) return ErrorCode::BadLength;
  if (orientation_count != *orientation_floats || output_count != *output_floats) return ErrorCode::BadLength;
  if (n > 0 && (cells == nullptr || orientations == nullptr || output == nullptr)) return ErrorCode::BadLength;
  // Follows the length checks, so n = 0 succeeds only when both counts are 0 too.
  if (n == 0) return ErrorCode::None;

  const uint8_t variant_byte = static_cast<uint8_t>(variant);
  PM_TRY(prepare_masters(engine, &variant_byte, 1));
  Result<DetectorModel> model = detector_uniform(engine, variant);
  if (!model.ok()) return model.error();
  // Taken after prepare_masters, which is what fills the variant's filtered master. The mask keeps
  // the index at 0 or 1.
  const MasterVariant& mv = engine.phases[phase].masters[variant_byte & 1];

  // Patterns per dispatch: as many as one sims binding may hold.
  GpuSession& session = engine.gpu;
  const uint64_t pattern_bytes = pixels * 4;
  // With a limit of 128 MiB and 60 × 60 patterns of 14400 bytes a chunk holds 9320 patterns. A
  // result of 0 means that a single pattern is already too large for one binding.
  const uint64_t per_chunk = std::min(n, max_binding_bytes(session) / pattern_bytes);
  if (per_chunk == 0) return ErrorCode::OutOfMemory;
  std::vector<Item> items;
  try {
    items.resize(per_chunk);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }

  DetP params = detp_from_model(model.value());
  params.side = mv.side;
  // At least 1, so the division below is defined. With pixel_chunk 256, 3600 pixels give 15
  // chunks, the last one partial; the count is held within 1 to 1024.
  const uint64_t chunk_pixels = std::max<uint32_t>(engine.refine.pixel_chunk, 1);
  params.n_chunks = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>((pixels + chunk_pixels - 1) / chunk_pixels, 1), 1024));
  params.n_bins = 16;
  params.num[0] = static_cast<float>(kSqrtTwoPi / std::max<uint32_t>(mv.side, 2));
  Result<int32_t> pipeline =
      pipeline_for(session, "detector/project", shader_text(ShaderModuleId::Detector), "project");
  RefinementStage& stage = engine.refine;

  for (uint64_t first = 0; first < n; first += per_chunk) {
    // The last chunk may be shorter: 10000 patterns in chunks of 9320 leave 680. That is why
    // n_items and grid_x are set again and the uniform is pushed anew in each round.
    const uint64_t m = std::min(per_chunk, n - first);
    for (uint64_t i = 0; i < m; ++i) {
      Result<std::array<float, 3>> t = pattern_centre_shift(engine, engine.geometry, cells[first + i], variant);
      if (!t.ok()) return t.error();
      Item& item = items[i];
      std::memcpy(item.t, t.value().data(), sizeof item.t);
      item.pattern = 0;
      std::memcpy(item.q, orientations + 4 * (first + i), sizeof item.q);
    }
    upload_records(session, stage.poses, items.data(), m);
    ensure_buffer(session, stage.sims, m * pattern_bytes);
    if (stage.poses.index == 0 || stage.sims.index == 0) return ErrorCode::OutOfMemory;
    const DispatchGrid grid = fold_workgroups((m * pixels + 255) / 256);
    params.n_items = static_cast<uint32_t>(m);
    params.grid_x = grid.grid_x;
    const BindEntry entries[] = {push_uniform(session, &params, sizeof params),
                                 {1, mv.filtered.index, 0, 0},
                                 {2, stage.poses.index, 0, m * sizeof(Item)},
                                 {4, stage.sims.index, 0, m * pattern_bytes}};
    record_dispatch(session, pipeline.ok() ? pipeline.value() : -1, grid.x, grid.y, entries, 4);
    schedule_readback(session, stage.sims.index, output + first * pixels, m * pattern_bytes);
    // Waits before the next round, which reuses poses and sims; the readback into this slice of
    // output has to be finished by then.
    PM_TRY(sync_gpu(session));
  }
  return ErrorCode::None;
}

}  // namespace pm
