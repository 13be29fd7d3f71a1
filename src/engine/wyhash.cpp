#include "engine/wyhash.h"

#include <cstring>

namespace pm {
namespace {

// The published default secret.
constexpr uint64_t kSecret[4] = {0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull,
                                 0x4b33a62ed433d4a3ull, 0x4d5a2da51de1aa47ull};

__extension__ typedef unsigned __int128 Uint128;

// Full 128-bit product of a and b, low half into a, high half into b.
inline void multiply(uint64_t& a, uint64_t& b) {
  const Uint128 product = static_cast<Uint128>(a) * b;
  a = static_cast<uint64_t>(product);
  b = static_cast<uint64_t>(product >> 64);
}

inline uint64_t mix(uint64_t a, uint64_t b) {
  multiply(a, b);
  return a ^ b;
}

// Little-endian loads; the input may be unaligned.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One to three bytes: first, middle and last byte.
inline uint64_t load_short(const uint8_t* p, size_t k) {
  return (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[k >> 1]) << 8) | p[k - 1];
}

}  // namespace

uint64_t wyhash(const void* data, size_t len, uint64_t seed) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wyhash loads assume a little-endian host");
  const uint8_t* p = static_cast<const uint8_t*>(data);
  seed ^= mix(seed ^ kSecret[0], kSecret[1]);
  uint64_t a = 0;
  uint64_t b = 0;
  if (len <= 16) {
    if (len >= 4) {
      const size_t step = (len >> 3) << 2;
      a = (load32(p) << 32) | load32(p + step);
      b = (load32(p + len - 4) << 32) | load32(p + len - 4 - step);
    } else if (len > 0) {
      a = load_short(p, len);
    }
  } else {
    size_t left = len;
    if (left >= 48) {
      uint64_t lane1 = seed;
      uint64_t lane2 = seed;
      do {
        seed = mix(load64(p) ^ kSecret[1], load64(p + 8) ^ seed);
        lane1 = mix(load64(p + 16) ^ kSecret[2], load64(p + 24) ^ lane1);
        lane2 = mix(load64(p + 32) ^ kSecret[3], load64(p + 40) ^ lane2);
        p += 48;
        left -= 48;
      } while (left >= 48);
      seed ^= lane1 ^ lane2;
    }
    while (left > 16) {
      seed = mix(load64(p) ^ kSecret[1], load64(p + 8) ^ seed);
      p += 16;
      left -= 16;
    }
    // The last 16 bytes of the input, which may overlap bytes already mixed.
    a = load64(p + left - 16);
    b = load64(p + left - 8);
  }
  a ^= kSecret[1];
  b ^= seed;
  multiply(a, b);
  return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

}  // namespace pm
