// LZF decoding (the format of the HDF5 LZF filter, id 32000).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/error.h"

namespace pm {

// Decodes into exactly out_len bytes; BadLzfStream for a token that runs past
// the input, a back reference before the output start, output beyond out_len,
// or a total other than out_len.
[[nodiscard]] ErrorCode lzf_decode(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len);

// The most bytes an LZF stream of in_len bytes can decode to (a 3-byte
// back reference yields at most 264 bytes).
inline uint64_t lzf_bound(uint64_t in_len) {
  if (in_len > (UINT64_MAX - 264) / 88) return UINT64_MAX;
  return in_len * 88 + 264;
}

}  // namespace pm
