// Raw DEFLATE (no zlib wrapper) into a buffer of an exact expected size.
#pragma once

#include <cstdint>

#include "engine/error.h"

namespace pm {

// Inflates src into exactly dst_len bytes: BadDeflateStream when the stream
// is corrupt, ends early, or holds more than dst_len bytes.
[[nodiscard]] ErrorCode inflate_raw_exact(const uint8_t* src, uint64_t src_len, uint8_t* dst,
                                          uint64_t dst_len);

}  // namespace pm
