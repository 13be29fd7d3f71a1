// Pattern variants: 0 the binned patterns (stored size over the binning
// factor), 1 full resolution (factor 1).
#pragma once

#include <cstdint>

#include "engine/error.h"

namespace pm {

struct Engine;

// Size of a variant's patterns: H = floor(stored / f + 1e-9), likewise W.
// Without a pattern source every size is 0.
struct VariantSize {
  double factor = 1;
  uint32_t stored_height = 0;
  uint32_t stored_width = 0;
  uint32_t height = 0;
  uint32_t width = 0;
};

VariantSize variant_size(const Engine& engine, uint8_t variant);

// The variant's H × W, or NoScan without a source, PatternTooSmall below 4 × 4.
ErrorCode check_variant_size(const Engine& engine, uint8_t variant, VariantSize& size);

}  // namespace pm
