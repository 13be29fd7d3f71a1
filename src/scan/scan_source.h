// The engine's one pattern source: nothing, a scan opened from files, or a
// pattern set held in memory (the host's or a synthetic scan's).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/error.h"
#include "scan/scan.h"
#include "scan/scan_types.h"

namespace pm {

struct Engine;

enum class SourceKind : uint8_t {
  None = 0,
  Scan = 1,
  Memory = 2,
};

struct ScanSource {
  SourceKind kind = SourceKind::None;
  std::unique_ptr<Scan> scan;  // kind Scan
  // kind Memory: patterns cell after cell, each height × width samples row by
  // row in the header's pixel type.
  std::unique_ptr<uint8_t[]> patterns;
  uint64_t pattern_bytes = 0;
  ScanHeader memory_header = zeroed_scan_header();  // zero unless kind Memory
};

// The header of the current source, or NoScan.
Result<ScanHeader> scan_header(const Engine& engine);

// Closes the source and resets the per-scan state; harmless with no source.
void close_scan(Engine& engine);

// Makes buffer (byte_length bytes of rows × cols patterns) the source, after
// closing the previous one. The header states only the shape and pixel type.
// OutOfMemory from the cell results leaves the new set installed.
[[nodiscard]] ErrorCode install_pattern_set(Engine& engine, std::unique_ptr<uint8_t[]> buffer,
                                            uint64_t byte_length, PixelType pixel_type,
                                            uint32_t rows, uint32_t cols, uint32_t height,
                                            uint32_t width);

}  // namespace pm
