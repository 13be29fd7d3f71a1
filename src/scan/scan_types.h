// What every pattern source states about itself: the sample type of its
// patterns, the file format it came from, and the header of shape, steps,
// angles and pattern centre.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

namespace pm {

// Sample type of stored patterns. Codes outside 0..2 are refused with
// UnsupportedPixelType wherever they come in.
enum class PixelType : uint32_t {
  U8 = 0,
  U16 = 1,
  F32 = 2,
};

inline constexpr uint32_t kPixelTypeCount = 3;

// Bytes per sample of a valid pixel type (1, 2 or 4).
constexpr uint64_t bytes_per_sample(PixelType type) {
  switch (type) {
    case PixelType::U8: return 1;
    case PixelType::U16: return 2;
    case PixelType::F32: return 4;
  }
  return 0;
}

// File format of a scan opened from files. The code is what pm_scan_info
// reports; a pattern set held in memory has no format and reports
// kMemoryFormatCode with the label "memory".
enum class ScanFormat : uint8_t {
  KikuchipyH5ebsd = 0,
  BrukerH5ebsd = 1,
  EdaxH5ebsd = 2,
  OxfordH5oina = 3,
  EdaxUp = 4,
  OxfordEbsp = 5,
  Nordif = 6,
  EmsoftPatterns = 7,
};

inline constexpr uint32_t kMemoryFormatCode = 100;
inline constexpr std::string_view kMemoryLabel = "memory";

constexpr std::string_view scan_format_label(ScanFormat format) {
  switch (format) {
    case ScanFormat::KikuchipyH5ebsd: return "kikuchipy h5ebsd";
    case ScanFormat::BrukerH5ebsd: return "Bruker h5ebsd";
    case ScanFormat::EdaxH5ebsd: return "EDAX h5ebsd";
    case ScanFormat::OxfordH5oina: return "Oxford h5oina";
    case ScanFormat::EdaxUp: return "EDAX up1/up2";
    case ScanFormat::OxfordEbsp: return "Oxford ebsp";
    case ScanFormat::Nordif: return "NORDIF";
    case ScanFormat::EmsoftPatterns: return "EMsoft patterns";
  }
  return {};
}

inline constexpr double kUnstated = std::numeric_limits<double>::quiet_NaN();

// What a source states. Doubles are NaN when the source does not state them;
// a source in use has rows, cols, height and width all non-zero.
struct ScanHeader {
  double step_x = kUnstated;
  double step_y = kUnstated;
  double sample_tilt = kUnstated;       // degrees
  double camera_elevation = kUnstated;  // degrees
  double pixel_size = kUnstated;        // detector pixel, micrometres
  double voltage = kUnstated;           // kV
  double pc_x = kUnstated;              // fraction of the pattern width, from the left
  double pc_y = kUnstated;              // fraction of the pattern height, from the top
  double pc_z = kUnstated;              // fraction of the pattern height
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  PixelType pixel_type = PixelType::U8;
};

// A header with every field zero (the in-memory header of a slot that holds
// no pattern set).
constexpr ScanHeader zeroed_scan_header() {
  ScanHeader h;
  h.step_x = h.step_y = h.sample_tilt = h.camera_elevation = h.pixel_size = h.voltage = 0;
  h.pc_x = h.pc_y = h.pc_z = 0;
  return h;
}

// The map shape and pattern size a caller imposes on a scan; 0 leaves the
// decision to the file. Rows and cols apply only when both are non-zero, and
// likewise height and width (honoured by the NORDIF reader).
struct ScanOpenOptions {
  uint32_t map_rows = 0;
  uint32_t map_cols = 0;
  uint32_t pattern_height = 0;
  uint32_t pattern_width = 0;
};

}  // namespace pm
