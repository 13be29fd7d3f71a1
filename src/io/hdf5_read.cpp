// Reading rows of a dataset, and values: numbers, scalars, means, strings.
#include <cmath>
#include <cstring>
#include <limits>

#include "io/hdf5.h"
#include "io/hdf5_bytes.h"

namespace pm {
namespace {

// Serves row and value requests from a dataset whatever its storage layout. Flat data is read
// straight from the file, a single chunk is unfiltered once and kept in the dataset, and the other
// chunked layouts are passed to hdf5_read_chunked_rows. Numeric readers fetch the leading elements
// as raw bytes and convert them one by one, while the string reader may follow a reference into a
// global heap collection. Sizes taken from the file are checked before the large buffers are
// allocated. Since the dataset carries the chunk cache, repeated reads gain from passing the same
// one.
constexpr uint32_t kAllMasked = 0xFFFFFFFFu;
// Caps the buffer of doubles in hdf5_dataset_mean at 128 MiB.
constexpr uint64_t kMeanMaxValues = 16777216;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Element size times every dimension, with overflow reported as BadHdf5. With rank 0 it is the
// size of one element.
ErrorCode full_bytes(const Hdf5Dataset& ds, uint64_t& out) {
  out = ds.type.size;
  for (unsigned d = 0; d < ds.rank; ++d)
    if (!mul_ok(out, ds.dims[d], out)) return ErrorCode::BadHdf5;
  return ErrorCode::None;
}

// Makes the single chunk's unfiltered bytes the dataset's cached chunk.
ErrorCode load_single_chunk(Hdf5File& h5, Hdf5Dataset& ds, uint64_t full) {
  // The size test matters as well as the address: an unwritten chunk has the same undefined
  // address that marks an emptied cache, and only the byte count tells them apart.
  if (ds.cached_address == ds.address && ds.cached_chunk.size() == full) return ErrorCode::None;
  // The cache is emptied before reading, so a failure below can't leave old bytes that look
  // current.
  ds.cached_address = kHdf5Undefined;
  ds.cached_chunk.clear();
  std::vector<uint8_t> chunk;
  if (ds.address == kHdf5Undefined) {
    // No stored bytes back an unwritten chunk, so the file's size can't directly confirm the
    // claimed one; the plausibility test limits the zero fill instead.
    if (!hdf5_plausible_bytes(h5, full)) return ErrorCode::OutOfMemory;
    chunk.assign(full, 0);  // never written
  } else {
    uint64_t pos = 0;
    PM_TRY(file_pos(h5, ds.address, pos));
    // An all-ones mask marks every filter as skipped, so the stored bytes are already the plain
    // ones.
    bool raw = ds.filter_count == 0 || ds.single_mask == kAllMasked;
    // A stored size of 0 falls back to the full size, as does raw data, whose stored and plain
    // lengths are equal.
    uint64_t stored = raw || ds.size == 0 ? full : ds.size;
    // The first test keeps the subtraction from wrapping, and the pair rejects an oversized chunk
    // before resize allocates it.
    if (pos > h5.file->size || stored > h5.file->size - pos) return ErrorCode::EndOfFile;
    chunk.resize(stored);
    PM_TRY(read_cached(*h5.file, pos, chunk.data(), stored));
    if (!raw) {
      std::vector<uint8_t> plain;
      PM_TRY(hdf5_unfilter(ds, chunk.data(), chunk.size(), full, ds.single_mask, plain));
      chunk.swap(plain);
    }
  }
  ds.cached_chunk.swap(chunk);
  ds.cached_address = ds.address;
  return ErrorCode::None;
}

// Bytes [offset, offset + n) of a compact or contiguous dataset.
ErrorCode read_flat(Hdf5File& h5, const Hdf5Dataset& ds, uint64_t offset, uint8_t* out, uint64_t n) {
  // Compact data is addressed by file position, so file_pos isn't applied here. Its limit is the
  // stored size of the data, not the end of the file.
  if (ds.storage == Hdf5Storage::Compact) {
    uint64_t end = 0;
    if (!add_ok(offset, n, end) || end > ds.size) return ErrorCode::BadHdf5;
    return read_cached(*h5.file, ds.address + offset, out, n);
  }
  // Contiguous data that was never allocated in the file reads as zeros.
  if (ds.address == kHdf5Undefined) {
    if (n) std::memset(out, 0, n);
    return ErrorCode::None;
  }
  uint64_t pos = 0, at = 0;
  PM_TRY(file_pos(h5, ds.address, pos));
  if (!add_ok(pos, offset, at)) return ErrorCode::EndOfFile;
  return read_cached(*h5.file, at, out, n);
}

bool is_flat(const Hdf5Dataset& ds) {
  return ds.storage == Hdf5Storage::Compact || ds.storage == Hdf5Storage::Contiguous;
}

// Reads the first n elements' bytes into out, as few rows as cover them.
ErrorCode read_leading(Hdf5File& h5, Hdf5Dataset& ds, uint64_t n, std::vector<uint8_t>& out) {
  const uint64_t es = ds.type.size;
  uint64_t want = 0;
  if (!mul_ok(n, es, want)) return ErrorCode::BadHdf5;
  if (is_flat(ds)) {
    // Stored bytes must lie in the file (or the header) before they are allocated.
    if (ds.storage == Hdf5Storage::Compact ? want > ds.size
                                           : ds.address != kHdf5Undefined && want > h5.file->size)
      return ds.storage == Hdf5Storage::Compact ? ErrorCode::BadHdf5 : ErrorCode::EndOfFile;
    // Unwritten data passes the file size test above without a check, so its allocation is limited
    // here.
    if (ds.address == kHdf5Undefined && !hdf5_plausible_bytes(h5, want)) return ErrorCode::OutOfMemory;
    out.resize(want);
    return read_flat(h5, ds, 0, out.data(), want);
  }
  if (ds.storage == Hdf5Storage::SingleChunk) {
    uint64_t full = 0;
    PM_TRY(full_bytes(ds, full));
    PM_TRY(load_single_chunk(h5, ds, full));
    // Both callers cap n by hdf5_element_count, which keeps want within the cached chunk. This
    // code makes no check of its own.
    out.assign(ds.cached_chunk.begin(), ds.cached_chunk.begin() + want);
    return ErrorCode::None;
  }
  Result<uint64_t> rb = hdf5_row_bytes(ds);
  if (!rb.ok()) return rb.error();
  uint64_t per_row = rb.value() / es;
  // Rounds up to whole rows: 12 elements at 5 per row need 2 + 1 = 3 rows. The surplus is cut off
  // once the rows are read.
  uint64_t rows = n / per_row + (n % per_row != 0);
  uint64_t bytes = 0;
  if (!mul_ok(rows, rb.value(), bytes)) return ErrorCode::BadHdf5;
  if (!hdf5_plausible_bytes(h5, bytes)) return ErrorCode::OutOfMemory;
  out.resize(bytes);
  PM_TRY(hdf5_read_rows(h5, ds, 0, rows, out.data(), bytes));
  out.resize(want);
  return ErrorCode::None;
}

template <class T>
Result<uint64_t> read_numbers(Hdf5File& h5, Hdf5Dataset& ds, T* out, uint64_t max) {
  uint64_t elements = hdf5_element_count(ds);
  // The result is the number of elements written to out, which may be less than max. When it is
  // zero the call succeeds even for a type that can't be converted, because the type check comes
  // later.
  uint64_t n = std::min(elements, max);
  if (n == 0) return uint64_t{0};
  // Check the type before reading anything.
  double probe = 0;
  uint8_t zeros[8] = {};
  // The size test must precede the probe, which reads up to type.size bytes from the 8-byte zeros
  // array.
  if (ds.type.size <= 8) {
    ErrorCode e = hdf5_element_to_f64(ds.type, zeros, probe);
    if (e != ErrorCode::None) return e;
  } else {
    return ErrorCode::UnsupportedType;
  }
  std::vector<uint8_t> bytes;
  ErrorCode e = read_leading(h5, ds, n, bytes);
  if (e != ErrorCode::None) return e;
  for (uint64_t i = 0; i < n; ++i) {
    double v = 0;
    PM_TRY(hdf5_element_to_f64(ds.type, bytes.data() + i * ds.type.size, v));
    // Values pass through double whatever T is, so 64-bit integers beyond 2^53 may be rounded.
    out[i] = static_cast<T>(v);
  }
  return n;
}

}  // namespace

// Up to 64 MiB always passes. Beyond that the file must hold at least one byte for every 2048
// requested: 1 GiB needs a file of 512 KiB. This ties allocations to the real file size.
bool hdf5_plausible_bytes(const Hdf5File& h5, uint64_t bytes) {
  return bytes <= (64ull << 20) || bytes / 2048 <= h5.file->size;
}

ErrorCode hdf5_read_rows(Hdf5File& h5, Hdf5Dataset& ds, uint64_t first, uint64_t count, void* out,
                         uint64_t out_len) {
  uint64_t end = 0;
  // A scalar dataset has no dimensions and counts as exactly one row, numbered 0.
  if (ds.rank == 0) {
    if (first != 0 || count != 1) return ErrorCode::OutOfRange;
  } else if (!add_ok(first, count, end) || end > ds.dims[0]) {
    return ErrorCode::OutOfRange;
  }
  Result<uint64_t> rb = hdf5_row_bytes(ds);
  if (!rb.ok()) return rb.error();
  uint64_t row_bytes = rb.value(), want = 0, offset = 0;
  // The buffer must match the request exactly; a larger one is refused too.
  if (!mul_ok(count, row_bytes, want) || want != out_len) return ErrorCode::BadLength;
  if (!mul_ok(first, row_bytes, offset)) return ErrorCode::BadHdf5;
  uint8_t* dst = static_cast<uint8_t*>(out);
  switch (ds.storage) {
    case Hdf5Storage::Compact:
    case Hdf5Storage::Contiguous:
      return read_flat(h5, ds, offset, dst, want);
    case Hdf5Storage::SingleChunk: {
      uint64_t full = 0;
      PM_TRY(full_bytes(ds, full));
      PM_TRY(load_single_chunk(h5, ds, full));
      // The range check above put the last row within dims[0], so offset + want can't exceed the
      // full size that load_single_chunk guarantees.
      if (want) std::memcpy(dst, ds.cached_chunk.data() + offset, want);
      return ErrorCode::None;
    }
    case Hdf5Storage::BTree:
    case Hdf5Storage::Implicit: {
      if (want == 0) return ErrorCode::None;  // no rows, or rows of no bytes
      std::vector<uint64_t> rows(count);
      // The chunked reader takes a list of row numbers, so the range is written out: first 5 and
      // count 3 become 5, 6, 7.
      for (uint64_t i = 0; i < count; ++i) rows[i] = first + i;
      return hdf5_read_chunked_rows(h5, ds, rows.data(), rows.size(), out, out_len);
    }
  }
  return ErrorCode::BadHdf5;
}

ErrorCode hdf5_read_row_list(Hdf5File& h5, Hdf5Dataset& ds, const uint64_t* rows, size_t n,
                             void* out, uint64_t out_len) {
  if (ds.rank == 0) return ErrorCode::OutOfRange;
  Result<uint64_t> rb = hdf5_row_bytes(ds);
  if (!rb.ok()) return rb.error();
  uint64_t row_bytes = rb.value(), want = 0;
  if (!mul_ok(n, row_bytes, want) || want != out_len) return ErrorCode::BadLength;
  // Rows must be strictly increasing, so duplicates are refused as well as disorder. The whole
  // list is checked before anything is written to out.
  for (size_t i = 0; i < n; ++i)
    if (rows[i] >= ds.dims[0] || (i > 0 && rows[i] <= rows[i - 1])) return ErrorCode::OutOfRange;
  uint8_t* dst = static_cast<uint8_t*>(out);
  switch (ds.storage) {
    case Hdf5Storage::BTree:
    case Hdf5Storage::Implicit:
      return hdf5_read_chunked_rows(h5, ds, rows, n, out, out_len);
    case Hdf5Storage::Contiguous: {
      if (ds.address == kHdf5Undefined) {
        if (out_len) std::memset(out, 0, out_len);
        return ErrorCode::None;
      }
      uint64_t pos = 0;
      PM_TRY(file_pos(h5, ds.address, pos));
      // Runs of consecutive rows become one extent each.
      std::vector<Extent> extents;
      // With 100-byte rows, the list 3, 4, 5, 9 gives two extents: 300 bytes at pos + 300 and 100
      // bytes at pos + 900. Their lengths add up to out_len, in the order of the output.
      for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && rows[j] == rows[j - 1] + 1) ++j;
        uint64_t off = 0, at = 0;
        if (!mul_ok(rows[i], row_bytes, off) || !add_ok(pos, off, at)) return ErrorCode::EndOfFile;
        extents.push_back({at, (j - i) * row_bytes});
        i = j;
      }
      return read_extents_coalesced(*h5.file, extents.data(), extents.size(), out, out_len);
    }
    case Hdf5Storage::Compact:
    case Hdf5Storage::SingleChunk:
      // For a single chunk the first row loads the cache and later rows are copied from it.
      // Compact rows are read one at a time.
      for (size_t i = 0; i < n; ++i)
        PM_TRY(hdf5_read_rows(h5, ds, rows[i], 1, dst + i * row_bytes, row_bytes));
      return ErrorCode::None;
  }
  return ErrorCode::BadHdf5;
}

