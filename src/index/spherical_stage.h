// The spherical transform of patterns on the GPU: each item's pattern is
// back-projected onto the current plan's Gauss-Legendre grid, centred in
// the detector's window, transformed along every ring and contracted with
// the weighted Legendre table into coefficients a_lm (l < B), then scaled to
// unit harmonic norm. fft_lines_pass is the line FFT the correlation uses too.
#pragma once

#include <cstdint>

#include "engine/error.h"
#include "gpu/session.h"
#include "index/sh_plan.h"
#include "prep/detector_model.h"

namespace pm {

// One item: the detector position t (source to pixel (0, 0), sample frame,
// pixels) and the pattern's index in the pattern buffer.
struct SphereItem {
  float t[3] = {};
  float pattern = 0;
};
static_assert(sizeof(SphereItem) == 16);

inline constexpr uint32_t kSphereCentre = 1;  // subtract the window mean
inline constexpr uint32_t kSphereUnitNorm = 2;
inline constexpr uint32_t kSphereWindow = 4;  // project the window itself

// The uniform record of the sphere module.
struct SphP {
  uint32_t n_items, n_theta, n_phi, bw, pat_h, pat_w, n_pairs, grid_x, flags, pad0, pad1, pad2;
  float c0[4], c1[4], c2[4], mask[4];
};
static_assert(sizeof(SphP) == 112);

// The uniform record of the line FFT. pad0 = hz, when not 0, marks points
// hz to n - hz - 1 of every line as known zeros that fft_lines does not read
// (hz even, at most n / 2, with keep = n): the so3 spectrum leaves those
// gamma cells unwritten.
struct FftP {
  uint32_t n, log2n, keep, n_lines, stored, grid_x, tw_len, pad0;
  float sign, scale, pad1, pad2;
};
static_assert(sizeof(FftP) == 48);

struct SphericalStage {
  SphericalStage() = default;
  SphericalStage(GpuSession* s, ShPlanCache* p) : session(s), plans(p) {}

  GpuSession* session = nullptr;
  ShPlanCache* plans = nullptr;
  BufferSlot items;
  BufferSlot grid;  // p rings of 2p points per item, then 16 bytes per band: window sums and span
  BufferSlot coefficients;  // of the pattern batch
  BufferSlot statistics;
  BufferSlot spectrum;
  BufferSlot candidate_values;
  BufferSlot candidate_indices;
  BufferSlot best;
  BufferSlot peaks;
  BufferSlot window_coefficients;
  BufferSlot window_statistics;
  BufferSlot window_volume_f;
  BufferSlot window_volume_f2;
};

// Records the transform of n items whose patterns (height × width floats
// each) are in `patterns`; the detector's vectors, pattern size and mask
// come from `window`. Coefficients: n·pairs complex floats; statistics:
// four floats per item (window area, window mean, harmonic norm, a_00).
// Needs the current plan (OutOfRange without one); OutOfMemory when a
// buffer cannot be had or its size does not fit 64 bits.
ErrorCode sphere_transform(SphericalStage& stage, const BufferSlot& patterns, const SphereItem* items, uint32_t n,
                           const DetectorModel& window, uint32_t flags, BufferSlot& coefficients,
                           BufferSlot& statistics);

// Records one forward FFT of each of `lines` lines of n complex floats (n a
// power of two, 2 to 1024) stored back to back in `data`, in place, writing
// back the first `keep` points of each line. With zero_half = hz > 0 the
// points hz to n - hz - 1 of each line are taken as zeros without being read
// (hz even: the register path reads two points an access; only with
// keep = n).
void fft_lines_pass(SphericalStage& stage, const BufferSlot& data, uint32_t n, uint32_t lines, uint32_t keep,
                    uint32_t zero_half = 0);

// Releases every buffer of the stage.
void destroy_spherical_stage(SphericalStage& stage);

}  // namespace pm
