// Datatype messages and the conversion of numeric elements to doubles.
#include <cstring>

#include "io/hdf5.h"
#include "io/hdf5_bytes.h"

namespace pm {
namespace {

// Decodes a datatype message into kind, size, byte order and string padding, then uses that
// description to turn one stored element into a double. The parser calls itself only for an
// enumeration's base type. The converter expects size bytes behind its pointer and checks the type
// before touching them.
ErrorCode parse(const uint8_t* data, size_t size, Hdf5Datatype& out, int depth) {
  if (size < 8) return ErrorCode::BadHdf5;
  uint8_t cls = data[0] & 0x0F;
  uint8_t bits = data[1];
  Hdf5Datatype t;
  t.size = static_cast<uint32_t>(load_le(data + 4, 4));
  switch (cls) {
    case 0:  // fixed-point
      t.kind = (bits & 0x08) ? Hdf5Kind::Signed : Hdf5Kind::Unsigned;
      t.big_endian = bits & 0x01;
      break;
    case 1:  // floating-point
      t.kind = Hdf5Kind::Float;
      t.big_endian = bits & 0x01;
      break;
    case 3:  // fixed-length string
      t.kind = Hdf5Kind::FixedString;
      t.string_pad = bits & 0x0F;
      break;
    case 8: {  // enumeration: its base type's kind and byte order, its own size
      // The depth limit bounds recursion on nested enumerations: the outermost call has depth 0,
      // and an enumeration reached at depth 5 is refused.
      if (depth > 4) return ErrorCode::BadHdf5;
      Hdf5Datatype base;
      PM_TRY(parse(data + 8, size - 8, base, depth + 1));
      t.kind = base.kind;
      t.big_endian = base.big_endian;
      break;
    }
    case 9:  // variable-length: a sequence, or a string
      t.kind = (bits & 0x0F) == 1 ? Hdf5Kind::VarString : Hdf5Kind::Other;
      t.string_pad = data[1] >> 4;
      break;
    default:
      t.kind = Hdf5Kind::Other;
      break;
  }
  out = t;
  return ErrorCode::None;
}

}  // namespace

ErrorCode hdf5_parse_datatype(const uint8_t* data, size_t size, Hdf5Datatype& out) {
  return parse(data, size, out, 0);
}

ErrorCode hdf5_element_to_f64(const Hdf5Datatype& type, const uint8_t* bytes, double& out) {
  unsigned n = type.size;
  bool integer = type.kind == Hdf5Kind::Unsigned || type.kind == Hdf5Kind::Signed;
  // This check also keeps n within the eight bytes of b below.
  if (integer ? (n != 1 && n != 2 && n != 4 && n != 8)
              : (type.kind != Hdf5Kind::Float || (n != 4 && n != 8)))
    return ErrorCode::UnsupportedType;
  uint8_t b[8];
  // Puts the bytes in little-endian order: big-endian 01 02 becomes 02 01, which loads as 258.
  for (unsigned i = 0; i < n; ++i) b[i] = type.big_endian ? bytes[n - 1 - i] : bytes[i];
  uint64_t u = load_le(b, n);
  if (type.kind == Hdf5Kind::Float) {
    if (n == 4) {
      float f;
      uint32_t w = static_cast<uint32_t>(u);
      std::memcpy(&f, &w, 4);
      out = f;
    } else {
      std::memcpy(&out, &u, 8);
    }
  } else if (type.kind == Hdf5Kind::Signed) {
    // Moves the sign bit to bit 63 so that the right shift extends it. For two bytes the shift is
    // 48, and 0xFFFE becomes -2.
    unsigned shift = 64 - 8 * n;
    out = static_cast<double>(static_cast<int64_t>(u << shift) >> shift);
  } else {
    out = static_cast<double>(u);
  }
  return ErrorCode::None;
}

}  // namespace pm
