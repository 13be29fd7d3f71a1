/*
 * Reads arrays out of a ZIP archive. The directory pass finds the end record at the tail of the
 * file and turns the central directory into entries, which a later lookup by name uses to locate,
 * load and if needed inflate one member. The member's buffer is then handed to the header parser,
 * which keeps it inside the returned array, so the element reader works on memory without touching
 * the file again. The archive only borrows its file, which must stay open while members are read.
 * The JSON number lookup at the end stands apart from this path.
 */
#include "io/npz.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>

#include "io/inflate.h"
#include "io/little_endian.h"

namespace pm {

namespace {

// The signatures are compared with le_u32 results, so the lowest byte, 0x50 or 'P', comes first in
// the file, followed by 'K'.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint64_t kEndRecordBytes = 22;
// The window searched for the end record: the record and the longest comment, plus one.
constexpr uint64_t kEndWindowBytes = 65558;
constexpr uint64_t kCentralFixedBytes = 46;

bool add_overflows(uint64_t a, uint64_t b, uint64_t* out) { return __builtin_add_overflow(a, b, out); }
bool mul_overflows(uint64_t a, uint64_t b, uint64_t* out) { return __builtin_mul_overflow(a, b, out); }

// Returns null instead of throwing when memory runs out. A request for zero bytes still gets one,
// so null means failure and nothing else. The bytes are uninitialised; callers fill them before
// use.
std::unique_ptr<uint8_t[]> allocate(uint64_t n) {
  if (n > SIZE_MAX) return nullptr;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n == 0 ? 1 : static_cast<size_t>(n)]);
}

ErrorCode read_u64_at(CachedFile& file, uint64_t base, uint64_t offset, uint64_t* value) {
  uint64_t at;
  if (add_overflows(base, offset, &at)) return ErrorCode::BadZip;
  uint8_t bytes[8];
  PM_TRY(read_cached(file, at, bytes, 8));
  *value = le_u64(bytes);
  return ErrorCode::None;
}

// Fills the 64-bit values of an entry from its ZIP64 extra field (id 1).
ErrorCode apply_zip64_extra(const uint8_t* extra, uint64_t extra_len, uint32_t raw_uncompressed,
                            uint32_t raw_compressed, uint32_t raw_offset, NpzEntry& entry) {
  // The area is a chain of fields, each with a 2-byte id, a 2-byte size and a body. Testing
  // extra_len >= 4 first keeps the unsigned subtraction from wrapping.
  uint64_t pos = 0;
  while (extra_len >= 4 && pos <= extra_len - 4) {
    const uint16_t id = le_u16(extra + pos);
    const uint16_t size = le_u16(extra + pos + 2);
    const uint64_t body = pos + 4;
    // A field running past the area ends the walk; the ZIP64 field must
    // still hold every value it stands for.
    const uint64_t end = std::min<uint64_t>(body + size, extra_len);
    if (id == 1) {
      uint64_t at = body;
      // Takes the next 8 bytes of the body, or fails if fewer remain.
      auto take = [&](uint64_t* field) {
        if (end - at < 8) return false;
        *field = le_u64(extra + at);
        at += 8;
        return true;
      };
      // The body holds values just for the fields whose 32-bit form is 0xffffffff, in this fixed
      // order. If the offset alone is saturated, its value is therefore the first 8 bytes of the
      // body, and changing the order of these lines would assign values to the wrong fields.
      if (raw_uncompressed == 0xffffffffu && !take(&entry.uncompressed_size)) return ErrorCode::BadZip;
      if (raw_compressed == 0xffffffffu && !take(&entry.compressed_size)) return ErrorCode::BadZip;
      if (raw_offset == 0xffffffffu && !take(&entry.local_header_offset)) return ErrorCode::BadZip;
    }
    if (end < body + size) break;
    pos = end;
  }
  return ErrorCode::None;
}

// Position of needle in hay at or after from, or npos.
size_t find(std::string_view hay, std::string_view needle, size_t from = 0) {
  return from > hay.size() ? std::string_view::npos : hay.find(needle, from);
}

// Accepts decimal digits and nothing else: empty text, a sign, trailing characters or a value
// beyond 64 bits all fail.
bool parse_u64(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 10);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

