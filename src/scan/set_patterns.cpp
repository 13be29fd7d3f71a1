/*
 * Turns the host's raw buffer into the engine's source: codes, shape and byte count are checked
 * first, then the bytes are copied and the copy is moved into install_pattern_set. A failed
 * allocation also returns before that call, so the previous source stays.
 */
#include "scan/set_patterns.h"

#include <cstring>
#include <memory>
#include <new>

#include "engine/engine.h"
#include "scan/checked_size.h"
#include "scan/scan_source.h"

namespace pm {

ErrorCode set_patterns(Engine& engine, const void* data, uint64_t byte_length,
                       uint32_t pixel_type, uint32_t rows, uint32_t cols, uint32_t height,
                       uint32_t width) {
  if (pixel_type >= kPixelTypeCount) return ErrorCode::UnsupportedPixelType;
  if (rows == 0 || cols == 0 || height == 0 || width == 0) return ErrorCode::BadShape;
  auto type = static_cast<PixelType>(pixel_type);
  // 2 × 3 patterns of 4 × 4 U16 samples make 96 samples, so byte_length must be exactly 192; an
  // overflowing product ends as BadLength.
  auto pixels = checked_mul(rows, cols, height, width);
  auto bytes = pixels ? checked_mul(*pixels, bytes_per_sample(type)) : std::nullopt;
  if (!bytes || *bytes != byte_length) return ErrorCode::BadLength;
  if (data == nullptr) return ErrorCode::BadLength;
  if (byte_length > SIZE_MAX) return ErrorCode::OutOfMemory;

  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[byte_length]);
  if (!copy) return ErrorCode::OutOfMemory;
  std::memcpy(copy.get(), data, byte_length);
  return install_pattern_set(engine, std::move(copy), byte_length, type, rows, cols, height,
                             width);
}

}  // namespace pm
