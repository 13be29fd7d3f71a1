/*
 * Derives a key for each phase and requested variant and rebuilds a master when its stored key
 * differs. A build uploads the original sheets, records blurs, CLAHE and symmetrisation on the
 * GPU, then reads the result back for the band-pass difference and standardisation in host memory.
 * The finished values are uploaded again, so the host copy and the filtered buffer agree, and the
 * gradient is recorded from them. Blurs and symmetrisation share the prep stage's buffer W1 as
 * scratch, so nothing may be kept there between them. The gradient dispatch is left recorded
 * without a sync of its own.
 */
#include "prep/master_sphere.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "gpu/submit.h"
#include "prep/prep_stage.h"
#include "prep/binning.h"

namespace pm {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

// Uniform record of the mastersph kernels (32 bytes).
struct MsP {
  uint32_t side = 0;
  uint32_t grid_x = 0;
  uint32_t radius = 0;
  uint32_t n_ops = 0;
  // The meaning depends on the kernel: the blur gets a spacing and an exponent factor, the
  // gradient gets the sheet pixel size in radians.
  float k[4] = {0, 0, 0, 0};
};
static_assert(sizeof(MsP) == 32);

// Records one mastersph kernel over the 2 side^2 pixels of both sheets.
// `buffers` are the kernel's bindings after the uniform block.
void dispatch_mastersph(GpuSession& session, std::string_view entry, MsP params, const BindEntry* buffers,
                        size_t count) {
  // The side is widened before multiplying so that the product is formed in 64 bits.
  const uint64_t pixels = 2 * static_cast<uint64_t>(params.side) * params.side;
  // One workgroup is counted per 256 pixels, rounded up: side 100 has 20000 pixels and takes 79
  // groups.
  const DispatchGrid grid = fold_workgroups((pixels + 255) / 256);
  // The grid width has to be in the record before push_uniform takes it. The parameters came by
  // value, so the caller's record is unchanged.
  params.grid_x = grid.grid_x;
  BindEntry entries[kMaxBindEntries];
  entries[0] = push_uniform(session, &params, sizeof params);
  // Entry 0 is the uniform block, so count may be at most kMaxBindEntries − 1.
  for (size_t i = 0; i < count; ++i) entries[i + 1] = buffers[i];
  const std::string label = pipeline_label("mastersph", entry);
  Result<int32_t> pipeline = pipeline_for(session, label, shader_text(ShaderModuleId::Mastersph), entry);
  record_dispatch(session, pipeline.ok() ? pipeline.value() : -1, grid.x, grid.y, entries, count + 1);
}

// The key of a variant whose master is used raw: no blur step, no filter
// widths (as without a pattern source).
MasterVariantKey raw_key(const Settings& settings) {
  MasterVariantKey key;
  key.master_smooth = settings.master_smooth;
  key.bandpass = settings.bandpass ? 1 : 0;
  key.clahe = settings.clahe ? 1 : 0;
  key.valid = 1;
  return key;
}

// Widths are squared when variances are added, so a finite width is not enough: 1e200 is finite
// but its square overflows. NaN fails as well.
bool finite_square(double x) { return std::isfinite(x * x); }

// Zero mean and unit deviation over both sheets, in doubles.
void standardize(std::vector<float>& values) {
  if (values.empty()) return;
  double sum = 0;
  for (float v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0;
  for (float v : values) squares += (v - mean) * (v - mean);
  // The floor keeps a constant master from dividing 0 by 0.
  const double deviation = std::max(std::sqrt(squares / static_cast<double>(values.size())), 1e-30);
  for (float& v : values) v = static_cast<float>((v - mean) / deviation);
}

// The symmetrisation over the phase's operators: filtered -> work, then back.
ErrorCode symmetrize(GpuSession& session, const Phase& phase, BufferSlot& filtered, BufferSlot& work) {
  const size_t n = phase.operators.size();
  std::vector<float> rows;
  try {
    // Each operator takes three rows of four floats, the fourth being padding that stays 0. Row 2,
    // column 1 of operator 1 lands at 12 + 8 + 1 = 21, taken from element 7 of its matrix.
    rows.assign(12 * n, 0.0f);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  for (size_t g = 0; g < n; ++g) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) rows[12 * g + 4 * r + c] = static_cast<float>(phase.operators[g][3 * r + c]);
    }
  }
  const uint64_t plane = static_cast<uint64_t>(phase.side) * phase.side;
  BufferSlot ops;
  ensure_buffer(session, ops, rows.size() * sizeof(float));
  ensure_buffer(session, work, 8 * plane);
  // Index 0 marks a slot without a buffer. The operator buffer is local and must be released on
  // this path; the work buffer belongs to the stage and stays.
  if (ops.index == 0 || work.index == 0) {
    release_buffer_slot(session, ops);
    return ErrorCode::OutOfMemory;
  }
  write_buffer(session, ops.index, rows.data(), rows.size() * sizeof(float));
  MsP params;
  params.side = phase.side;
  params.n_ops = static_cast<uint32_t>(n);
  const BindEntry buffers[] = {{1, filtered.index, 0, 0}, {2, work.index, 0, 0}, {3, ops.index, 0, 0}};
  dispatch_mastersph(session, "symmetrize", params, buffers, 3);
  // The kernel writes into the work buffer, but later steps read `filtered`, so the average has to
  // be copied back.
  copy_buffer(session, work, 0, filtered, 0, 8 * plane);
  release_buffer_slot(session, ops);
  return ErrorCode::None;
}

