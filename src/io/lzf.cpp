/*
 * Expands an LZF stream token by token into a fixed buffer, checking the room left on both sides
 * before each copy.
 */
#include "io/lzf.h"

#include <cstring>

namespace pm {

ErrorCode lzf_decode(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  size_t ip = 0, op = 0;
  while (ip < in_len) {
    unsigned g = in[ip++];
    if (g < 32) {
      size_t n = g + 1;
      if (n > in_len - ip || n > out_len - op) return ErrorCode::BadLzfStream;
      std::memcpy(out + op, in + ip, n);
      ip += n;
      op += n;
      continue;
    }
    // A back reference: 0x20 0x00 gives len 1 + 2 = 3 and dist 1, so the last byte written is
    // repeated three times.
    size_t len = g >> 5;
    if (len == 7) {
      if (ip >= in_len) return ErrorCode::BadLzfStream;
      len += in[ip++];
    }
    if (ip >= in_len) return ErrorCode::BadLzfStream;
    size_t dist = ((size_t{g} & 31) << 8 | in[ip++]) + 1;
    len += 2;
    if (dist > op || len > out_len - op) return ErrorCode::BadLzfStream;
    // Byte by byte: the source may overlap what is being written.
    for (size_t i = 0; i < len; ++i, ++op) out[op] = out[op - dist];
  }
  return op == out_len ? ErrorCode::None : ErrorCode::BadLzfStream;
}

}  // namespace pm