uint64_t NpyArray::count() const {
  uint64_t n = 1;
  for (uint32_t i = 0; i < ndim; ++i) n *= shape[i];  // checked when parsed
  return n;
}

// Works from the end of the file backwards: end record, then the ZIP64 record if the short fields
// are saturated, then the directory itself, loaded in one read.
Result<NpzArchive> read_npz_directory(CachedFile& file) {
  if (file.size < kEndRecordBytes) return ErrorCode::NotAZip;
  const uint64_t n = std::min<uint64_t>(file.size, kEndWindowBytes);
  std::unique_ptr<uint8_t[]> window = allocate(n);
  if (!window) return ErrorCode::OutOfMemory;
  PM_TRY(read_cached(file, file.size - n, window.get(), n));

  // The end record nearest the end, starting at least 21 bytes into the window.
  int64_t found = -1;
  // The first position leaves room for the 22 fixed bytes of the record. The lower bound keeps the
  // 20 bytes before it inside the window, where the ZIP64 locator is read below.
  for (int64_t pos = static_cast<int64_t>(n - kEndRecordBytes); pos >= 21; --pos) {
    if (le_u32(window.get() + pos) == kEndSignature) {
      found = pos;
      break;
    }
  }
  if (found < 0) return ErrorCode::NotAZip;
  const uint8_t* end = window.get() + found;

  uint64_t count = le_u16(end + 10);
  uint64_t dir_size = le_u32(end + 12);
  uint64_t dir_offset = le_u32(end + 16);
  // A saturated count or offset means the real values are in the ZIP64 record. The 20-byte locator
  // directly before the end record gives that record's file offset at byte 8, and all three values
  // are replaced from there.
  if (count == 0xffff || dir_offset == 0xffffffffu) {
    if (le_u32(end - 20) != kZip64LocatorSignature) return ErrorCode::BadZip;
    const uint64_t record = le_u64(end - 20 + 8);
    PM_TRY(read_u64_at(file, record, 32, &count));
    PM_TRY(read_u64_at(file, record, 40, &dir_size));
    PM_TRY(read_u64_at(file, record, 48, &dir_offset));
  }

  NpzArchive archive;
  archive.file = &file;
  if (dir_size == 0) return archive;
  // Written as a subtraction because dir_offset + dir_size could wrap with 64-bit values. Passing
  // this test also limits the allocation below to the size of the file.
  if (dir_offset > file.size || dir_size > file.size - dir_offset) return ErrorCode::EndOfFile;
  std::unique_ptr<uint8_t[]> dir = allocate(dir_size);
  if (!dir) return ErrorCode::OutOfMemory;
  PM_TRY(read_cached(file, dir_offset, dir.get(), dir_size));

  uint64_t pos = 0;
  if (count != 0 && dir_size > 45) {
    // Stops at the stated count or when too few bytes remain for another fixed part. The length
    // check in the body keeps pos at or below dir_size, so the subtraction cannot wrap.
    while (archive.entries.size() < count && dir_size - pos >= kCentralFixedBytes) {
      const uint8_t* e = dir.get() + pos;
      if (le_u32(e) != kCentralSignature) return ErrorCode::BadZip;
      NpzEntry entry;
      entry.method = le_u16(e + 10);
      const uint32_t raw_compressed = le_u32(e + 20);
      const uint32_t raw_uncompressed = le_u32(e + 24);
      const uint64_t name_len = le_u16(e + 28);
      const uint64_t extra_len = le_u16(e + 30);
      const uint64_t comment_len = le_u16(e + 32);
      const uint32_t raw_offset = le_u32(e + 42);
      entry.compressed_size = raw_compressed;
      entry.uncompressed_size = raw_uncompressed;
      entry.local_header_offset = raw_offset;
      const uint64_t body = pos + kCentralFixedBytes;
      // The three 16-bit lengths cannot overflow 64 bits.
      if (name_len + extra_len + comment_len > dir_size - body) return ErrorCode::BadZip;
      const uint8_t* extra = dir.get() + body + name_len;
      // A field's id and size take 4 bytes, so a shorter area cannot hold one.
      if (extra_len > 3) {
        PM_TRY(apply_zip64_extra(extra, extra_len, raw_uncompressed, raw_compressed, raw_offset,
                                 entry));
      }
      // Copying the name and growing the list can both throw; the exception is turned into an
      // error code here.
      try {
        entry.name.assign(reinterpret_cast<const char*>(dir.get() + body), name_len);
        archive.entries.push_back(std::move(entry));
      } catch (const std::bad_alloc&) {
        return ErrorCode::OutOfMemory;
      }
      // The variable parts follow the fixed 46 bytes as name, extra and comment, so the next
      // record starts after their sum.
      pos = body + name_len + extra_len + comment_len;
    }
  }
  return archive;
}