// Rebuilds one variant's filtered master, gradient and host copy for `key`.
ErrorCode build_master_variant(Engine& engine, const Phase& phase, MasterVariant& mv, const MasterVariantKey& key) {
  GpuSession& session = engine.gpu;
  // Invalid until the build has ended: a failure below leaves a half-built
  // master that no later key may match.
  mv.key.valid = 0;
  const uint32_t side = phase.side;
  const uint64_t plane = static_cast<uint64_t>(side) * side;
  const uint64_t count = 2 * plane;
  if (side < 2 || phase.sheets.size() != count) return ErrorCode::NotAMasterPattern;
  // The gradient is the largest binding of the master's kernels.
  if (plane > max_binding_bytes(session) / 32) return ErrorCode::OutOfMemory;
  try {
    if (mv.host.size() != count) mv.host.assign(count, 0.0f);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  // A rebuild starts from the phase's original sheets, so filters do not accumulate over earlier
  // builds.
  std::memcpy(mv.host.data(), phase.sheets.data(), count * sizeof(float));
  ensure_buffer(session, mv.filtered, 8 * plane);
  if (mv.filtered.index == 0) return ErrorCode::OutOfMemory;
  write_buffer(session, mv.filtered.index, mv.host.data(), 8 * plane);
  mv.side = side;

  if (key.blur_step != kNoBlurStep) {
    // q is the number of sheet pixels per variant pixel, recovered from the quantised step: step
    // 14 gives about 1.98. Multiplying by it turns widths in variant pixels into sheet pixels.
    const double q = std::pow(1.05, key.blur_step);
    const double smooth = key.master_smooth * q;
    const double fine = key.bp_fine * q;
    const double coarse = key.bp_coarse * q;
    // 0.05 is also the width up to which sphere_blur_passes returns nothing. With no filter to
    // apply, the sheets skip standardisation too and keep their original values.
    if (smooth > 0.05 || key.bandpass || key.clahe) {
      PrepStage& stage = engine.prep.stage;
      bool band_pass = false;
      double band_fine = 0;
      if (key.clahe) {
        // CLAHE only exists on the flat sheets; the average over the
        // symmetry operators afterwards gives the symmetry back.
        master_sphere_blur(stage, mv.filtered, side, smooth);
        PrepParams clahe;
        clahe.clahe = true;
        clahe.clahe_clip = key.clahe_clip;
        clahe.clahe_tiles = static_cast<uint32_t>(key.clahe_tiles);
        clahe.clahe_bins = static_cast<uint32_t>(key.clahe_bins);
        // The two sheets go through the chain as two square patterns.
        PM_TRY(run_prep_chain(stage, mv.filtered, 2, side, side, clahe));
        if (phase.operators.size() > 1) PM_TRY(symmetrize(session, phase, mv.filtered, stage.w1));
        // The smoothing was applied before CLAHE, so only the fine width is still due.
        band_pass = key.bandpass;
        band_fine = fine;
      } else if (key.bandpass) {
        band_pass = true;
        // Successive Gaussian blurs add in variance, so smoothing and fine blur become one: widths
        // 3 and 4 give 5.
        band_fine = std::sqrt(smooth * smooth + fine * fine);
      } else {
        master_sphere_blur(stage, mv.filtered, side, smooth);
      }
      if (band_pass) {
        std::vector<float> coarse_copy;
        try {
          coarse_copy.assign(count, 0.0f);
        } catch (const std::bad_alloc&) {
          return ErrorCode::OutOfMemory;
        }
        BufferSlot blurred;
        ensure_buffer(session, blurred, 8 * plane);
        if (blurred.index == 0) return ErrorCode::OutOfMemory;
        // The copy must precede both blurs, since master_sphere_blur works in place and the coarse
        // blur has to start from the same input as the fine one.
        copy_buffer(session, mv.filtered, 0, blurred, 0, 8 * plane);
        master_sphere_blur(stage, mv.filtered, side, band_fine);
        master_sphere_blur(stage, blurred, side, coarse);
        // The host vectors must keep their storage until sync_gpu has completed the readbacks.
        schedule_readback(session, mv.filtered.index, mv.host.data(), 8 * plane);
        schedule_readback(session, blurred.index, coarse_copy.data(), 8 * plane);
        // The status is held back so that the local buffer is released on failure as well.
        const ErrorCode synced = sync_gpu(session);
        release_buffer_slot(session, blurred);
        PM_TRY(synced);
        // Fine blur minus coarse blur is the band pass.
        for (uint64_t i = 0; i < count; ++i) mv.host[i] -= coarse_copy[i];
      } else {
        schedule_readback(session, mv.filtered.index, mv.host.data(), 8 * plane);
        PM_TRY(sync_gpu(session));
      }
      // Standardising happens in host memory, so the result has to be written back for the GPU
      // copy to match.
      standardize(mv.host);
      write_buffer(session, mv.filtered.index, mv.host.data(), 8 * plane);
    }
  }

  ensure_buffer(session, mv.gradient, 32 * plane);
  if (mv.gradient.index == 0) return ErrorCode::OutOfMemory;
  MsP params;
  params.side = side;
  // The square of side sqrt(2π) is divided into `side` pixels, so this is one sheet pixel in
  // radians, about 0.005 for side 501.
  params.k[0] = static_cast<float>(kSqrtTwoPi / side);
  const BindEntry buffers[] = {{1, mv.filtered.index, 0, 0}, {4, mv.gradient.index, 0, 0}};
  dispatch_mastersph(session, "gradient", params, buffers, 2);

  // The key becomes valid after the last step that can return an error. The generation lets
  // holders of older results notice that the contents changed.
  mv.key = key;
  mv.key.valid = 1;
  mv.generation += 1;
  return ErrorCode::None;
}

}  // namespace

