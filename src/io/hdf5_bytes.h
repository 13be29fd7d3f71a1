// Byte-level helpers shared by the HDF5 reader's files: checked arithmetic,
// little-endian loads from bounded buffers, and address/length fields of the
// file's own sizes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "io/hdf5.h"

namespace pm {

inline bool add_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
inline bool mul_ok(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

inline uint64_t load_le(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n && i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// A cursor over a bounded buffer; every take fails instead of reading past the end.
class ByteCursor {
 public:
  ByteCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t pos() const { return pos_; }
  size_t size() const { return size_; }
  bool seek(size_t pos) {
    if (pos > size_) return false;
    pos_ = pos;
    return true;
  }
  bool skip(uint64_t n) {
    if (n > size_ - pos_) return false;
    pos_ += n;
    return true;
  }
  const uint8_t* here() const { return data_ + pos_; }
  size_t left() const { return size_ - pos_; }

  // An unsigned little-endian field of n bytes; wider than 8 only when the
  // extra high bytes are zero.
  bool uint(unsigned n, uint64_t& out) {
    if (n > size_ - pos_) return false;
    out = load_le(data_ + pos_, n);
    for (unsigned i = 8; i < n; ++i)
      if (data_[pos_ + i] != 0) return false;
    pos_ += n;
    return true;
  }
  bool u8(uint8_t& out) {
    uint64_t v;
    if (!uint(1, v)) return false;
    out = static_cast<uint8_t>(v);
    return true;
  }
  bool u16(uint16_t& out) {
    uint64_t v;
    if (!uint(2, v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
  }
  bool u32(uint32_t& out) {
    uint64_t v;
    if (!uint(4, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  // A file address of the file's offset size; all ones becomes kHdf5Undefined.
  bool address(const Hdf5File& h5, uint64_t& out) {
    if (!uint(h5.offset_size, out)) return false;
    if (h5.offset_size < 8 && out == (uint64_t{1} << (8 * h5.offset_size)) - 1) out = kHdf5Undefined;
    return true;
  }
  bool length(const Hdf5File& h5, uint64_t& out) { return uint(h5.length_size, out); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Takes one unit of the lookup work the file allows; false once it is spent.
inline bool spend_work(Hdf5File& h5) {
  if (h5.work_left == 0) return false;
  if (h5.work_left != kHdf5Undefined) --h5.work_left;
  return true;
}

// Absolute file position of an address relative to the base; BadHdf5 for an
// undefined address or one whose sum overflows.
inline ErrorCode file_pos(const Hdf5File& h5, uint64_t address, uint64_t& out) {
  if (address == kHdf5Undefined || !add_ok(h5.base, address, out)) return ErrorCode::BadHdf5;
  return ErrorCode::None;
}

// Reads the data of one message into buf.
inline ErrorCode read_message(Hdf5File& h5, const Hdf5Message& msg, std::vector<uint8_t>& buf) {
  buf.resize(msg.size);
  return read_cached(*h5.file, msg.pos, buf.data(), msg.size);
}

// Up to n bytes at pos (fewer near the end of the file) into buf.
inline ErrorCode read_clipped(Hdf5File& h5, uint64_t pos, uint64_t n, std::vector<uint8_t>& buf) {
  uint64_t size = h5.file->size;
  uint64_t avail = pos >= size ? 0 : size - pos;
  if (n > avail) n = avail;
  buf.resize(n);
  return read_cached(*h5.file, pos, buf.data(), n);
}

}  // namespace pm