Result<uint64_t> hdf5_read_f64(Hdf5File& h5, Hdf5Dataset& ds, double* out, uint64_t max) {
  return read_numbers(h5, ds, out, max);
}

Result<uint64_t> hdf5_read_f32(Hdf5File& h5, Hdf5Dataset& ds, float* out, uint64_t max) {
  return read_numbers(h5, ds, out, max);
}

// The dataset is local, so its header and any cached chunk are dropped on return. Callers that
// read repeatedly should keep an Hdf5Dataset and use the other overload.
Result<uint64_t> hdf5_read_f64(Hdf5File& h5, uint64_t object, double* out, uint64_t max) {
  Hdf5Dataset ds;
  ErrorCode e = hdf5_read_dataset_header(h5, object, ds);
  if (e != ErrorCode::None) return e;
  return read_numbers(h5, ds, out, max);
}

// Takes the first element whatever the shape, so a larger dataset isn't rejected. A dataset with
// no elements gives Empty.
Result<double> hdf5_read_scalar(Hdf5File& h5, uint64_t object) {
  double v = 0;
  Result<uint64_t> n = hdf5_read_f64(h5, object, &v, 1);
  if (!n.ok()) return n.error();
  if (n.value() == 0) return ErrorCode::Empty;
  return v;
}

