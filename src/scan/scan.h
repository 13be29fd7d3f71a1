// A scan opened from files: its format, what it states, its open files and
// where its patterns lie.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "engine/error.h"
#include "io/cached_file.h"
#include "scan/scan_types.h"

namespace pm {

// Patterns stored as fixed-size records, cell after cell, from a byte offset
// of the first file (EDAX up1/up2; NORDIF with offset 0).
struct FixedRecords {
  uint64_t data_offset = 0;
};

// One file offset per pattern, pointing at its samples; 0 marks a missing
// pattern, read as zeros (Oxford ebsp).
struct OffsetTable {
  std::vector<uint64_t> offsets;
};

// The pattern dataset of an HDF5 scan. The HDF5 scan reader derives from this
// and keeps its file structure and dataset description in the derived record;
// the raw pattern reader only needs the rank and the two row reads.
// Samples are handed out as stored: Scan::big_endian says when they need a
// swap.
struct Hdf5Patterns {
  virtual ~Hdf5Patterns() = default;
  // 3: patterns × height × width; 4: rows × cols × height × width.
  virtual uint32_t rank() const = 0;
  // Rows first .. first + count − 1 of the dataset's first dimension, laid
  // end to end into out (out_len must be count × the row's bytes).
  [[nodiscard]] virtual ErrorCode read_rows(uint64_t first, uint64_t count, void* out,
                                            uint64_t out_len) = 0;
  // The listed rows (ascending) of the first dimension, laid end to end.
  [[nodiscard]] virtual ErrorCode read_row_list(const uint64_t* rows, size_t n, void* out,
                                                uint64_t out_len) = 0;
};

struct Hdf5PatternData {
  std::unique_ptr<Hdf5Patterns> patterns;
};

// Where the patterns lie. monostate until a format reader decides.
using PatternLayout = std::variant<std::monostate, FixedRecords, OffsetTable, Hdf5PatternData>;

struct Scan {
  std::vector<CachedFile> files;  // one per path given, in path order (1 to 8)
  ScanHeader header;              // doubles NaN, integers 0 until a reader fills it
  ScanFormat format = ScanFormat::EdaxUp;
  PatternLayout layout;
  // Static background stored in the file, height × width; empty when none.
  std::vector<float> static_background;
  // Samples of the HDF5 pattern dataset are big-endian (swapped on reading).
  bool big_endian = false;
};

// Bytes of one stored pattern; 0 when the header's size overflows 64 bits.
uint64_t pattern_bytes(const ScanHeader& header);

}  // namespace pm
