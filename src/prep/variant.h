// Pattern variants: which patterns a step works on. The binned variant is the
// stored patterns reduced by the `binning` factor, the full-resolution one the
// stored patterns themselves.
#pragma once

#include <cmath>
#include <cstdint>

#include "engine/settings.h"

namespace pm {

enum class PatternVariant : uint8_t {
  Binned = 0,
  Full = 1,
};

// Smallest binned pattern side any operation accepts.
inline constexpr uint32_t kMinPatternSide = 4;

// The binning factor of a variant: 1 at full resolution.
inline double variant_factor(const Settings& settings, PatternVariant variant) {
  return variant == PatternVariant::Full ? 1.0 : settings.binning;
}

// Binned side floor(stored / f + 1e-9); the 1e-9 keeps quotients such as
// 33 / 1.1 = 29.999999999999996 at 30. 0 when the quotient is not a finite
// positive number, so a caller's minimum-size test refuses it.
inline uint32_t binned_side(uint32_t stored, double factor) {
  const double side = std::floor(static_cast<double>(stored) / factor + 1e-9);
  if (!(side >= 0)) return 0;
  if (side >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(side);
}

}  // namespace pm
