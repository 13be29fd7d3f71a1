// DEFLATE decoding into a buffer of known size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/error.h"

namespace pm {

// Decodes a zlib-wrapped stream (raw = false) or a raw deflate stream into
// exactly out_len bytes. The whole stream must decode and yield exactly
// out_len bytes, else BadDeflateStream. Of the zlib wrapper only the first
// header byte is checked; the Adler-32 trailer is not compared.
[[nodiscard]] ErrorCode inflate_exact(const uint8_t* in, size_t in_len, uint8_t* out,
                                      size_t out_len, bool raw);

// DEFLATE cannot expand data by more than about this ratio.
inline constexpr uint64_t kInflateMaxRatio = 1032;

// The most bytes any deflate stream of in_len bytes can decode to
// (saturating at the largest 64-bit value).
inline uint64_t inflate_bound(uint64_t in_len) {
  if (in_len > (UINT64_MAX - 1024) / kInflateMaxRatio) return UINT64_MAX;
  return in_len * kInflateMaxRatio + 1024;
}

}  // namespace pm
