// SO(3) correlation of pattern spectra with a phase's master, the
// reciprocal denominators of a detector window, and the peak search that
// gives one orientation per pattern. All work is recorded on the
// SphericalStage's buffers and stays on the GPU.
#pragma once

#include <cstdint>

#include "engine/error.h"
#include "gpu/session.h"
#include "index/refinement_stage.h"
#include "index/sh_plan.h"
#include "index/spherical_stage.h"

namespace pm {

// The uniform record of the so3 module (binding 3).
struct SoP {
  uint32_t n_items, bw, n, nc, mc, mu_max, fold, l_step, n_pairs, grid_x, rden_div, nb, log2nc, pad0, pad1, pad2;
};
static_assert(sizeof(SoP) == 64);

// One peak record: orientation (w, x, y, z) with w >= 0, the grid score,
// and the Euler angles alpha, beta, gamma in radians.
struct So3Peak {
  float q[4];
  float score, alpha, beta, gamma;
};
static_assert(sizeof(So3Peak) == 32);

// Products of a master volume with n items' coefficients, transformed along
// k and then along m, into the stage's spectrum slot.
ErrorCode so3_spectrum(SphericalStage& stage, const PhaseHarmonics& entry, const BufferSlot& master_volume,
                       const BufferSlot& coefficients, uint32_t n);

// The w correlation volumes of the stage's window coefficients with a
// master volume, (nb·nc·p floats each) into `volume`.
ErrorCode so3_volume(SphericalStage& stage, const PhaseHarmonics& entry, const BufferSlot& master_volume, uint32_t w,
                     BufferSlot& volume);

// The reciprocal-denominator table of w windows (their patterns are the
// window items' indicator functions; `window_patterns` is only bound).
ErrorCode so3_denominators(SphericalStage& stage, const PhaseHarmonics& entry, const BufferSlot& window_patterns,
                           const SphereItem* items, uint32_t w, const DetectorModel& window, BufferSlot& out);

// The best orientation of each of n items whose coefficients are in the
// stage's coefficient slot, into the stage's peaks slot. Item b reads the
// denominators of window floor(b / rden_div) from `rden`.
ErrorCode so3_peak_search(SphericalStage& stage, const PhaseHarmonics& entry, uint32_t n, BindEntry rden,
                          uint32_t rden_div);

// Starting poses of the refinement: pose b gets item b of `items` (a
// SphereItem, possibly of another pattern variant than the one searched)
// and the orientation of peak record out0 + b. Grows the pose slot to n·32
// bytes.
ErrorCode seed_from_peaks(RefinementStage& refine, GpuSession& session, const DetectorModel& geometry,
                          const BufferSlot& items, const BufferSlot& peaks, uint32_t out0, uint32_t n);

}  // namespace pm
