/*
 * Records a chain of GPU filters over a batch of float images without waiting for results.
 * run_prep_chain checks settings and sizes, makes its work buffers, then moves the batch between
 * two slots, the caller's images and w1, while w2 and w3 hold blurs. plan_blur alone decides how a
 * sigma is run, so check_prep_chain_fits and prep_blur agree on the bytes needed. The fit check
 * has to come before the plain byte products, and a final copy returns the result to the caller's
 * buffer when the passes left it in w1.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "prep/prep_stage.h"
#include "scan/checked_size.h"

namespace pm {
namespace {

// Margin cells on each side of the wide blur's coarse grid.
constexpr uint32_t kCoarseMargin = 3;

// A failed lookup becomes -1 and is handed on to record_dispatch, as the dispatch helper below has
// no error return.
int32_t prep_pipeline(GpuSession& session, std::string_view label, std::string_view entry) {
  Result<int32_t> pipeline = pipeline_for(session, label, shader_text(ShaderModuleId::Prep), entry);
  return pipeline.ok() ? pipeline.value() : -1;
}

// One folded dispatch of a prep entry point with its own PrepP.
void dispatch(PrepStage& stage, std::string_view label, std::string_view entry, PrepP p, uint64_t workgroups,
              std::initializer_list<BindEntry> buffers) {
  GpuSession& session = *stage.session;
  const DispatchGrid grid = fold_workgroups(workgroups);
  // p is a by-value copy, so this leaves the caller's record untouched. The value has to be in
  // place before push_uniform reads the record.
  p.grid_x = grid.grid_x;
  BindEntry entries[kMaxBindEntries];
  entries[0] = push_uniform(session, &p, sizeof p);
  size_t count = 1;
  for (const BindEntry& entry_binding : buffers) entries[count++] = entry_binding;
  record_dispatch(session, prep_pipeline(session, label, entry), grid.x, grid.y, entries, count);
}

BindEntry bind(uint32_t binding, const BufferSlot& slot, uint64_t bytes) {
  return BindEntry{binding, slot.index, 0, bytes};
}

// Rounds up so a partial group still runs: 257 items in groups of 256 give 2 groups, and 0 items
// give 0.
uint64_t groups(uint64_t count, uint64_t size) { return (count + size - 1) / size; }

// x as a finite float: NaN and anything past the largest float become it.
float finite_float(double x) {
  // The negated test is what catches NaN, since comparisons with NaN are false and x > FLT_MAX
  // would let it through. The infinite 1/(2σ²) of sigma 0 also ends here.
  if (!(x <= FLT_MAX)) return FLT_MAX;
  return static_cast<float>(x);
}

// x clamped to [lo, hi] in doubles, NaN taken as lo.
double clamp_or_low(double x, double lo, double hi) {
  // NaN fails x >= lo and leaves here, so the integer casts in plan_blur get a number in range.
  if (!(x >= lo)) return lo;
  return x > hi ? hi : x;
}

// How a blur of sigma runs on h × w images. The box side and the radii are
// clamped in doubles before they become integers, so huge or infinite widths
// give a blur wider than the image (its mean) instead of overflowing, and a
// tiny sigma keeps a finite 1/(2σ²) (the identity) instead of a NaN centre tap.
struct BlurPlan {
  bool wide = false;
  uint32_t box = 1;     // s
  uint32_t radius = 1;  // taps (direct) or pixels (coarse)
  float k = 0;          // 1/(2σ²) or the residual's 1/(2x²)
  float spread_k = 0;   // 1/(2s²)
  uint32_t hs = 0, ws = 0, hp = 0, wp = 0;
};

// Chooses the method by s = floor(sigma / 6). Below sigma 12 the blur runs directly on pixels:
// sigma 2 gives radius 6 and k = 1/8. From 12 up it sums boxes of s pixels, blurs that coarse grid
// and spreads it back, so a 60 × 60 image with sigma 12 uses boxes of 2.
BlurPlan plan_blur(double sigma, uint32_t h, uint32_t w) {
  BlurPlan plan;
  const double most_box = static_cast<double>(std::max(h, w));
  const double most_radius = static_cast<double>(h) + static_cast<double>(w);
  const double s = clamp_or_low(std::floor(sigma / 6), 0, most_box);
  if (s <= 1) {
    plan.radius = static_cast<uint32_t>(clamp_or_low(std::ceil(3 * sigma), 1, most_radius));
    plan.k = finite_float(1 / (2 * sigma * sigma));
    return plan;
  }
  plan.wide = true;
  plan.box = static_cast<uint32_t>(s);
  // Variances of successive blurs add, so the coarse blur gets what the other two leave of sigma²:
  // s² belongs to the spreading Gaussian and (s² - 1)/12 to a box of s pixels. Sigma 12 with s = 2
  // leaves 144 - 4 - 0.25 = 139.75, so x is about 11.82 and the radius 48 pixels. As s is at most
  // sigma / 6, x2 is positive here.
  const double x2 = sigma * sigma - s * s - (s * s - 1) / 12;
  const double x = std::sqrt(std::max(x2, 0.0));
  plan.radius = static_cast<uint32_t>(clamp_or_low(std::ceil(4 * x), 1, most_radius));
  plan.k = finite_float(1 / (2 * x2));
  plan.spread_k = finite_float(1 / (2 * s * s));
  // Rounded up so a last partial box still has a cell: 61 rows in boxes of 2 give hs = 31, and the
  // margins make hp = 37.
  plan.hs = (h + plan.box - 1) / plan.box;
  plan.ws = (w + plan.box - 1) / plan.box;
  plan.hp = plan.hs + 2 * kCoarseMargin;
  plan.wp = plan.ws + 2 * kCoarseMargin;
  return plan;
}

// Bytes of each coarse buffer of a wide blur over n images; 0 on overflow.
uint64_t coarse_bytes(const BlurPlan& plan, uint32_t n, uint32_t w) {
  // Sized for the larger of the two biggest passes, hp × wp after coarse_cols and hp × w after
  // spread_rows. The earlier passes write fewer cells, so one size serves both buffers.
  return checked_mul(n, plan.hp, std::max(plan.wp, w), 8).value_or(0);
}

// 0 stands for overflow but also for an empty batch, so a caller has to tell the two apart.
uint64_t image_bytes(uint32_t n, uint32_t h, uint32_t w) { return checked_mul(n, h, w, 4).value_or(0); }

struct ClaheGeometry {
  uint32_t pad_h = 0, pad_w = 0, tile_h = 1, tile_w = 1;
};

// Pads the image to a multiple of tiles so that the tiles are equal: 60 rows in 8 tiles get pad_h
// = 4 and tile_h = 8. The outer modulo turns a full pad into 0 when the size already divides.
// tiles must not be 0, which run_prep_chain rules out first.
ClaheGeometry clahe_geometry(uint32_t h, uint32_t w, uint32_t tiles) {
  ClaheGeometry g;
  g.pad_h = (tiles - h % tiles) % tiles;
  g.pad_w = (tiles - w % tiles) % tiles;
  g.tile_h = std::max((h + g.pad_h) / tiles, 1u);
  g.tile_w = std::max((w + g.pad_w) / tiles, 1u);
  return g;
}

bool clahe_on(const PrepParams& params) { return params.clahe; }
// The fit check and the run both ask these helpers, so they agree on which passes take part. A
// mode without a positive sigma counts as off.
bool dynamic_on(const PrepParams& params) { return params.dynamic_mode != 0 && params.dynamic_sigma > 0; }
bool bandpass_on(const PrepParams& params) { return params.bandpass && params.bp_coarse > 0; }
bool fine_on(const PrepParams& params) { return params.bp_fine > 0.05; }

}  // namespace

uint64_t max_binding_bytes(const GpuSession& session) {
  return std::min(session.limits.max_storage_buffer_binding_size, session.limits.max_buffer_size);
}

void release_prep_buffers(GpuSession& session, PrepBuffers& buffers) {
  PrepStage& s = buffers.stage;
  for (BufferSlot* slot : {&s.w1, &s.w2, &s.w3, &s.hist, &s.cdf, &s.coarse_a, &s.coarse_b}) {
    release_buffer_slot(session, *slot);
  }
  for (VariantBuffers& v : buffers.variants) {
    release_buffer_slot(session, v.prepared);
    release_buffer_slot(session, v.upload);
  }
}

void prep_load(PrepStage& stage, const BufferSlot& raw, uint32_t n, uint32_t h, uint32_t w, PixelType pixel,
               const BufferSlot& image) {
  PrepP p;
  p.n = n;
  p.h = h;
  p.w = w;
  p.pixel = static_cast<uint32_t>(pixel);
  const uint64_t count = uint64_t{n} * h * w;
  // Rounded up to whole 32-bit words: 25 one-byte samples bind 28 bytes, so raw has to be that
  // long.
  const uint64_t raw_bytes = (count * bytes_per_sample(pixel) + 3) / 4 * 4;
  dispatch(stage, "prep/load", "load", p, groups(count, 256), {bind(1, raw, raw_bytes), bind(2, image, count * 4)});
}

// Splits the Gaussian into row and column passes. In the narrow case scratch must differ from src
// and destination, because a pass needs its neighbouring pixels unchanged while it writes.
ErrorCode prep_blur(PrepStage& stage, const PrepP& base, const BufferSlot& src, const BufferSlot& scratch,
                    const BufferSlot& destination, double sigma) {
  GpuSession& session = *stage.session;
  const uint32_t n = base.n, h = base.h, w = base.w;
  const uint64_t count = uint64_t{n} * h * w;
  const uint64_t bytes = count * 4;
  const BlurPlan plan = plan_blur(sigma, h, w);
  PrepP p = base;
  p.radius = plan.radius;
  p.k[0] = plan.k;
  if (!plan.wide) {
    dispatch(stage, "prep/blur_rows", "blur_rows", p, groups(count, 256), {bind(3, src, bytes), bind(2, scratch, bytes)});
    dispatch(stage, "prep/blur_cols", "blur_cols", p, groups(count, 256),
             {bind(3, scratch, bytes), bind(2, destination, bytes)});
    return ErrorCode::None;
  }
  const uint64_t coarse = coarse_bytes(plan, n, w);
  // Both the limit and the two allocations are settled before the first wide pass is recorded, so
  // these failures leave no half-recorded blur.
  if (coarse == 0 || coarse > max_binding_bytes(session)) return ErrorCode::OutOfMemory;
  ensure_buffer(session, stage.coarse_a, coarse);
  ensure_buffer(session, stage.coarse_b, coarse);
  if (stage.coarse_a.index == 0 || stage.coarse_b.index == 0) return ErrorCode::OutOfMemory;
  p.bin = plan.box;
  p.cpad = kCoarseMargin;
  p.k[2] = plan.spread_k;
  const uint64_t cells = uint64_t{n} * plan.hs * plan.ws;
  const uint64_t rows_out = uint64_t{n} * plan.hs * plan.wp;
  const uint64_t cols_out = uint64_t{n} * plan.hp * plan.wp;
  const uint64_t spread_out = uint64_t{n} * plan.hp * w;
  const uint64_t row_boxes = uint64_t{n} * plan.hp * plan.ws;  // one invocation per box of a line
  const uint64_t column_boxes = uint64_t{n} * plan.hs * w;     // and of a column
  const BufferSlot& a = stage.coarse_a;
  const BufferSlot& b = stage.coarse_b;
  // Grid per image after each pass: hs × ws in a, hs × wp in b, hp × wp in a, hp × w in b, then h
  // × w in destination. A pass reads what the one before it wrote, so the order, the a/b turns and
  // the bound sizes must change together.
  dispatch(stage, "prep/box_sum", "box_sum", p, groups(cells, 256), {bind(3, src, bytes), bind(9, a, cells * 8)});
  dispatch(stage, "prep/coarse_rows", "coarse_rows", p, groups(rows_out, 256),
           {bind(8, a, cells * 8), bind(9, b, rows_out * 8)});
  dispatch(stage, "prep/coarse_cols", "coarse_cols", p, groups(cols_out, 256),
           {bind(8, b, rows_out * 8), bind(9, a, cols_out * 8)});
  dispatch(stage, "prep/spread_rows", "spread_rows", p, groups(row_boxes, 256),
           {bind(8, a, cols_out * 8), bind(9, b, spread_out * 8)});
  dispatch(stage, "prep/spread_cols", "spread_cols", p, groups(column_boxes, 256),
           {bind(8, b, spread_out * 8), bind(2, destination, bytes)});
  return ErrorCode::None;
}

ErrorCode check_prep_chain_fits(const GpuSession& session, uint32_t n, uint32_t h, uint32_t w,
                                const PrepParams& params) {
  const uint64_t limit = max_binding_bytes(session);
  const uint64_t images = image_bytes(n, h, w);
  // A zero byte count beside a nonzero product means checked_mul overflowed; with an empty batch
  // both are zero.
  if (images == 0 && uint64_t{n} * h * w != 0) return ErrorCode::OutOfMemory;
  if (images > limit) return ErrorCode::OutOfMemory;
  if (params.background_present && uint64_t{h} * w * 4 > limit) return ErrorCode::OutOfMemory;
  if (clahe_on(params)) {
    const uint64_t t = params.clahe_tiles;
    const std::optional<uint64_t> words = checked_mul(n, t * t, params.clahe_bins, 4);
    if (!words || *words > limit) return ErrorCode::OutOfMemory;
  }
  // A narrow blur binds only image-sized buffers, which were tested above, so just the coarse pair
  // is measured here.
  auto blur_fits = [&](double sigma) {
    const BlurPlan plan = plan_blur(sigma, h, w);
    if (!plan.wide) return true;
    const uint64_t bytes = coarse_bytes(plan, n, w);
    return bytes != 0 && bytes <= limit;
  };
  if (dynamic_on(params) && !blur_fits(params.dynamic_sigma)) return ErrorCode::OutOfMemory;
  if (bandpass_on(params)) {
    if (!blur_fits(params.bp_coarse)) return ErrorCode::OutOfMemory;
    if (fine_on(params) && !blur_fits(params.bp_fine)) return ErrorCode::OutOfMemory;
  }
  return ErrorCode::None;
}

ErrorCode run_prep_chain(PrepStage& stage, const BufferSlot& images, uint32_t n, uint32_t h, uint32_t w,
                         const PrepParams& params) {
  GpuSession& session = *stage.session;
  const bool any = params.background_present || dynamic_on(params) || clahe_on(params) || bandpass_on(params) ||
                   params.normalize;
  // Leaves before the setting checks, so an empty batch or a record with no filter on succeeds
  // whatever the CLAHE values are. It also makes h·w nonzero for the division further down.
  if (!any || n == 0 || h == 0 || w == 0) return ErrorCode::None;
  if (clahe_on(params) && (params.clahe_tiles < 1 || params.clahe_tiles > kMaxClaheTiles || params.clahe_bins < 2)) {
    return ErrorCode::BadSetting;
  }
  // Comes before the plain products below: once it passes, n·h·w·4 is known not to overflow.
  PM_TRY(check_prep_chain_fits(session, n, h, w, params));
  const uint64_t count = uint64_t{n} * h * w;
  const uint64_t bytes = count * 4;
  if (images.index == 0 || images.size < bytes) return ErrorCode::OutOfRange;
  if (params.background_present && params.background.size < uint64_t{h} * w * 4) return ErrorCode::OutOfRange;

  // 1. Work buffers, and the CLAHE buffers, before anything is recorded.
  ensure_buffer(session, stage.w1, bytes);
  ensure_buffer(session, stage.w2, bytes);
  ensure_buffer(session, stage.w3, bytes);
  if (stage.w1.index == 0 || stage.w2.index == 0 || stage.w3.index == 0) return ErrorCode::OutOfMemory;
  const uint32_t tiles = params.clahe_tiles, bins = params.clahe_bins;
  // count / (h·w) is n again, as a 64-bit value that keeps the rest of the product in 64 bits. Two
  // images with 4 tiles per side and 64 bins take 2 · 16 · 64 · 4 = 8192 bytes.
  const uint64_t hist_bytes = clahe_on(params) ? count / (uint64_t{h} * w) * tiles * tiles * bins * 4 : 0;
  if (clahe_on(params)) {
    ensure_buffer(session, stage.hist, hist_bytes);
    ensure_buffer(session, stage.cdf, hist_bytes);
    if (stage.hist.index == 0 || stage.cdf.index == 0) return ErrorCode::OutOfMemory;
  }

  PrepP base;
  base.n = n;
  base.h = h;
  base.w = w;
  base.mask[0] = params.mask_row;
  base.mask[1] = params.mask_col;
  base.mask[2] = params.mask_radius2;
  const uint64_t pixel_groups = groups(count, 256);
  // current holds the newest images and spare is the other of images and w1, free to be
  // overwritten. A step that writes to spare exchanges the two afterwards; an in-place step leaves
  // them alone.
  const BufferSlot* current = &images;
  const BufferSlot* spare = &stage.w1;

  // 2. Static background.
  if (params.background_present) {
    dispatch(stage, "prep/background", "background", base, pixel_groups,
             {bind(2, images, bytes), bind(4, params.background, uint64_t{h} * w * 4)});
  }

  // 3. Dynamic background. After a static subtraction the residual has zero
  // mean, so dividing it by its own blur would divide by numbers near 0: it
  // is stretched to [0, 1] first.
  if (dynamic_on(params)) {
    const bool divide = params.dynamic_mode == 2;
    if (divide && params.background_present) {
      dispatch(stage, "prep/stretch", "stretch", base, n, {bind(2, images, bytes)});
    }
    // current is still images, so w1 is free: it is scratch for the blur first and then receives
    // the combined result.
    PM_TRY(prep_blur(stage, base, images, stage.w1, stage.w2, params.dynamic_sigma));
    PrepP p = base;
    p.op = divide ? 1 : 0;
    dispatch(stage, "prep/combine", "combine", p, pixel_groups,
             {bind(3, images, bytes), bind(4, stage.w2, bytes), bind(2, stage.w1, bytes)});
    current = &stage.w1;
    spare = &images;
  }

  // 4. CLAHE on the stretched images.
  if (clahe_on(params)) {
    const ClaheGeometry g = clahe_geometry(h, w, tiles);
    PrepP p = base;
    p.tiles = tiles;
    p.bins = bins;
    p.pad_h = g.pad_h;
    p.pad_w = g.pad_w;
    p.tile_h = g.tile_h;
    p.tile_w = g.tile_w;
    p.k[1] = static_cast<float>(params.clahe_clip);
    dispatch(stage, "prep/stretch", "stretch", p, n, {bind(2, *current, bytes)});
    // stage.hist is kept from run to run, so old counts have to be cleared before clahe_hist adds
    // new ones.
    clear_buffer(session, stage.hist.index, 0, hist_bytes);
    // The histogram pass covers the padding as well: 60 × 60 images with 8 tiles per side are
    // counted over 64 × 64.
    const uint64_t padded = uint64_t{n} * (h + g.pad_h) * (w + g.pad_w);
    dispatch(stage, "prep/clahe_hist", "clahe_hist", p, groups(padded, 256),
             {bind(3, *current, bytes), bind(5, stage.hist, hist_bytes)});
    dispatch(stage, "prep/clahe_cdf", "clahe_cdf", p, groups(uint64_t{n} * tiles * tiles, 64),
             {bind(5, stage.hist, hist_bytes), bind(6, stage.cdf, hist_bytes)});
    dispatch(stage, "prep/clahe_apply", "clahe_apply", p, pixel_groups,
             {bind(2, *spare, bytes), bind(3, *current, bytes), bind(7, stage.cdf, hist_bytes)});
    std::swap(current, spare);
  }

  // 5. Band pass: the fine blur (or the image itself) minus the coarse blur.
  if (bandpass_on(params)) {
    // Both blurs read current, so it must stay unchanged until combine. The fine result goes to w2
    // because spare is scratch again for the coarse blur.
    const BufferSlot* minuend = current;
    if (fine_on(params)) {
      PM_TRY(prep_blur(stage, base, *current, *spare, stage.w2, params.bp_fine));
      minuend = &stage.w2;
    }
    PM_TRY(prep_blur(stage, base, *current, *spare, stage.w3, params.bp_coarse));
    dispatch(stage, "prep/combine", "combine", base, pixel_groups,
             {bind(3, *minuend, bytes), bind(4, stage.w3, bytes), bind(2, *spare, bytes)});
    // An odd number of exchanges leaves the result in w1 and costs the final copy; dynamic
    // background followed by CLAHE, for example, is already back in images.
    std::swap(current, spare);
  }

  // 6. Zero mean and unit norm under the mask.
  if (params.normalize) dispatch(stage, "prep/normalize", "normalize", base, n, {bind(2, *current, bytes)});

  // 7. The images end where they started.
  if (current->index != images.index) copy_buffer(session, *current, 0, images, 0, bytes);
  return ErrorCode::None;
}

}  // namespace pm
