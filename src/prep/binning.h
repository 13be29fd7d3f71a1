// Binning of raw patterns on the host by integer or fractional factors, and
// the pattern size of each variant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/error.h"

namespace pm {

struct Engine;

// Which patterns a step works on: the stored patterns reduced by `binning`,
// or the stored patterns themselves.
enum class PatternVariant : uint8_t {
  Binned = 0,
  Full = 1,
};

inline constexpr uint32_t kMinPatternSide = 4;

struct PatternSize {
  uint32_t height = 0;
  uint32_t width = 0;
};

// floor(side / factor + 1e-9) for both sides: the 1e-9 keeps quotients such
// as 33 / 1.1 = 29.999999999999996 at 30. Either side below 4, or a factor
// that is not finite and at least 1: PatternTooSmall.
[[nodiscard]] Result<PatternSize> binned_size(uint32_t height, uint32_t width, double factor);

// The factor of a variant: 1 for full resolution, `binning` otherwise.
double variant_factor(const Engine& engine, PatternVariant variant);

// The binned size of the current source's patterns for a variant; NoScan
// without a source.
[[nodiscard]] Result<PatternSize> binned_pattern_size(const Engine& engine, PatternVariant variant);

// Bins `count` patterns of height × width samples (1: unsigned 8-bit, 2:
// unsigned 16-bit, 4: float) by `factor` into out, pattern p at p × H × W.
// Each output pixel is the mean of the input over its factor × factor square.
// out_count must hold count × H × W floats (BadLength).
[[nodiscard]] ErrorCode bin_patterns(const void* raw, uint64_t count, uint32_t height,
                                     uint32_t width, uint32_t bytes_per_sample, float* out,
                                     uint64_t out_count, double factor);

// Bins the raw patterns of cells (as fetch_patterns returned them, raw_length
// bytes) for the variant into the engine's binned buffer (PatternFetch::binned,
// binned_count floats), or takes over a binned read-ahead made with the same
// factor for the same cell list. BadLength when raw_length is short.
[[nodiscard]] ErrorCode bin_patterns_cached(Engine& engine, PatternVariant variant,
                                            const uint64_t* cells, size_t n, const uint8_t* raw,
                                            uint64_t raw_length);

}  // namespace pm