MasterVariantKey master_variant_key(const Settings& settings, const Geometry& geometry, uint32_t stored_height,
                                    double factor, uint32_t height, uint32_t width, uint32_t side) {
  const MasterVariantKey none = raw_key(settings);
  // Without a source, or with a variant too small to use, there is no pixel scale to match, so the
  // raw key is returned.
  if (stored_height == 0 || height < 4 || width < 4) return none;
  // Angle of one stored detector pixel, then of one variant pixel, in radians.
  double angle;
  if (settings.pixel_angle_deg > 0) {
    angle = settings.pixel_angle_deg * kDegToRad;
  } else {
    // This is the source distance in stored pixels, and its inverse is the small-angle size of one
    // pixel. Zero or negative distances are raised to 1e-9, while NaN passes through and is
    // rejected by the test of s.
    const double distance = geometry.pc_z * stored_height;
    angle = 1.0 / (std::isnan(distance) ? distance : std::max(distance, 1e-9));
  }
  // With pc_z 0.5, 480 stored rows, factor 8 and side 501, the angle is 1 / 240 and s is about
  // 6.66.
  const double s = angle * factor * side / kSqrtTwoPi;  // one variant pixel in sheet pixels
  if (!(s > 0) || !std::isfinite(s)) return none;
  // Rounding the logarithm keeps q within about 2.5 % of s: 6.66 gives step 39, and 1.05^39 is
  // about 6.70.
  const double step = std::round(std::log(s) / std::log(1.05));
  // The negated test also rejects NaN. The lower bound is strict because INT32_MIN itself means no
  // blur step.
  if (!(step > static_cast<double>(kNoBlurStep) && step <= static_cast<double>(INT32_MAX))) return none;

  MasterVariantKey key = none;
  key.blur_step = static_cast<int32_t>(step);
  if (settings.bandpass) {
    // The settings are in stored pixels, the key in variant pixels. With the band pass off both
    // widths stay 0, so editing them triggers no rebuild.
    key.bp_fine = settings.bp_fine / factor;
    key.bp_coarse = settings.bp_coarse / factor;
  }
  const double q = std::pow(1.05, key.blur_step);
  // The widths are tested after scaling by q, in the form the build will use them.
  if (!finite_square(settings.master_smooth * q) || !finite_square(key.bp_fine * q) ||
      !finite_square(key.bp_coarse * q)) {
    return none;
  }
  if (settings.clahe) {
    key.clahe_clip = settings.clahe_clip;
    key.clahe_bins = static_cast<int32_t>(settings.clahe_bins);
    // A tile covers height / clahe_grid variant pixels, or s times as many sheet pixels. With side
    // 501, s = 6.66, height 60 and grid 4, that is 501 / 99.9, rounded to 5 tiles.
    const double tiles = std::round(side / (s * (height / static_cast<double>(settings.clahe_grid))));
    // NaN is replaced before the clamp because converting it to an integer is undefined.
    key.clahe_tiles = static_cast<int32_t>(std::isnan(tiles) ? 1 : std::clamp(tiles, 1.0, 64.0));
  }
  return key;
}

