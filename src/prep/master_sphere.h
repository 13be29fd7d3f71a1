// Master spheres: each phase's master filtered on the sphere like the
// experimental patterns it is compared with, at their resolution, kept per
// pattern variant with its gradient and a host copy, and rebuilt only when
// what it was made from changes.
//
// A detector pixel of the variant spans s sheet pixels; the smoothing,
// band-pass and CLAHE tile sizes are scaled by s, which is quantised to
// powers of 1.05 (the blur step) so that small pattern-centre changes
// rebuild nothing. Blurs run on directions, not on the flat sheets, so they
// smooth alike everywhere and keep the crystal's symmetry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/error.h"
#include "gpu/session.h"

namespace pm {

struct Engine;
struct Geometry;
struct Settings;
struct PrepStage;

inline constexpr int32_t kNoBlurStep = INT32_MIN;
inline constexpr double kSqrtTwoPi = 2.5066282746310007;  // side of a hemisphere's equal-area square

// What a filtered master was made from. Floats compare exactly, so a key
// holding a NaN never matches.
struct MasterVariantKey {
  double master_smooth = 0;
  double bp_fine = 0;    // variant pixels, 0 when band pass is off
  double bp_coarse = 0;
  double clahe_clip = 0;  // 0 when CLAHE is off
  int32_t blur_step = kNoBlurStep;
  int32_t clahe_tiles = 0;
  int32_t clahe_bins = 0;
  uint8_t bandpass = 0;
  uint8_t clahe = 0;
  uint8_t valid = 0;

  bool operator==(const MasterVariantKey&) const = default;
};

// The filtered master of one phase for one pattern variant.
struct MasterVariant {
  BufferSlot filtered;  // 2 side^2 floats, the sheets' layout
  BufferSlot gradient;  // 2 side^2 vec4: gradient on the sphere, then the value
  uint32_t side = 0;
  std::vector<float> host;  // the filtered master
  MasterVariantKey key;
  uint32_t generation = 0;  // increased at every rebuild
};

// The key of a phase of `side` for a variant of factor f and size H × W.
// `stored_height` is 0 when there is no pattern source. Every quantity is
// computed in doubles; a pixel angle, blur step or filter width that is not
// finite, not positive or does not fit gives no blur step (the raw master).
MasterVariantKey master_variant_key(const Settings& settings, const Geometry& geometry, uint32_t stored_height,
                                    double factor, uint32_t height, uint32_t width, uint32_t side);

// The deviations, in sheet pixels, of the sphere-blur passes that make a blur
// of sigma: 2, 4, 8, ... with a last pass taking what is left, the variances
// summing to sigma^2. Empty for sigma <= 0.05 or a sigma^2 that is not finite.
std::vector<double> sphere_blur_passes(double sigma);

// Records the sphere blur of the filtered master (side × side × 2 floats),
// passes alternating between it and the stage's work buffer W1 (grown to
// 8 side^2 bytes); the result always ends in `master`.
void master_sphere_blur(PrepStage& stage, const BufferSlot& master, uint32_t side, double sigma);

// Brings every phase's master of each listed variant (0 binned, 1 full
// resolution) up to date. NoPhases without phases; OutOfMemory for host
// arrays or a gradient buffer beyond the device's binding limit; the errors
// of sync_gpu. A failed build leaves its key invalid, so the next call
// rebuilds.
ErrorCode prepare_masters(Engine& engine, const uint8_t* variants, size_t count);

// Releases both variants' buffers and host copies of a phase's masters.
void release_master_variants(GpuSession& session, MasterVariant (&variants)[2]);

}  // namespace pm
