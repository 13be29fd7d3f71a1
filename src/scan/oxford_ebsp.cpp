#include "scan/oxford_ebsp.h"

#include <cmath>
#include <new>
#include <stdexcept>

#include "scan/checked_size.h"
#include "scan/le_fields.h"

namespace pm {
namespace {

constexpr uint64_t kMinFileBytes = 24;
constexpr uint64_t kEntryBytes = 8;
constexpr uint64_t kTrailerBytes = 18;  // flag, x (f64), flag, y (f64)
constexpr size_t kWalkBlockEntries = 4096;

struct Layout {
  int64_t version = 0;
  uint64_t table_at = 0;       // T
  uint64_t record_header = 0;  // bytes before the samples of a record
};

Layout layout_for(int64_t v) {
  Layout l;
  // INT64_MIN has no positive counterpart; it is as new a version as any.
  l.version = v < 0 ? (v == INT64_MIN ? INT64_MAX : -v) : 0;
  l.table_at = l.version == 0 ? 0 : l.version <= 3 ? 8 : 9;
  l.record_header = l.version >= 5 ? 24 : 16;
  return l;
}

// The pattern count fixed by the smallest positive table entry: the first
// record begins where the table ends. Walks the table in blocks.
ErrorCode count_patterns(CachedFile& file, uint64_t table_at, uint64_t& count) {
  uint64_t limit = UINT64_MAX;
  bool any_positive = false;
  uint64_t in_file = (file.size - table_at) / kEntryBytes;  // whole entries in the file
  uint8_t block[kWalkBlockEntries * kEntryBytes];
  uint64_t walked = 0;
  while (walked < in_file && walked < limit) {
    uint64_t take = in_file - walked;
    if (take > kWalkBlockEntries) take = kWalkBlockEntries;
    PM_TRY(read_cached(file, table_at + walked * kEntryBytes, block, take * kEntryBytes));
    for (uint64_t i = 0; i < take && walked < limit; ++i, ++walked) {
      int64_t e = le_i64(block + i * kEntryBytes);
      if (e <= 0) continue;
      if (static_cast<uint64_t>(e) <= table_at) return ErrorCode::BadScanFile;
      any_positive = true;
      uint64_t bound = (static_cast<uint64_t>(e) - table_at) / kEntryBytes;
      if (bound < limit) limit = bound;
    }
  }
  if (!any_positive || limit == 0) return ErrorCode::BadScanFile;
  // The smallest offset may claim a longer table than the file holds.
  if (limit > in_file) return ErrorCode::BadScanFile;
  count = limit;
  return ErrorCode::None;
}

// Beam positions of patterns 0, 1 and n − 1, when they are all stored, give
// the map shape of a square grid whose step is the x spacing.
ErrorCode shape_from_positions(CachedFile& file, const std::vector<uint64_t>& samples_at,
                               uint64_t pb, uint64_t& rows, uint64_t& cols, double& step) {
  uint64_t n = samples_at.size();
  uint64_t first = samples_at[0], second = samples_at[1], last = samples_at[n - 1];
  if (first == 0 || second == 0 || last == 0) return ErrorCode::None;
  // Every record lies inside the file; a trailer may still be cut off.
  auto trailer_fits = [&](uint64_t at) {
    auto end = checked_add(at, pb);
    return end && *end <= file.size && kTrailerBytes <= file.size - *end;
  };
  if (!trailer_fits(first) || !trailer_fits(second) || !trailer_fits(last)) return ErrorCode::None;

  uint8_t t0[kTrailerBytes], t1[kTrailerBytes], tl[kTrailerBytes];
  PM_TRY(read_cached(file, first + pb, t0, kTrailerBytes));
  if (t0[0] == 0 || t0[9] == 0) return ErrorCode::None;
  PM_TRY(read_cached(file, second + pb, t1, kTrailerBytes));
  PM_TRY(read_cached(file, last + pb, tl, kTrailerBytes));
  double x0 = le_f64(t0 + 1), y0 = le_f64(t0 + 10);
  double x1 = le_f64(t1 + 1);
  double xl = le_f64(tl + 1), yl = le_f64(tl + 10);

  double dx = x1 - x0;
  if (dx == 0 || std::isnan(dx) || !std::isfinite(xl) || !std::isfinite(yl)) {
    return ErrorCode::None;
  }
  double c = std::round(std::fabs((xl - x0) / dx)) + 1;
  double r = std::round(std::fabs((yl - y0) / dx)) + 1;
  // Checked as doubles before any conversion: a NaN or a huge ratio gives no shape.
  if (!(c >= 1 && r >= 1 && c * r < 1e12)) return ErrorCode::None;
  uint64_t ci = static_cast<uint64_t>(c), ri = static_cast<uint64_t>(r);
  if (ci * ri != n) return ErrorCode::None;
  rows = ri;
  cols = ci;
  step = std::fabs(dx);
  return ErrorCode::None;
}

}  // namespace

ErrorCode read_oxford_ebsp(Scan& scan, const ScanOpenOptions& options) {
  CachedFile& file = scan.files[0];
  if (file.size < kMinFileBytes) return ErrorCode::BadScanFile;

  int64_t v = 0;
  PM_TRY(read_i64_at(file, 0, v));
  Layout layout = layout_for(v);

  uint64_t n = 0;
  PM_TRY(count_patterns(file, layout.table_at, n));

  // n entries lie inside the file (checked above), so the table is bounded by it.
  std::vector<uint8_t> raw;
  try {
    raw.resize(n * kEntryBytes);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  } catch (const std::length_error&) {
    return ErrorCode::OutOfMemory;
  }
  PM_TRY(read_cached(file, layout.table_at, raw.data(), raw.size()));

  uint64_t first_header = layout.table_at + n * kEntryBytes + (layout.version >= 5 ? 8 : 0);
  uint8_t rec[16];
  PM_TRY(read_cached(file, first_header, rec, sizeof rec));
  if (le_u32(rec) != 0) return ErrorCode::CompressedEbspUnsupported;
  int32_t height = static_cast<int32_t>(le_u32(rec + 4));
  int32_t width = static_cast<int32_t>(le_u32(rec + 8));
  int32_t byte_count = static_cast<int32_t>(le_u32(rec + 12));
  if (height < 1 || width < 1) return ErrorCode::BadScanFile;

  ScanHeader& header = scan.header;
  scan.format = ScanFormat::OxfordEbsp;
  header.height = static_cast<uint32_t>(height);
  header.width = static_cast<uint32_t>(width);
  uint64_t pixels = uint64_t{header.height} * header.width;  // < 2^62
  if (byte_count > 0 && static_cast<uint64_t>(byte_count) == pixels) {
    header.pixel_type = PixelType::U8;
  } else if (byte_count > 0 && static_cast<uint64_t>(byte_count) == 2 * pixels) {
    header.pixel_type = PixelType::U16;
  } else {
    return ErrorCode::BadScanFile;
  }
  uint64_t pb = static_cast<uint64_t>(byte_count);

  OffsetTable table;
  try {
    table.offsets.resize(n);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  for (uint64_t i = 0; i < n; ++i) {
    int64_t e = le_i64(raw.data() + i * kEntryBytes);
    if (e <= 0) continue;  // missing pattern
    // Every stored record must lie inside the file, samples included.
    uint64_t at = static_cast<uint64_t>(e) + layout.record_header;
    if (at < layout.record_header || at > file.size || pb > file.size - at) {
      return ErrorCode::BadScanFile;
    }
    table.offsets[i] = at;
  }

  uint64_t rows = 0, cols = 0;
  double step = kUnstated;
  if (layout.version >= 2 && n >= 2) {
    PM_TRY(shape_from_positions(file, table.offsets, pb, rows, cols, step));
    if (rows != 0) header.step_x = header.step_y = step;
  }
  if (options.map_rows != 0 && options.map_cols != 0) {
    rows = options.map_rows;
    cols = options.map_cols;
  } else if (rows == 0) {
    rows = 1;
    cols = n;
  }
  if (rows * cols > n) return ErrorCode::ScanShapeMismatch;
  // Positions may give one column of more than 32 bits of rows, as one row may.
  if (rows > UINT32_MAX || cols > UINT32_MAX) return ErrorCode::BadScanFile;
  header.rows = static_cast<uint32_t>(rows);
  header.cols = static_cast<uint32_t>(cols);
  scan.layout = std::move(table);
  return ErrorCode::None;
}

}  // namespace pm