// Meant for optional values: a missing link, a read error, an empty dataset and a failed
// allocation each give NaN. A caller can't tell these from a stored NaN.
double hdf5_scalar_at(Hdf5File& h5, uint64_t group, std::string_view name) {
  if (name.empty()) return kNaN;
  try {
    Result<uint64_t> child = hdf5_find_link(h5, group, name);
    if (!child.ok() || child.value() == kHdf5Undefined) return kNaN;
    double v = kNaN;
    Result<uint64_t> n = hdf5_read_f64(h5, child.value(), &v, 1);
    return n.ok() && n.value() == 1 ? v : kNaN;
  } catch (const std::bad_alloc&) {
    return kNaN;
  }
}

double hdf5_dataset_mean(Hdf5File& h5, uint64_t group, std::string_view name) {
  try {
    Result<uint64_t> child = hdf5_find_link(h5, group, name);
    if (!child.ok() || child.value() == kHdf5Undefined) return kNaN;
    Hdf5Dataset ds;
    if (hdf5_read_dataset_header(h5, child.value(), ds) != ErrorCode::None) return kNaN;
    // A longer dataset is averaged over its first kMeanMaxValues elements only.
    uint64_t n = std::min(hdf5_element_count(ds), kMeanMaxValues);
    if (n == 0) return kNaN;
    std::vector<double> values(n);
    Result<uint64_t> got = read_numbers(h5, ds, values.data(), n);
    if (!got.ok() || got.value() == 0) return kNaN;
    double sum = 0;
    // Elements aren't filtered, so a single NaN makes the mean NaN.
    for (uint64_t i = 0; i < got.value(); ++i) sum += values[i];
    return sum / static_cast<double>(got.value());
  } catch (const std::bad_alloc&) {
    return kNaN;
  }
}

