// Little-endian fields of scan file headers, read through the page cache.
#pragma once

#include <cstdint>

#include "engine/error.h"
#include "io/cached_file.h"
#include "io/little_endian.h"

namespace pm {

// Reads into a local buffer and decodes from there, so the field may sit at any offset, aligned or
// not.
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

// As in the other readers here, out is written only after a successful read, so a failure leaves
// the caller's value standing.
[[nodiscard]] inline ErrorCode read_f64_at(CachedFile& file, uint64_t offset, double& out) {
  uint8_t b[8];
  PM_TRY(read_cached(file, offset, b, 8));
  out = le_f64(b);
  return ErrorCode::None;
}

}  // namespace pm
