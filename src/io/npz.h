// .npz archives (ZIP, with the ZIP64 extension) of .npy arrays: the central
// directory, a member's bytes (stored or deflated) and its .npy header.
// Every size and offset comes from the file and is checked before use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "io/cached_file.h"

namespace pm {

struct NpzEntry {
  std::string name;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint16_t method = 0;
};

struct NpzArchive {
  CachedFile* file = nullptr;  // borrowed
  std::vector<NpzEntry> entries;  // central-directory order
};

inline constexpr int kNpyMaxRank = 8;

struct NpyArray {
  uint64_t shape[kNpyMaxRank] = {1, 1, 1, 1, 1, 1, 1, 1};  // past ndim: 1
  uint32_t ndim = 0;
  char kind = 0;          // 'b', 'i', 'u', 'f' or 'S'
  uint8_t item_size = 0;  // 1 for 'S'
  bool big_endian = false;
  bool fortran_order = false;
  const uint8_t* data = nullptr;  // inside buffer
  uint64_t data_len = 0;
  std::unique_ptr<uint8_t[]> buffer;  // the whole member: header and data
  uint64_t buffer_len = 0;

  // Number of elements (the product of the dimensions, 1 for a scalar).
  uint64_t count() const;
};

// NotAZip, BadZip, OutOfMemory or a read error of the file.
Result<NpzArchive> read_npz_directory(CachedFile& file);

// The member "<name>.npy" (the first such entry), absent when there is none.
// UnsupportedZipMethod, NotNpy, UnsupportedNpy, BadDeflateStream, OutOfMemory
// or a read error.
Result<std::optional<NpyArray>> npz_read_array(NpzArchive& archive, std::string_view name);

// Parses the .npy header of a member held in buffer (taken over).
Result<NpyArray> parse_npy(std::unique_ptr<uint8_t[]> buffer, uint64_t length);

void free_npz_archive(NpzArchive& archive);

// Element k (in C order: the last dimension varies fastest) as a double.
double npy_value(const NpyArray& array, uint64_t k);

// The number after "\"<key>\":" in a JSON text, absent when missing or unparsable.
std::optional<double> json_number(std::string_view text, std::string_view key);

}  // namespace pm
