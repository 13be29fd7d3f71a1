// The preprocessing chain on the GPU: raw patterns loaded as floats, then the
// filters a PrepParams record switches on, in a fixed order: static
// background, dynamic background, CLAHE with its contrast stretch, band pass,
// normalisation. The same chain filters the sheets of master patterns.
//
// Every dispatch gets its pipeline "prep/<entry>" from pipeline_for and is
// folded by fold_workgroups; nothing here waits for the GPU. Each binding
// names only the bytes its pass uses, and a batch whose largest binding
// would pass the device's limits fails with OutOfMemory before anything is
// recorded.
#pragma once

#include <cstdint>

#include "engine/error.h"
#include "gpu/session.h"
#include "scan/scan_types.h"

namespace pm {

struct Engine;

// Most CLAHE tiles per side the chain accepts.
inline constexpr uint32_t kMaxClaheTiles = 64;

// What one run of the chain does.
struct PrepParams {
  BufferSlot background;  // h × w floats, subtracted from every image
  bool background_present = false;
  double dynamic_sigma = 0;  // pixels
  double clahe_clip = 40;    // multiples of the mean count per level
  double bp_fine = 0;        // pixels; at most 0.05 subtracts from the image itself
  double bp_coarse = 0;      // pixels
  uint32_t clahe_tiles = 4;
  uint32_t clahe_bins = 64;
  float mask_row = 0;
  float mask_col = 0;
  float mask_radius2 = 0;  // <= 0: no mask
  uint8_t dynamic_mode = 0;  // 0 none, 1 subtract, 2 divide
  bool clahe = false;
  bool bandpass = false;
  bool normalize = false;
  bool present = false;  // read by upload_patterns only: a record was passed
};

// The record that leaves patterns as loaded.
inline constexpr PrepParams kNoPrep{};

// The uniform record of the `prep` module (96 bytes).
struct PrepP {
  uint32_t n = 0;
  uint32_t h = 0;
  uint32_t w = 0;
  uint32_t grid_x = 1;
  uint32_t pixel = 0;
  uint32_t op = 0;
  uint32_t tiles = 1;
  uint32_t bins = 2;
  uint32_t radius = 0;
  uint32_t pad_h = 0;
  uint32_t pad_w = 0;
  uint32_t tile_h = 1;
  uint32_t tile_w = 1;
  uint32_t bin = 1;
  uint32_t cpad = 0;
  uint32_t pad2 = 0;
  float k[4] = {0, 0, 0, 0};
  float mask[4] = {0, 0, 0, 0};
};
static_assert(sizeof(PrepP) == 96);

// The GPU buffers of the chain, grown and never shrunk. W1 also serves the
// master filters.
struct PrepStage {
  GpuSession* session = nullptr;
  BufferSlot w1, w2, w3;    // work images, n·h·w floats each
  BufferSlot hist, cdf;     // CLAHE, n·tiles²·bins words each
  BufferSlot coarse_a, coarse_b;  // wide blur pairs
};

// Per variant: the prepared patterns (n images of H × W floats in cell-list
// order) and the upload buffer of raw words.
struct VariantBuffers {
  BufferSlot prepared;
  BufferSlot upload;
};

// The prep members of the Engine.
struct PrepBuffers {
  explicit PrepBuffers(GpuSession* session) { stage.session = session; }
  PrepStage stage;
  VariantBuffers variants[2];  // indexed by PatternVariant
};

// Gives every slot back (destroyed at the next flush).
void release_prep_buffers(GpuSession& session, PrepBuffers& buffers);

// Dispatches prep/load: n·h·w samples of `pixel` type in `raw` become floats
// in `image`.
void prep_load(PrepStage& stage, const BufferSlot& raw, uint32_t n, uint32_t h, uint32_t w, PixelType pixel,
               const BufferSlot& image);

// Records the blur of `src` into `destination` (both n·h·w floats; they must
// differ) by a Gaussian of sigma pixels. Narrow blurs go through `scratch`,
// wide ones through the stage's coarse buffers. OutOfMemory when a coarse
// buffer's binding would pass the device's limits.
ErrorCode prep_blur(PrepStage& stage, const PrepP& base, const BufferSlot& src, const BufferSlot& scratch,
                    const BufferSlot& destination, double sigma);

// Records the chain over the n images of h × w floats in `images`; the
// filtered images end there. OutOfMemory (nothing recorded) when a binding
// would pass the device's limits or a byte count overflows; OutOfRange when
// `images` or the background is smaller than the batch; BadSetting for CLAHE
// tiles outside 1..64 or fewer than 2 levels.
ErrorCode run_prep_chain(PrepStage& stage, const BufferSlot& images, uint32_t n, uint32_t h, uint32_t w,
                         const PrepParams& params);

// Whether the chain over n images of h × w would fit the device's binding
// limits; OutOfMemory when not.
ErrorCode check_prep_chain_fits(const GpuSession& session, uint32_t n, uint32_t h, uint32_t w,
                                const PrepParams& params);

// The largest binding the device takes: the smaller of its max storage
// binding and max buffer sizes.
uint64_t max_binding_bytes(const GpuSession& session);

}  // namespace pm
