// Little-endian fields of file formats, loaded from bytes already in memory.
#pragma once

#include <cstdint>
#include <cstring>

namespace pm {

inline uint16_t le_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t le_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint64_t le_u64(const uint8_t* p) {
  return uint64_t{le_u32(p)} | uint64_t{le_u32(p + 4)} << 32;
}

inline int64_t le_i64(const uint8_t* p) { return static_cast<int64_t>(le_u64(p)); }

inline double le_f64(const uint8_t* p) {
  uint64_t bits = le_u64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace pm
