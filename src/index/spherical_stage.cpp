/*
 * Turns a batch of patterns into harmonic coefficients through a fixed sequence of GPU passes,
 * each working on what an earlier one left in the grid or coefficient slot. The CPU side sizes the
 * buffers, fills one uniform record and works out how many workgroups each kernel needs. The items
 * and grid slots are reused by every transform, while coefficients and statistics go to slots the
 * caller picks, which keeps window results apart from those of the pattern batch.
 */
#include "index/spherical_stage.h"

#include <algorithm>
#include <bit>

#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "scan/checked_size.h"

namespace pm {

namespace {

// A pipeline that cannot be had becomes -1, which sphere_dispatch passes on to record_dispatch.
int32_t sphere_pipeline(GpuSession& session, std::string_view entry) {
  const std::string label = pipeline_label("sphere", entry);
  Result<int32_t> r = pipeline_for(session, label, shader_text(ShaderModuleId::Sphere), entry);
  return r.ok() ? r.value() : -1;
}

// Records g workgroups (at least one) of a sphere kernel with its record.
void sphere_dispatch(GpuSession& session, std::string_view entry, uint64_t g, SphP record,
                     std::initializer_list<BindEntry> buffers) {
  // record is a copy, so the grid_x set here serves this dispatch alone and one SphP can be handed
  // to kernels of different sizes.
  const DispatchGrid grid = fold_workgroups(std::max<uint64_t>(g, 1));
  record.grid_x = grid.grid_x;
  BindEntry entries[kMaxBindEntries];
  size_t count = 0;
  entries[count++] = push_uniform(session, &record, sizeof record);
  for (const BindEntry& e : buffers) entries[count++] = e;
  record_dispatch(session, sphere_pipeline(session, entry), grid.x, grid.y, entries, count);
}

// One legendre invocation: kLegendreBlock consecutive l of one m for
// kLegendreItems items (LEG_L and LEG_K in sphere.wgsl).
constexpr uint32_t kLegendreBlock = 8;
constexpr uint32_t kLegendreItems = 4;

BindEntry bind(uint32_t binding, const BufferSlot& slot) { return BindEntry{binding, slot.index, 0, 0}; }

}  // namespace

ErrorCode sphere_transform(SphericalStage& stage, const BufferSlot& patterns, const SphereItem* items, uint32_t n,
                           const DetectorModel& window, uint32_t flags, BufferSlot& coefficients,
                           BufferSlot& statistics) {
  GpuSession& session = *stage.session;
  const ShPlan* plan = stage.plans->current;
  if (plan == nullptr) return ErrorCode::OutOfRange;
  const uint32_t p = plan->p, B = plan->bandwidth, pairs = plan->pair_count;
  const uint64_t points = static_cast<uint64_t>(p) * 2 * p;
  // Bands of rings per item in backproject and window_center (sph_band and
  // sph_segments in sphere.wgsl).
  const uint32_t band = std::clamp<uint32_t>(8192 / (2 * p), 1, p);
  // A band holds at most 8192 points. p = 64 fits in one band of 64 rings; p = 128 gives bands of
  // 32 rings and so 4 segments.
  const uint32_t segments = (p + band - 1) / band;
  // Each band adds two 8-byte elements behind the grids: one item at p = 128 takes (32768 + 2 · 4)
  // · 8 = 262208 bytes.
  const auto grid_bytes = checked_mul(n, points + 2 * segments, 8, 1);
  const auto coefficient_bytes = checked_mul(n, pairs, 8, 1);
  if (!grid_bytes || !coefficient_bytes) return ErrorCode::OutOfMemory;

  ensure_buffer(session, stage.items, uint64_t{n} * 16);
  ensure_buffer(session, stage.grid, *grid_bytes);
  ensure_buffer(session, coefficients, *coefficient_bytes);
  ensure_buffer(session, statistics, uint64_t{n} * 16);
  // Checked before the first dispatch, so that running out of memory leaves no partly recorded
  // transform.
  if (stage.items.index == 0 || stage.grid.index == 0 || coefficients.index == 0 || statistics.index == 0) {
    return ErrorCode::OutOfMemory;
  }
  // items is not touched when n is 0.
  if (n > 0) write_buffer(session, stage.items.index, items, uint64_t{n} * 16);

  SphP record{};
  record.n_items = n;
  record.n_theta = p;
  record.n_phi = 2 * p;
  record.bw = B;
  record.pat_h = window.height;
  record.pat_w = window.width;
  record.n_pairs = pairs;
  record.flags = flags;
  // Each vector fills three of four floats; the fourth pads it to 16 bytes and stays 0.
  for (int i = 0; i < 3; ++i) {
    record.c0[i] = window.c0[i];
    record.c1[i] = window.c1[i];
    record.c2[i] = window.c2[i];
  }
  record.mask[0] = window.mask[0];
  record.mask[1] = window.mask[1];
  record.mask[2] = window.mask[2];

  // backproject and window_center run one workgroup per band of rings of an
  // item; the bands' window sums follow the items' grids in the grid slot.
  const uint64_t workgroups = uint64_t{n} * segments;
  sphere_dispatch(session, "backproject", workgroups, record,
                  {bind(1, stage.items), bind(2, patterns), bind(3, plan->rings), bind(4, stage.grid)});
  // Has to run between backproject, which writes the band sums, and the FFT, which replaces the
  // ring values in place. The statistics it writes are bound again by sh_norm.
  sphere_dispatch(session, "window_center", workgroups, record, {bind(4, stage.grid), bind(8, statistics)});
  // n·p rings fit 32 bits: the grid of n items is indexed in 32 bits too.
  fft_lines_pass(stage, stage.grid, 2 * p, static_cast<uint32_t>(std::min<uint64_t>(uint64_t{n} * p, UINT32_MAX)), B);
  // Row r of blocks starts at l = m + 8r and exists for the B - 8r values of m that leave it below
  // B. Summed over the rows, B = 64 gives 64 + 56 + … + 8 = 288 blocks, which is 512 - 224 in the
  // formula. Ten items form 3 groups of four, hence 864 invocations and 4 workgroups of 256.
  const uint64_t rows = (B + kLegendreBlock - 1) / kLegendreBlock;
  const uint64_t blocks = rows * B - kLegendreBlock * rows * (rows - 1) / 2;
  const uint64_t invocations = (uint64_t{n} + kLegendreItems - 1) / kLegendreItems * blocks;
  sphere_dispatch(session, "legendre", (invocations + 255) / 256, record,
                  {bind(4, stage.grid), bind(5, plan->legendre), bind(7, coefficients)});
  // Comes last because it scales the finished coefficients; one workgroup serves one item.
  sphere_dispatch(session, "sh_norm", n, record, {bind(6, plan->pairs), bind(7, coefficients), bind(8, statistics)});
  return ErrorCode::None;
}

void fft_lines_pass(SphericalStage& stage, const BufferSlot& data, uint32_t n, uint32_t lines, uint32_t keep,
                    uint32_t zero_half) {
  GpuSession& session = *stage.session;
  const ShPlan* plan = stage.plans->current;
  FftP record{};
  record.n = n;
  record.log2n = static_cast<uint32_t>(std::countr_zero(n));
  record.keep = keep;
  record.n_lines = lines;
  record.stored = n;
  record.tw_len = kTwiddleCount;
  // At n / 2 the skipped range is empty, so a larger zero_half is cut back to reading the whole
  // line.
  record.pad0 = std::min(zero_half, n / 2);
  record.sign = -1;
  record.scale = 1;
  // An invocation takes a line of 64 points or two of 32; a workgroup takes
  // 2048 / n lines of 256 or 512 points and 1024 / n of any other length.
  const uint32_t wg = std::max<uint32_t>(stage.plans->wg_fft, 1);
  uint32_t lpw = kTwiddleCount / std::max<uint32_t>(n, 1);
  if (n == 64) lpw = wg;
  if (n == 32) lpw = 2 * wg;
  // With wg = 64 a workgroup takes 128 lines of 32 points, 64 of 64, 8 of 128 or of 256, and 1 of
  // 1024. These counts must agree with what the fft_lines kernel takes, or lines would be left
  // out.
  if (n == 256 || n == 512) lpw = 2 * kTwiddleCount / n;
  const DispatchGrid grid = fold_workgroups(std::max<uint64_t>((uint64_t{lines} + lpw - 1) / lpw, 1));
  record.grid_x = grid.grid_x;
  Result<int32_t> pipeline = variant_pipeline_for(session, "fft", shader_text(ShaderModuleId::Fft), "FFT_WG",
                                                  "fft_lines", stage.plans->wg_fft);
  // Without a current plan an empty slot stands in for the twiddles, so that the null pointer is
  // not followed.
  const BindEntry entries[] = {push_uniform(session, &record, sizeof record), bind(1, data),
                               bind(2, plan != nullptr ? plan->twiddles : BufferSlot{})};
  record_dispatch(session, pipeline.ok() ? pipeline.value() : -1, grid.x, grid.y, entries, 3);
}

// A default-constructed stage has no session, and nothing is released then. A slot added to
// SphericalStage has to be added to this list too, or its buffer is not released here.
void destroy_spherical_stage(SphericalStage& stage) {
  if (stage.session == nullptr) return;
  for (BufferSlot* slot :
       {&stage.items, &stage.grid, &stage.coefficients, &stage.statistics, &stage.spectrum, &stage.candidate_values,
        &stage.candidate_indices, &stage.best, &stage.peaks, &stage.window_coefficients, &stage.window_statistics,
        &stage.window_volume_f, &stage.window_volume_f2}) {
    release_buffer_slot(*stage.session, *slot);
  }
}

}  // namespace pm