// Sigma 5 gives 2, 4 and about 2.24: the variance 25 loses 4, then 16, and the remaining 5 is less
// than 8², so the last pass takes its root.
std::vector<double> sphere_blur_passes(double sigma) {
  std::vector<double> passes;
  if (!(sigma > 0.05) || !std::isfinite(sigma * sigma)) return passes;
  double v = sigma * sigma;
  double o = std::min(sigma, 2.0);
  while (true) {
    // A remainder under 2 % of v is folded into this pass instead of costing another: at v = 16.2
    // and o = 4, one pass of about 4.02 finishes the blur.
    if (v < o * o || v - o * o < 0.02 * v) o = std::sqrt(v);
    passes.push_back(o);
    v -= o * o;
    // The subtraction may leave a rounding residue, which must not start a further pass.
    if (v <= 1e-6) break;
    o *= 2;
  }
  return passes;
}

void master_sphere_blur(PrepStage& stage, const BufferSlot& master, uint32_t side, double sigma) {
  GpuSession& session = *stage.session;
  BufferSlot& work = stage.w1;
  std::vector<double> passes;
  try {
    passes = sphere_blur_passes(sigma);
  } catch (const std::bad_alloc&) {
    session.pipeline_failed = true;  // reported by the next sync point
    return;
  }
  if (passes.empty()) return;
  const uint64_t bytes = 8 * static_cast<uint64_t>(side) * side;
  ensure_buffer(session, work, bytes);
  const BufferSlot* from = &master;
  const BufferSlot* to = &work;
  for (double deviation : passes) {
    // The angle per sheet pixel converts the deviation, so the kernel works on distances along the
    // sphere.
    const double x = deviation * kSqrtTwoPi / side;  // radians
    MsP params;
    params.side = side;
    params.radius = 4;
    params.k[0] = static_cast<float>(0.6 * x);
    // This is the factor 1 / (2x²) of a Gaussian's exponent, computed once here in doubles.
    params.k[1] = static_cast<float>(1.0 / (2.0 * x * x));
    const BindEntry buffers[] = {{1, from->index, 0, 0}, {2, to->index, 0, 0}};
    dispatch_mastersph(session, "sphere_blur", params, buffers, 2);
    std::swap(from, to);
  }
  // The result sits in W1 after an odd number of passes, as with the three for sigma 5, and has to
  // be copied back.
  if (from == &work) copy_buffer(session, work, 0, master, 0, bytes);
}

ErrorCode prepare_masters(Engine& engine, const uint8_t* variants, size_t count) {
  if (engine.phases.empty()) return ErrorCode::NoPhases;
  // A failed header is not returned as an error: the sizes stay 0 and the key comes out raw, so
  // masters can be prepared before a scan is opened.
  const Result<ScanHeader> header = scan_header(engine);
  for (Phase& phase : engine.phases) {
    for (size_t i = 0; i < count; ++i) {
      // The mask keeps the index inside the two masters a phase holds.
      const uint8_t variant = variants[i] & 1;
      const double factor = variant_factor(engine, static_cast<PatternVariant>(variant));
      uint32_t stored_height = 0, height = 0, width = 0;
      if (header.ok()) {
        stored_height = header.value().height;
        // A variant below 4 × 4 leaves its sizes 0: the raw master.
        const Result<PatternSize> size = binned_size(header.value().height, header.value().width, factor);
        if (size.ok()) {
          height = size.value().height;
          width = size.value().width;
        }
      }
      const MasterVariantKey key =
          master_variant_key(engine.settings, engine.geometry, stored_height, factor, height, width, phase.side);
      MasterVariant& mv = phase.masters[variant];
      if (mv.key.valid && mv.key == key) continue;
      // The first failure ends the loop. Masters finished before it keep their valid keys and are
      // skipped by the next call.
      PM_TRY(build_master_variant(engine, phase, mv, key));
    }
  }
  return ErrorCode::None;
}

void release_master_variants(GpuSession& session, MasterVariant (&variants)[2]) {
  for (MasterVariant& mv : variants) {
    release_buffer_slot(session, mv.filtered);
    release_buffer_slot(session, mv.gradient);
    // Swapping with an empty vector gives the memory back, which clear() would not.
    std::vector<float>().swap(mv.host);
    // A default key is invalid, so the next prepare_masters rebuilds. The generation is left alone
    // and goes on counting from its old value.
    mv.key = MasterVariantKey{};
    mv.side = 0;
  }
}

}  // namespace pm
