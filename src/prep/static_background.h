// The detector's static background per pattern variant: none, the average of
// patterns spread over the map, or the background the scan file stores,
// binned to the variant's size and kept on the GPU.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/error.h"
#include "gpu/session.h"
#include "prep/binning.h"

namespace pm {

struct Engine;

// One variant's background on the GPU with the key it was made for.
struct VariantBackground {
  BufferSlot slot;  // H × W floats
  double factor = 0;
  int32_t count = 0;  // the average's pattern count; 0 in file mode
  uint8_t mode = 0;   // StaticBackgroundMode
  bool valid = false;
};

struct StaticBackgroundImage {
  std::vector<float> average;  // stored height × width
  uint32_t average_count = 0;  // static_patterns it was made for; 0 = none
  VariantBackground variants[2];  // by PatternVariant
  bool stores_none_logged = false;
};

// The background a variant's chain subtracts; present clear when none.
struct BackgroundRef {
  BufferSlot slot;
  bool present = false;
};

// Samples at most this many patterns per fetch while averaging.
inline constexpr uint64_t kBackgroundChunk = 256;

// Makes (or reuses) the variant's background for the current settings.
// NoScan, PatternTooSmall, OutOfMemory and fetch errors end the call; a
// failed average leaves the previous one in place. File mode on a source
// that stores no background logs that once per source and gives none.
[[nodiscard]] Result<BackgroundRef> prepare_static_background(Engine& engine, PatternVariant variant);

// Forgets the average and both keys (the GPU buffers stay for reuse).
void reset_static_background(StaticBackgroundImage& image);

// Releases both variants' GPU buffers.
void release_static_background(Engine& engine);

}  // namespace pm