// Reads only the first element. out is cleared at the start, so on an error it is empty rather
// than holding earlier text.
ErrorCode hdf5_read_string(Hdf5File& h5, uint64_t object, std::string& out) {
  out.clear();
  Hdf5Dataset ds;
  PM_TRY(hdf5_read_dataset_header(h5, object, ds));
  if (ds.type.kind != Hdf5Kind::FixedString && ds.type.kind != Hdf5Kind::VarString)
    return ErrorCode::UnsupportedType;
  if (hdf5_element_count(ds) == 0) return ErrorCode::Empty;
  std::vector<uint8_t> elem;
  PM_TRY(read_leading(h5, ds, 1, elem));
  if (ds.type.kind == Hdf5Kind::FixedString) {
    size_t n = 0;
    while (n < elem.size() && elem[n] != 0) ++n;
    // Padding type 2 is space padding, so trailing blanks are removed after the cut at the first
    // zero: "ab  " becomes "ab".
    if (ds.type.string_pad == 2)
      while (n > 0 && elem[n - 1] == ' ') --n;
    out.assign(reinterpret_cast<const char*>(elem.data()), n);
    return ErrorCode::None;
  }
  // Variable length: (length, global heap collection address, object index).
  ByteCursor c(elem.data(), elem.size());
  uint32_t length = 0, index = 0;
  uint64_t collection = 0, pos = 0;
  if (!c.u32(length) || !c.address(h5, collection) || !c.u32(index)) return ErrorCode::BadHdf5;
  // An empty string succeeds here without following the collection address.
  if (length == 0) return ErrorCode::None;
  PM_TRY(file_pos(h5, collection, pos));
  std::vector<uint8_t> head(8 + h5.length_size);
  PM_TRY(read_cached(*h5.file, pos, head.data(), head.size()));
  if (std::memcmp(head.data(), "GCOL", 4) != 0) return ErrorCode::BadHdf5;
  ByteCursor hc(head.data() + 8, h5.length_size);
  uint64_t coll_size = 0;
  if (!hc.length(h5, coll_size)) return ErrorCode::BadHdf5;
  // Bounds the collection by the rest of the file and by 64 MiB before the whole of it is loaded
  // into memory.
  if (pos > h5.file->size || coll_size > h5.file->size - pos || coll_size > (64ull << 20))
    return ErrorCode::BadHdf5;
  std::vector<uint8_t> coll(coll_size);
  PM_TRY(read_cached(*h5.file, pos, coll.data(), coll_size));
  ByteCursor g(coll.data(), coll.size());
  // The collection size counts its own header, which was loaded again with the rest and is stepped
  // over here.
  g.seek(8 + h5.length_size);
  // Objects: index (2), references (2), reserved (4), size, data padded to 8.
  while (g.left() >= 8u + h5.length_size) {
    uint16_t id = 0, refs = 0;
    uint64_t size = 0;
    // The loop condition already ensured room for the whole object header, so the results of these
    // reads need no test.
    g.u16(id);
    g.u16(refs);
    g.skip(4);
    if (!g.length(h5, size)) return ErrorCode::BadHdf5;
    if (id == 0) break;  // free space
    if (size > g.left()) return ErrorCode::BadHdf5;
    if (id == index) {
      // The object may be larger than the string. Exactly length bytes are copied, zero bytes
      // included.
      if (length > size) return ErrorCode::BadHdf5;
      out.assign(reinterpret_cast<const char*>(g.here()), length);
      return ErrorCode::None;
    }
    // An object of 13 bytes takes up (13 + 7) / 8 * 8 = 16. If the padding runs past the
    // collection, the search ends as not found.
    if (!g.skip((size + 7) / 8 * 8)) break;
  }
  // Reached when no object has the wanted index, so a dangling reference is an error rather than
  // an empty string.
  return ErrorCode::BadHdf5;
}

}  // namespace pm
