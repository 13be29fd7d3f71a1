#include "scan/edax_up.h"

#include "scan/checked_size.h"
#include "scan/le_fields.h"

namespace pm {
namespace {

// Header layout. Versions 3 and later may carry an extended header after the
// first 16 bytes: a one-byte flag, the map columns and rows, a hexagonal-grid
// flag and the two steps. It is present only when the patterns start after it.
constexpr uint64_t kBaseHeaderBytes = 16;
constexpr uint64_t kColsAt = 17;
constexpr uint64_t kRowsAt = 21;
constexpr uint64_t kStepXAt = 26;
constexpr uint64_t kStepYAt = 34;
constexpr uint64_t kExtendedHeaderEnd = 42;

}  // namespace

ErrorCode read_edax_scan(Scan& scan, const ScanOpenOptions& options, bool sixteen_bit) {
  CachedFile& file = scan.files[0];
  if (file.size < kBaseHeaderBytes) return ErrorCode::BadScanFile;

  uint8_t head[kBaseHeaderBytes];
  PM_TRY(read_cached(file, 0, head, sizeof head));
  uint32_t version = le_u32(head);
  uint32_t width = le_u32(head + 4);
  uint32_t height = le_u32(head + 8);
  uint64_t data_offset = le_u32(head + 12);
  if (width == 0 || height == 0) return ErrorCode::BadScanFile;
  if (data_offset < kBaseHeaderBytes || data_offset > file.size) return ErrorCode::BadScanFile;

  ScanHeader& header = scan.header;
  header.width = width;
  header.height = height;
  header.pixel_type = sixteen_bit ? PixelType::U16 : PixelType::U8;
  scan.format = ScanFormat::EdaxUp;
  scan.layout = FixedRecords{data_offset};

  // A pattern larger than 64 bits can count is larger than any file: n = 0.
  auto pb = checked_mul(width, height, sixteen_bit ? 2 : 1, 1);
  uint64_t n = pb ? (file.size - data_offset) / *pb : 0;

  bool file_shape = false;
  uint64_t rows = 0;
  uint64_t cols = 0;
  if (version >= 3 && data_offset >= kExtendedHeaderEnd) {
    uint32_t c = 0;
    uint32_t r = 0;
    PM_TRY(read_u32_at(file, kColsAt, c));
    PM_TRY(read_u32_at(file, kRowsAt, r));
    if (uint64_t{r} * c == n) {
      rows = r;
      cols = c;
      file_shape = true;
      PM_TRY(read_f64_at(file, kStepXAt, header.step_x));
      PM_TRY(read_f64_at(file, kStepYAt, header.step_y));
    }
  }

  if (options.map_rows != 0 && options.map_cols != 0) {
    rows = options.map_rows;
    cols = options.map_cols;
    if (rows * cols > n) return ErrorCode::ScanShapeMismatch;
  } else if (!file_shape) {
    rows = 1;
    cols = n;
  }
  // A single row longer than 32 bits can count cannot be described.
  if (rows > UINT32_MAX || cols > UINT32_MAX) return ErrorCode::BadScanFile;
  header.rows = static_cast<uint32_t>(rows);
  header.cols = static_cast<uint32_t>(cols);
  return ErrorCode::None;
}

}  // namespace pm
