/*
 * Records the GPU passes that correlate harmonic coefficients with a phase's master volumes and
 * reduce the result to a denominator table or to one peak per item. Both so3_volume and
 * so3_peak_search start with so3_spectrum and then read the stage's spectrum slot, which the next
 * call overwrites. so3_denominators runs so3_volume twice, and its table is what so3_peak_search
 * takes as rden. seed_from_peaks then turns the peak records into starting poses. A pipeline that
 * cannot be built goes to record_dispatch as index -1 and is not returned as an error.
 */
#include "index/so3_stage.h"

#include <algorithm>
#include <bit>
#include <initializer_list>

#include "gpu/buffers.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "scan/checked_size.h"

namespace pm {

namespace {

// Points of the spectrum kernel's workgroup memory (its fft_mem).
constexpr uint32_t kSpectrumPoints = 2048;

BindEntry bind(uint32_t binding, const BufferSlot& slot) { return BindEntry{binding, slot.index, 0, 0}; }

// Entries sized by the FFT workgroup are looked up as a variant for the current wg_fft, all others
// by label alone.
int32_t so3_pipeline(SphericalStage& stage, std::string_view entry, bool sized_by_fft) {
  GpuSession& session = *stage.session;
  Result<int32_t> r = sized_by_fft ? variant_pipeline_for(session, "so3", shader_text(ShaderModuleId::So3), "FFT_WG",
                                                          entry, stage.plans->wg_fft)
                                   : pipeline_for(session, pipeline_label("so3", entry),
                                                  shader_text(ShaderModuleId::So3), entry);
  return r.ok() ? r.value() : -1;
}

// log2nc counts trailing zeros, so nc has to be a power of two: 128 gives 7. grid_x and rden_div
// start at the neutral value 1, and callers that need another value set it on their copy.
SoP so3_record(const ShPlan& plan, const PhaseHarmonics& e, uint32_t n) {
  SoP s{};
  s.n_items = n;
  s.bw = plan.bandwidth;
  s.n = plan.p;
  s.nc = e.nc;
  s.mc = e.mc;
  s.mu_max = e.mu_max;
  s.fold = e.fold;
  s.l_step = e.l_step;
  s.n_pairs = plan.pair_count;
  s.grid_x = 1;
  s.rden_div = 1;
  s.nb = plan.p / 2 + 1;
  s.log2nc = static_cast<uint32_t>(std::countr_zero(e.nc));
  return s;
}

// The record is not complete on return: grid_x stays 0 until the caller has folded its workgroups.
// A line count beyond 32 bits saturates instead of wrapping.
FftP fft_record(uint32_t n, uint64_t lines) {
  FftP f{};
  f.n = n;
  f.log2n = static_cast<uint32_t>(std::countr_zero(n));
  f.keep = 0;
  f.n_lines = static_cast<uint32_t>(std::min<uint64_t>(lines, UINT32_MAX));
  f.stored = n;
  f.tw_len = kTwiddleCount;
  f.sign = -1;
  f.scale = 1;
  return f;
}

// Records a kernel sized by its FftP: lines of n points, lpw per workgroup
// (1024 / n unless given); the SoP keeps grid_x 1.
void record_fft_sized(SphericalStage& stage, std::string_view entry, uint32_t n, uint64_t lines, const SoP& so,
                      std::initializer_list<BindEntry> buffers, uint32_t lines_per_workgroup = 0) {
  GpuSession& session = *stage.session;
  FftP f = fft_record(n, lines);
  const uint64_t lpw = lines_per_workgroup != 0 ? lines_per_workgroup : kTwiddleCount / n;
  // Rounded up so that a partly filled last workgroup still runs: 100 lines at 16 a workgroup give
  // 7. Even no lines at all record one workgroup.
  const DispatchGrid grid = fold_workgroups(std::max<uint64_t>((lines + lpw - 1) / lpw, 1));
  f.grid_x = grid.grid_x;
  BindEntry entries[kMaxBindEntries];
  size_t count = 0;
  entries[count++] = push_uniform(session, &f, sizeof f);
  BindEntry so_entry = push_uniform(session, &so, sizeof so);
  // The SoP moves to binding 3, while the FftP keeps the binding push_uniform gave it.
  so_entry.binding = 3;
  entries[count++] = bind(2, stage.plans->current->twiddles);
  entries[count++] = so_entry;
  // Three places are taken by now, so a caller can pass at most kMaxBindEntries - 3 buffers.
  for (const BindEntry& e : buffers) entries[count++] = e;
  record_dispatch(session, so3_pipeline(stage, entry, true), grid.x, grid.y, entries, count);
}

// Records a kernel sized by its own count of workgroups, the SoP carrying
// the grid_x.
void record_so3(SphericalStage& stage, std::string_view entry, uint64_t workgroups, SoP so,
                std::initializer_list<BindEntry> buffers) {
  GpuSession& session = *stage.session;
  const DispatchGrid grid = fold_workgroups(std::max<uint64_t>(workgroups, 1));
  // so is a copy, so this grid_x belongs to one dispatch and the caller can pass the same SoP to
  // its next kernel.
  so.grid_x = grid.grid_x;
  BindEntry entries[kMaxBindEntries];
  size_t count = 0;
  BindEntry so_entry = push_uniform(session, &so, sizeof so);
  so_entry.binding = 3;
  entries[count++] = so_entry;
  for (const BindEntry& e : buffers) entries[count++] = e;
  record_dispatch(session, so3_pipeline(stage, entry, false), grid.x, grid.y, entries, count);
}

// Lines per workgroup of a_peak at h points a line and FFT workgroup size
// wg: lines of 32, 64 and 128 points take one invocation each, other
// lengths 1024 / h.
uint32_t a_peak_lines_per_workgroup(uint32_t h, uint32_t wg) {
  if (h == 32 || h == 64 || h == 128) return wg;
  return kTwiddleCount / h;
}

// Takes an optional size so that an overflow in checked_mul and a failed allocation both end in
// false. An index of 0 marks a slot without a buffer.
bool grow(GpuSession& session, BufferSlot& slot, std::optional<uint64_t> bytes) {
  if (!bytes) return false;
  ensure_buffer(session, slot, *bytes);
  return slot.index != 0;
}

}  // namespace

ErrorCode so3_spectrum(SphericalStage& stage, const PhaseHarmonics& entry, const BufferSlot& master_volume,
                       const BufferSlot& coefficients, uint32_t n) {
  const ShPlan* plan = stage.plans->current;
  // The record mixes p and the pair count of the plan with nc, mc and l_step of the entry, so both
  // must belong to the same bandwidth.
  if (plan == nullptr || !entry.valid || entry.bandwidth != plan->bandwidth) return ErrorCode::OutOfRange;
  const uint32_t B = plan->bandwidth, p = plan->p, nb = p / 2 + 1;
  // One complex float of 8 bytes per value: p = 128, B = 64 and nc = 128 take 65 · 64 · 128 · 8 =
  // 4259840 bytes per item.
  if (!grow(*stage.session, stage.spectrum, checked_mul(uint64_t{n} * nb, B, entry.nc, 8))) {
    return ErrorCode::OutOfMemory;
  }
  const SoP so = so3_record(*plan, entry, n);
  // Lines run over (pair of m', item, gamma slot): m' = 2c and 2c + 1 share
  // one transform line. A workgroup fills all 2048 points of its workgroup
  // memory; when those are 16 lines or more of one (c, item), it takes half
  // of them from each of two neighbouring items instead, the last of an odd
  // count alone.
  const uint32_t lpw = kSpectrumPoints / p;
  // lpw >= 16 holds for p up to 128, and nc >= lpw means that one item's gamma slots could fill
  // the workgroup alone.
  const bool paired = entry.nc >= lpw && lpw >= 16;
  // Five items count as six here so that the last one gets its share of a pair too; n_items in the
  // SoP stays five.
  const uint64_t items = paired ? (uint64_t{n} + 1) / 2 * 2 : n;
  record_fft_sized(stage, "spectrum", p, uint64_t{entry.nc} * items * ((B + 1) / 2), so,
                   {bind(4, master_volume), bind(5, plan->wigner), bind(6, coefficients), bind(7, stage.spectrum)},
                   lpw);
  // Gamma cells hz <= iq < nc - hz hold no |mu| <= mu_max: the spectrum
  // leaves most of them unwritten and the gamma FFT reads none (ns / 2 and
  // nc / 2 are even).
  const uint32_t hz = std::min(so3_slot_count(entry.mu_max) / 2, entry.nc / 2);
  // Has to follow the spectrum kernel, whose output it transforms in place. With nc = 128 and hz =
  // 20, cells 20 to 107 are taken as zeros; at hz = nc / 2 no cell is skipped.
  fft_lines_pass(stage, stage.spectrum, entry.nc,
                 static_cast<uint32_t>(std::min<uint64_t>(uint64_t{nb} * n * B, UINT32_MAX)), entry.nc, hz);
  return ErrorCode::None;
}

// Reads stage.window_coefficients, so the transform that fills that slot must be recorded before.
// The a_volume pass that uses up the spectrum is recorded before returning, which lets two calls
// follow each other on the one spectrum slot.
ErrorCode so3_volume(SphericalStage& stage, const PhaseHarmonics& entry, const BufferSlot& master_volume, uint32_t w,
                     BufferSlot& volume) {
  PM_TRY(so3_spectrum(stage, entry, master_volume, stage.window_coefficients, w));
  const ShPlan& plan = *stage.plans->current;
  const uint32_t p = plan.p, nb = p / 2 + 1;
  if (!grow(*stage.session, volume, checked_mul(uint64_t{w} * nb, entry.nc, p, 4))) return ErrorCode::OutOfMemory;
  // Sized by p / 2 because a line of p / 2 complex points gives the p real floats that the volume
  // holds per line.
  record_fft_sized(stage, "a_volume", p / 2, uint64_t{entry.nc} * w * nb, so3_record(plan, entry, w),
                   {bind(7, stage.spectrum), bind(12, volume)});
  return ErrorCode::None;
}

// Projects the windows themselves, without centring or unit norm, correlates the coefficients with
// volume_f and volume_f2, and lets rden_build combine both volumes with the window statistics.
ErrorCode so3_denominators(SphericalStage& stage, const PhaseHarmonics& entry, const BufferSlot& window_patterns,
                           const SphereItem* items, uint32_t w, const DetectorModel& window, BufferSlot& out) {
  const ShPlan* plan = stage.plans->current;
  if (plan == nullptr || !entry.valid) return ErrorCode::OutOfRange;
  PM_TRY(sphere_transform(stage, window_patterns, items, w, window, kSphereWindow, stage.window_coefficients,
                          stage.window_statistics));
  const uint32_t p = plan->p, nb = p / 2 + 1;
  const std::optional<uint64_t> bytes = checked_mul(uint64_t{w} * nb, entry.nc, p, 4);
  GpuSession& session = *stage.session;
  if (!grow(session, stage.window_volume_f, bytes) || !grow(session, stage.window_volume_f2, bytes) ||
      !grow(session, out, bytes)) {
    return ErrorCode::OutOfMemory;
  }
  PM_TRY(so3_volume(stage, entry, entry.volume_f, w, stage.window_volume_f));
  PM_TRY(so3_volume(stage, entry, entry.volume_f2, w, stage.window_volume_f2));
  // Cannot wrap: checked_mul has already accepted four times this product as a byte size.
  const uint64_t count = uint64_t{w} * nb * p * entry.nc;
  record_so3(stage, "rden_build", (count + 255) / 256, so3_record(*plan, entry, w),
             {bind(13, stage.window_volume_f), bind(14, stage.window_volume_f2), bind(15, stage.window_statistics),
              bind(16, out)});
  return ErrorCode::None;
}

// Narrows the result in three steps: a_peak leaves one value and one index per line, peak_reduce
// keeps the best of each item, and peak_finish makes the 32-byte record from it, going back to the
// spectrum and the denominators.
ErrorCode so3_peak_search(SphericalStage& stage, const PhaseHarmonics& entry, uint32_t n, BindEntry rden,
                          uint32_t rden_div) {
  PM_TRY(so3_spectrum(stage, entry, entry.volume_f, stage.coefficients, n));
  const ShPlan& plan = *stage.plans->current;
  const uint32_t p = plan.p, h = p / 2, nb = h + 1;
  GpuSession& session = *stage.session;
  const std::optional<uint64_t> lines = checked_mul(n, entry.nc, nb, 1);
  if (!lines || !grow(session, stage.candidate_values, *lines * 4) ||
      !grow(session, stage.candidate_indices, *lines * 4) || !grow(session, stage.best, uint64_t{n} * 8) ||
      !grow(session, stage.peaks, uint64_t{n} * 32)) {
    return ErrorCode::OutOfMemory;
  }
  // The caller's binding number is replaced; the rest of the entry stays as given.
  rden.binding = 8;
  SoP so = so3_record(plan, entry, n);
  // Items are divided by this number, so 0 becomes 1. With 4, items 0 to 3 read window 0 and item
  // 4 reads window 1.
  so.rden_div = std::max<uint32_t>(rden_div, 1);
  record_fft_sized(stage, "a_peak", h, *lines, so,
                   {bind(7, stage.spectrum), rden, bind(9, stage.candidate_values), bind(10, stage.candidate_indices)},
                   a_peak_lines_per_workgroup(h, stage.plans->wg_fft));
  // One workgroup per item, whereas peak_finish below takes 64 items in each.
  record_so3(stage, "peak_reduce", n, so,
             {bind(9, stage.candidate_values), bind(10, stage.candidate_indices), bind(11, stage.best)});
  record_so3(stage, "peak_finish", (uint64_t{n} + 63) / 64, so,
             {bind(7, stage.spectrum), rden, bind(11, stage.best), bind(17, stage.peaks)});
  return ErrorCode::None;
}

ErrorCode seed_from_peaks(RefinementStage& refine, GpuSession& session, const DetectorModel& geometry,
                          const BufferSlot& items, const BufferSlot& peaks, uint32_t out0, uint32_t n) {
  if (!grow(session, refine.poses, uint64_t{n} * 32)) return ErrorCode::OutOfMemory;
  DetP d = detp_from_model(geometry);
  d.n_items = n;
  const uint64_t pixels = uint64_t{geometry.height} * geometry.width;
  const uint64_t chunk = std::max<uint32_t>(refine.pixel_chunk, 1);
  // Chunks round up and stay between 1 and 1024: 640 × 480 pixels in chunks of 1024 give 300. A
  // pixel_chunk of 0 counts as 1.
  d.n_chunks = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>((pixels + chunk - 1) / chunk, 1), 1024));
  d.n_bins = 16;
  d.out0 = out0;
  const DispatchGrid grid = fold_workgroups(std::max<uint64_t>((uint64_t{n} + 63) / 64, 1));
  d.grid_x = grid.grid_x;
  Result<int32_t> pipeline =
      pipeline_for(session, "detector/seed", shader_text(ShaderModuleId::Detector), "seed");
  const BindEntry entries[] = {push_uniform(session, &d, sizeof d), bind(10, refine.poses), bind(17, items),
                               bind(18, peaks)};
  record_dispatch(session, pipeline.ok() ? pipeline.value() : -1, grid.x, grid.y, entries, 4);
  return ErrorCode::None;
}

}  // namespace pm
