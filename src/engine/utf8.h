// Well-formed UTF-8: the one check behind the JSON reader and writer.
#pragma once

#include <cstddef>

namespace pm {

inline constexpr int kUtf8Invalid = 0;     // not a well-formed sequence
inline constexpr int kUtf8Truncated = -1;  // well-formed so far, cut off by the end

// The length (1 to 4) of the well-formed UTF-8 sequence at p, given avail
// bytes (at least 1); kUtf8Invalid or kUtf8Truncated otherwise. The ranges
// of the second byte rule out overlong forms, surrogates and values above
// U+10FFFF.
inline int utf8_sequence_length(const unsigned char* p, size_t avail) {
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return kUtf8Invalid;
  }
  for (int k = 1; k < len; ++k) {
    if (static_cast<size_t>(k) >= avail) return kUtf8Truncated;
    const unsigned char c = p[k];
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return kUtf8Invalid;
  }
  return len;
}

}  // namespace pm