// Finds the keys by searching the header text rather than parsing it as a dictionary, so their
// order does not matter. The buffer is freed on an error and moves into the array on success.
Result<NpyArray> parse_npy(std::unique_ptr<uint8_t[]> buffer, uint64_t length) {
  const uint8_t* b = buffer.get();
  static constexpr uint8_t kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  if (length < 10 || std::memcmp(b, kMagic, 6) != 0) return ErrorCode::NotNpy;
  uint64_t header_len, header_start;
  // Major version 1 stores the header length in 2 bytes, other versions in 4, which moves the
  // start of the text from byte 10 to byte 12.
  if (b[6] == 1) {
    header_len = le_u16(b + 8);
    header_start = 10;
  } else {
    if (length < 12) return ErrorCode::NotNpy;
    header_len = le_u32(b + 8);
    header_start = 12;
  }
  if (header_len > length - header_start) return ErrorCode::NotNpy;
  const std::string_view header(reinterpret_cast<const char*>(b + header_start), header_len);

  NpyArray array;
  const size_t descr_key = find(header, "'descr'");
  if (descr_key == std::string_view::npos) return ErrorCode::NotNpy;
  // The quoted key is 7 characters long, so the search starts past its closing quote and finds the
  // quote that opens the value.
  const size_t q1 = find(header, "'", descr_key + 7);
  if (q1 == std::string_view::npos) return ErrorCode::NotNpy;
  const size_t q2 = find(header, "'", q1 + 1);
  if (q2 == std::string_view::npos) return ErrorCode::NotNpy;
  std::string_view descr = header.substr(q1 + 1, q2 - q1 - 1);
  if (descr.empty()) return ErrorCode::UnsupportedNpy;
  // The byte-order mark is optional. For example, ">i2" sets big_endian and leaves "i2", which
  // gives kind 'i' and item 2.
  if (descr[0] == '<' || descr[0] == '=' || descr[0] == '>' || descr[0] == '|') {
    array.big_endian = descr[0] == '>';
    descr.remove_prefix(1);
  }
  if (descr.size() < 2) return ErrorCode::UnsupportedNpy;
  const char kind = descr[0];
  uint64_t item = 0;
  // The limit of 255 lets the width fit the uint8_t item_size.
  if (!parse_u64(descr.substr(1), &item) || item > 255) return ErrorCode::UnsupportedNpy;
  switch (kind) {
    case 'b':
    case 'i':
    case 'u':
      // Integers are read only at the widths they are stored in.
      if (item != 1 && item != 2 && item != 4 && item != 8) return ErrorCode::UnsupportedNpy;
      break;
    case 'f':
      if (item != 4 && item != 8) return ErrorCode::UnsupportedNpy;
      break;
    case 'S':
      // The string width is dropped, so the size check below counts one byte per element. The text
      // stays reachable through data and data_len.
      item = 1;
      break;
    default:
      return ErrorCode::UnsupportedNpy;
  }
  array.kind = kind;
  array.item_size = static_cast<uint8_t>(item);
  array.fortran_order = find(header, "'fortran_order': True") != std::string_view::npos;

  const size_t shape_key = find(header, "'shape'");
  if (shape_key == std::string_view::npos) return ErrorCode::NotNpy;
  const size_t open = find(header, "(", shape_key + 7);
  if (open == std::string_view::npos) return ErrorCode::NotNpy;
  const size_t close = find(header, ")", open + 1);
  if (close == std::string_view::npos) return ErrorCode::NotNpy;
  std::string_view dims = header.substr(open + 1, close - open - 1);
  // Commas and spaces separate the dimensions, so "3, 4" gives two, "5," gives one, and empty text
  // leaves ndim at 0, a scalar.
  size_t p = 0;
  while (p < dims.size()) {
    if (dims[p] == ',' || dims[p] == ' ') {
      ++p;
      continue;
    }
    size_t q = p;
    while (q < dims.size() && dims[q] != ',' && dims[q] != ' ') ++q;
    uint64_t value;
    if (!parse_u64(dims.substr(p, q - p), &value)) return ErrorCode::NotNpy;
    // Tested before the store, since shape has room for kNpyMaxRank values.
    if (array.ndim == kNpyMaxRank) return ErrorCode::UnsupportedNpy;
    array.shape[array.ndim++] = value;
    p = q;
  }

  const uint64_t data_start = header_start + header_len;
  array.data_len = length - data_start;
  // Multiplies with overflow checks so that a huge shape cannot wrap to a small byte count and
  // pass the comparison with data_len. count() and npy_value rely on this.
  uint64_t bytes = array.item_size;
  for (uint32_t i = 0; i < array.ndim; ++i) {
    if (mul_overflows(bytes, array.shape[i], &bytes)) return ErrorCode::NotNpy;
  }
  if (bytes > array.data_len) return ErrorCode::NotNpy;
  array.data = b + data_start;
  // Moving the pointer leaves the heap block where it is, so data stays valid.
  array.buffer = std::move(buffer);
  array.buffer_len = length;
  return array;
}

