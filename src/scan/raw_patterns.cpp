#include "scan/raw_patterns.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "scan/checked_size.h"

namespace pm {
namespace {

// Runs of consecutive cells become one extent each; the coalescing read also
// merges runs that lie close together in the file.
ErrorCode read_fixed(Scan& scan, uint64_t data_offset, const uint64_t* cells, size_t n,
                     uint64_t pb, uint8_t* out, uint64_t out_len) {
  std::vector<Extent> extents;
  size_t i = 0;
  while (i < n) {
    size_t j = i + 1;
    while (j < n && cells[j] == cells[j - 1] + 1) ++j;
    // Cells are below rows × cols, whose patterns lie inside the file.
    auto rel = checked_mul(cells[i], pb);
    auto at = rel ? checked_add(data_offset, *rel) : std::nullopt;
    if (!at) return ErrorCode::EndOfFile;
    extents.push_back({*at, (j - i) * pb});
    i = j;
  }
  return read_extents_coalesced(scan.files[0], extents.data(), extents.size(), out, out_len);
}

// Records stored in cell order lie only a record header and trailer apart.
// Small patterns are read a group of nearby records per system call with a
// gathering read: each pattern's bytes land straight in the output and the
// bytes between them in a small discard buffer.
constexpr uint64_t kGatherGapBytes = 16384;
constexpr uint64_t kGatherSpanBytes = 1 << 20;
constexpr size_t kGatherIovecs = 512;  // well under every system's IOV_MAX
constexpr uint64_t kGatheredPatternBytes = 65536;

ErrorCode read_gathered(CachedFile& file, const Extent* ex, size_t n, uint8_t* out) {
  static thread_local uint8_t discard[kGatherGapBytes];
  iovec iov[kGatherIovecs];
  size_t i = 0;
  while (i < n) {
    if (ex[i].offset > file.size || ex[i].length > file.size - ex[i].offset) {
      return ErrorCode::EndOfFile;
    }
    const uint64_t start = ex[i].offset;
    size_t parts = 0;
    uint64_t total = 0;
    size_t j = i;
    while (j < n && parts + 2 <= kGatherIovecs) {
      const uint64_t end = ex[j].offset + ex[j].length;
      if (j > i) {
        const uint64_t prev_end = ex[j - 1].offset + ex[j - 1].length;
        const uint64_t gap = ex[j].offset - prev_end;
        if (gap > kGatherGapBytes || end - start > kGatherSpanBytes || end > file.size) break;
        if (gap > 0) iov[parts++] = {discard, static_cast<size_t>(gap)};
      }
      iov[parts++] = {out, static_cast<size_t>(ex[j].length)};
      out += ex[j].length;
      total = end - start;
      ++j;
    }
    // One call normally brings the whole group; a short read goes on where it
    // stopped.
    uint64_t done = 0;
    size_t first = 0;
    while (done < total) {
      ssize_t got = ::preadv(file.fd, iov + first, static_cast<int>(parts - first),
                             static_cast<off_t>(start + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return ErrorCode::ReadFailed;
      done += static_cast<uint64_t>(got);
      size_t left = static_cast<size_t>(got);
      while (first < parts && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    i = j;
  }
  return ErrorCode::None;
}

ErrorCode read_table(Scan& scan, const OffsetTable& table, const uint64_t* cells, size_t n,
                     uint64_t pb, uint8_t* out, uint64_t out_len) {
  CachedFile& file = scan.files[0];
  if (table.offsets.size() < scan.header.rows * uint64_t{scan.header.cols}) {
    return ErrorCode::OutOfRange;
  }
  bool any_missing = false;
  for (size_t i = 0; i < n; ++i) any_missing |= table.offsets[cells[i]] == 0;
  if (!any_missing) {
    std::vector<Extent> extents(n);
    bool ascending = true;
    for (size_t i = 0; i < n; ++i) {
      extents[i] = {table.offsets[cells[i]], pb};
      if (i > 0 && extents[i].offset < extents[i - 1].offset + pb) ascending = false;
    }
    if (ascending && pb < kGatheredPatternBytes) return read_gathered(file, extents.data(), n, out);
    return read_extents(file, extents.data(), n, out, out_len);
  }
  for (size_t i = 0; i < n; ++i) {
    uint64_t at = table.offsets[cells[i]];
    if (at == 0) {
      std::memset(out + i * pb, 0, pb);
    } else {
      PM_TRY(read_cached(file, at, out + i * pb, pb));
    }
  }
  return ErrorCode::None;
}

ErrorCode read_dataset(Scan& scan, Hdf5Patterns& data, const uint64_t* cells, size_t n,
                       uint64_t pb, uint8_t* out, uint64_t out_len) {
  if (data.rank() == 3) return data.read_row_list(cells, n, out, out_len);
  // Rank 4: one map row at a time into a scratch row; the cells ascend, so
  // each map row is read once.
  uint64_t cols = scan.header.cols;
  auto row_bytes = checked_mul(cols, pb);
  if (!row_bytes) return ErrorCode::BadLength;
  std::vector<uint8_t> scratch(*row_bytes);
  uint64_t loaded = UINT64_MAX;
  for (size_t i = 0; i < n; ++i) {
    uint64_t r = cells[i] / cols;
    if (r != loaded) {
      PM_TRY(data.read_rows(r, 1, scratch.data(), scratch.size()));
      loaded = r;
    }
    std::memcpy(out + i * pb, scratch.data() + (cells[i] - r * cols) * pb, pb);
  }
  return ErrorCode::None;
}

void swap_samples(uint8_t* p, uint64_t bytes, uint64_t sample) {
  for (uint64_t i = 0; i + sample <= bytes; i += sample) std::reverse(p + i, p + i + sample);
}

}  // namespace

ErrorCode read_scan_patterns(Scan& scan, const uint64_t* cells, size_t n, void* out,
                             uint64_t out_len) {
  const ScanHeader& h = scan.header;
  uint64_t pb = pattern_bytes(h);
  auto want = checked_mul(n, pb);
  if (pb == 0 || !want || *want != out_len) return ErrorCode::BadLength;
  if (n == 0) return ErrorCode::None;

  uint64_t total = uint64_t{h.rows} * h.cols;
  for (size_t i = 0; i < n; ++i) {
    if (cells[i] >= total) return ErrorCode::OutOfRange;
    if (i > 0 && cells[i] <= cells[i - 1]) return ErrorCode::CellsNotAscending;
  }

  auto* dst = static_cast<uint8_t*>(out);
  ErrorCode err = ErrorCode::None;
  try {
    if (auto* fixed = std::get_if<FixedRecords>(&scan.layout)) {
      err = read_fixed(scan, fixed->data_offset, cells, n, pb, dst, out_len);
    } else if (auto* table = std::get_if<OffsetTable>(&scan.layout)) {
      err = read_table(scan, *table, cells, n, pb, dst, out_len);
    } else if (auto* ds = std::get_if<Hdf5PatternData>(&scan.layout); ds && ds->patterns) {
      err = read_dataset(scan, *ds->patterns, cells, n, pb, dst, out_len);
    } else {
      return ErrorCode::NoScan;
    }
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  } catch (const std::length_error&) {
    return ErrorCode::OutOfMemory;
  }
  if (err != ErrorCode::None) return err;

  uint64_t sample = bytes_per_sample(h.pixel_type);
  if (scan.big_endian && sample > 1) swap_samples(dst, out_len, sample);
  return ErrorCode::None;
}

}  // namespace pm
