// Little-endian fields of scan file headers, read through the page cache.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/error.h"
#include "io/cached_file.h"

namespace pm {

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

[[nodiscard]] inline ErrorCode read_u32_at(CachedFile& file, uint64_t offset, uint32_t& out) {
  uint8_t b[4];
  PM_TRY(read_cached(file, offset, b, 4));
  out = le_u32(b);
  return ErrorCode::None;
}

[[nodiscard]] inline ErrorCode read_i64_at(CachedFile& file, uint64_t offset, int64_t& out) {
  uint8_t b[8];
  PM_TRY(read_cached(file, offset, b, 8));
  out = le_i64(b);
  return ErrorCode::None;
}

[[nodiscard]] inline ErrorCode read_f64_at(CachedFile& file, uint64_t offset, double& out) {
  uint8_t b[8];
  PM_TRY(read_cached(file, offset, b, 8));
  out = le_f64(b);
  return ErrorCode::None;
}

}  // namespace pm