Result<std::optional<NpyArray>> npz_read_array(NpzArchive& archive, std::string_view name) {
  const NpzEntry* entry = nullptr;
  for (const NpzEntry& e : archive.entries) {
    // Compares the two parts in place, avoiding a temporary string for the name with its suffix.
    if (e.name.size() == name.size() + 4 && e.name.compare(0, name.size(), name) == 0 &&
        e.name.compare(name.size(), 4, ".npy") == 0) {
      entry = &e;
      break;
    }
  }
  // A missing member is a successful result without a value, which callers can tell from an error.
  if (!entry) return std::optional<NpyArray>{};
  CachedFile& file = *archive.file;

  uint8_t lengths[4];
  uint64_t at;
  // Bytes 26 to 29 of the local header hold its own name and extra lengths. These are read again
  // because the extra area there can differ in length from the one in the central directory, and
  // the data starts after both.
  if (add_overflows(entry->local_header_offset, 26, &at)) return ErrorCode::BadZip;
  PM_TRY(read_cached(file, at, lengths, 2));
  PM_TRY(read_cached(file, at + 2, lengths + 2, 2));
  uint64_t data_offset;
  if (add_overflows(entry->local_header_offset, 30 + uint64_t{le_u16(lengths)} + le_u16(lengths + 2),
                    &data_offset)) {
    return ErrorCode::BadZip;
  }

  const uint64_t size = entry->uncompressed_size;
  std::unique_ptr<uint8_t[]> member;
  if (entry->method == 0) {
    // Stored data occupies its uncompressed size in the file, so that size is checked against the
    // bytes left.
    if (data_offset > file.size || size > file.size - data_offset) return ErrorCode::EndOfFile;
    member = allocate(size);
    if (!member) return ErrorCode::OutOfMemory;
    PM_TRY(read_cached(file, data_offset, member.get(), size));
  } else if (entry->method == 8) {
    const uint64_t packed = entry->compressed_size;
    if (data_offset > file.size || packed > file.size - data_offset) return ErrorCode::EndOfFile;
    // A member claiming more than deflate can expand to is refused before
    // its buffer is allocated.
    if (size > inflate_bound(packed)) {
      return ErrorCode::BadDeflateStream;
    }
    member = allocate(size);
    std::unique_ptr<uint8_t[]> compressed = allocate(packed);
    if (!member || !compressed) return ErrorCode::OutOfMemory;
    PM_TRY(read_cached(file, data_offset, compressed.get(), packed));
    // ZIP members are bare deflate streams without a zlib header, hence raw.
    PM_TRY(inflate_exact(compressed.get(), static_cast<size_t>(packed), member.get(),
                         static_cast<size_t>(size), /*raw=*/true));
  } else {
    return ErrorCode::UnsupportedZipMethod;
  }

  Result<NpyArray> parsed = parse_npy(std::move(member), size);
  if (!parsed.ok()) return parsed.error();
  return std::optional<NpyArray>(parsed.take());
}

void free_npz_archive(NpzArchive& archive) {
  archive.entries.clear();
  archive.entries.shrink_to_fit();
}

// Turns k into a storage index, copies that element's bytes out, puts them in host order and
// converts by kind. k must be below count().
double npy_value(const NpyArray& array, uint64_t k) {
  uint64_t index = k;
  if (array.fortran_order && array.ndim > 1) {
    // Stored with the first dimension varying fastest: map the C-order index.
    uint64_t rest = k, offset = 0, stride = 1;
    // The C strides split k into coordinates, which are then summed with Fortran strides. With
    // shape (2, 3) and k = 1, c_strides is {3, 1}, the coordinates are (0, 1), and the offset is 0
    // * 1 + 1 * 2 = 2.
    uint64_t c_strides[kNpyMaxRank];
    c_strides[array.ndim - 1] = 1;
    for (int i = static_cast<int>(array.ndim) - 2; i >= 0; --i) {
      c_strides[i] = c_strides[i + 1] * array.shape[i + 1];
    }
    for (uint32_t i = 0; i < array.ndim; ++i) {
      // A zero dimension makes the strides before it zero, which must not be divided by.
      const uint64_t coord = c_strides[i] ? rest / c_strides[i] : 0;
      rest -= coord * c_strides[i];
      offset += coord * stride;
      stride *= array.shape[i];
    }
    index = offset;
  }
  const unsigned size = array.item_size;
  uint64_t byte = 0;
  if (size == 0 || __builtin_mul_overflow(index, uint64_t{size}, &byte) ||
      byte > array.data_len || size > array.data_len - byte) {
    return 0.0;  // outside the data: parse_npy never lets callers get here
  }
  // Copying first avoids unaligned reads from data. The swap for big-endian input and the copies
  // below assume a little-endian host.
  uint8_t raw[8] = {};
  std::memcpy(raw, array.data + byte, size);
  if (array.big_endian) {
    for (unsigned i = 0; i < size / 2; ++i) std::swap(raw[i], raw[size - 1 - i]);
  }
  switch (array.kind) {
    case 'i':
      switch (size) {
        case 1: { int8_t v; std::memcpy(&v, raw, 1); return v; }
        case 2: { int16_t v; std::memcpy(&v, raw, 2); return v; }
        case 4: { int32_t v; std::memcpy(&v, raw, 4); return v; }
        // A double holds integers exactly up to 2^53; larger ones are rounded.
        default: { int64_t v; std::memcpy(&v, raw, 8); return static_cast<double>(v); }
      }
    case 'f':
      if (size == 4) {
        float v;
        std::memcpy(&v, raw, 4);
        return v;
      } else {
        double v;
        std::memcpy(&v, raw, 8);
        return v;
      }
    // Kinds 'b', 'u' and 'S' are read as unsigned, so a string yields its byte values.
    default:
      switch (size) {
        case 1: return raw[0];
        case 2: { uint16_t v; std::memcpy(&v, raw, 2); return v; }
        case 4: { uint32_t v; std::memcpy(&v, raw, 4); return v; }
        default: { uint64_t v; std::memcpy(&v, raw, 8); return static_cast<double>(v); }
      }
  }
}

// Uses the first place where the quoted key is directly followed by a colon, at whatever nesting
// depth that is.
std::optional<double> json_number(std::string_view text, std::string_view key) {
  std::string pattern;
  pattern.reserve(key.size() + 3);
  pattern += '"';
  pattern += key;
  pattern += "\":";
  size_t pos = text.find(pattern);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += pattern.size();
  while (pos < text.size() && text[pos] == ' ') ++pos;
  size_t end = pos;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '+' ||
                               text[end] == '-' || text[end] == '.' || text[end] == 'e' ||
                               text[end] == 'E')) {
    ++end;
  }
  std::string_view run = text.substr(pos, end - pos);
  // from_chars takes no leading '+' and is independent of the C locale.
  if (!run.empty() && run[0] == '+') {
    run.remove_prefix(1);
    // Without this test "+-5" would be read as -5 once the plus is removed.
    if (!run.empty() && (run[0] == '+' || run[0] == '-')) return std::nullopt;
  }
  if (run.empty()) return std::nullopt;
  double value;
  const auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  // The whole run must be one number: "1-2" stops after the 1 and is refused.
  if (ptr != run.data() + run.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace pm
