// Dataset headers: dataspace, datatype, filter pipeline and data layout.
#include "io/hdf5.h"
#include "io/hdf5_bytes.h"

namespace pm {
namespace {

// Records which feature stopped the reader in h5.detail and returns the matching error, so a
// parser can reject input in a single return statement.
ErrorCode unsupported(Hdf5File& h5, const char* detail) {
  h5.detail = detail;
  return ErrorCode::UnsupportedHdf5;
}

// Fills ds.rank and ds.dims from a dataspace message. The sizes start at byte 8 in version 1 and
// at byte 4 in later versions, and each is as wide as the file's length size. The rank is checked
// first because it bounds the writes into ds.dims.
ErrorCode parse_dataspace(Hdf5File& h5, const std::vector<uint8_t>& d, Hdf5Dataset& ds) {
  if (d.size() < 4) return ErrorCode::BadHdf5;
  uint8_t version = d[0], rank = d[1];
  if (rank > kHdf5MaxRank) return unsupported(h5, "dataset rank");
  ByteCursor c(d.data(), d.size());
  if (!c.seek(version == 1 ? 8 : 4)) return ErrorCode::BadHdf5;
  // Dimensions past the rank stay 1, so they are neutral in any product.
  for (unsigned i = 0; i < kHdf5MaxRank; ++i) ds.dims[i] = 1;
  for (unsigned i = 0; i < rank; ++i)
    if (!c.length(h5, ds.dims[i])) return ErrorCode::BadHdf5;
  ds.rank = rank;
  // A null dataspace (version 2, type 2) holds no element at all.
  if (version >= 2 && d[2] == 2) {
    // Rank 0 would count as one scalar element, since an empty product is 1; one dimension of size
    // 0 makes the element count 0.
    ds.rank = 1;
    ds.dims[0] = 0;
  }
  return ErrorCode::None;
}

// Reads the filter list in stored order. ds.filter_count is set only after every entry has parsed,
// and an unknown filter id rejects the dataset here, before any chunk is read.
ErrorCode parse_filters(Hdf5File& h5, const std::vector<uint8_t>& d, Hdf5Dataset& ds) {
  if (d.size() < 2) return ErrorCode::BadHdf5;
  uint8_t version = d[0], count = d[1];
  if (count > 4) return unsupported(h5, "filter pipeline length");
  ByteCursor c(d.data(), d.size());
  if (!c.seek(version == 1 ? 8 : 2)) return ErrorCode::BadHdf5;
  for (unsigned i = 0; i < count; ++i) {
    uint16_t id = 0, name_len = 0, flags = 0, nvalues = 0;
    if (!c.u16(id)) return ErrorCode::BadHdf5;
    // Version 2 leaves out the name length for ids below 256, so name_len stays 0 and no name is
    // skipped.
    if ((version == 1 || id >= 256) && !c.u16(name_len)) return ErrorCode::BadHdf5;
    if (!c.u16(flags) || !c.u16(nvalues)) return ErrorCode::BadHdf5;
    // Version 1 pads names to a multiple of 8: a length of 5 skips (5 + 7) / 8 * 8 = 8 bytes.
    // Later versions store the name unpadded.
    uint64_t name_bytes = version == 1 ? (uint64_t{name_len} + 7) / 8 * 8 : name_len;
    if (!c.skip(name_bytes)) return ErrorCode::BadHdf5;
    uint32_t first = 0;
    for (unsigned k = 0; k < nvalues; ++k) {
      uint32_t v = 0;
      if (!c.u32(v)) return ErrorCode::BadHdf5;
      if (k == 0) first = v;
    }
    // Values are 4 bytes each, so version 1 pads an odd count to keep the next entry on an 8-byte
    // boundary.
    if (version == 1 && (nvalues & 1) && !c.skip(4)) return ErrorCode::BadHdf5;
    if (id != kFilterDeflate && id != kFilterShuffle && id != kFilterFletcher32 && id != kFilterLzf)
      return unsupported(h5, "compression filter");
    ds.filters[i].id = id;
    // Only shuffle keeps its first value; for the other filters the values are read just to move
    // the cursor past them.
    ds.filters[i].param = id == kFilterShuffle && nvalues > 0 ? first : 0;
  }
  ds.filter_count = count;
  return ErrorCode::None;
}

// Chunk dimension sizes of `width` bytes each; the last (the element size) is dropped.
ErrorCode chunk_dims(Hdf5File& h5, ByteCursor& c, unsigned dimensionality, unsigned width,
                     Hdf5Dataset& ds, unsigned& chunk_rank) {
  // The lower bound keeps dimensionality - 1 from wrapping, and the upper bound keeps the writes
  // inside ds.chunk_dims. A stored dimensionality of 3 gives chunk_rank 2.
  if (dimensionality < 1 || dimensionality > kHdf5MaxRank + 1) return unsupported(h5, "chunk rank");
  chunk_rank = dimensionality - 1;
  for (unsigned i = 0; i < dimensionality; ++i) {
    uint64_t v = 0;
    if (!c.uint(width, v)) return ErrorCode::BadHdf5;
    if (i < chunk_rank) ds.chunk_dims[i] = v;
  }
  return ErrorCode::None;
}

// Turns a layout message into ds.storage, ds.address and, where the layout has one, ds.size.
// chunk_rank is set only for chunked layouts; parse_header compares it with the dataset's rank
// once all messages are read.
ErrorCode parse_layout(Hdf5File& h5, const Hdf5Message& m, const std::vector<uint8_t>& d,
                       Hdf5Dataset& ds, unsigned& chunk_rank) {
  if (d.size() < 2) return ErrorCode::BadHdf5;
  uint8_t version = d[0];
  ByteCursor c(d.data(), d.size());
  if (version == 1 || version == 2) {
    if (d.size() < 8) return ErrorCode::BadHdf5;
    unsigned dimensionality = d[1];
    uint8_t cls = d[2];
    c.seek(8);
    // Compact data has no address field, so its dimensions follow the 8-byte prefix directly.
    if (cls == 1 || cls == 2) {
      if (!c.address(h5, ds.address)) return ErrorCode::BadHdf5;
    }
    if (cls == 2) {
      ds.storage = Hdf5Storage::BTree;
      return chunk_dims(h5, c, dimensionality, 4, ds, chunk_rank);
    }
    uint64_t product = 1;
    // The sizes must be consumed for compact storage too, because its size field comes after them.
    for (unsigned i = 0; i < dimensionality; ++i) {
      uint32_t v = 0;
      if (!c.u32(v) || !mul_ok(product, v, product)) return ErrorCode::BadHdf5;
    }
    if (cls == 0) {
      uint32_t size = 0;
      if (!c.u32(size) || size > c.left()) return ErrorCode::BadHdf5;
      ds.storage = Hdf5Storage::Compact;
      // Compact data lies inside the message itself, so this is an absolute file position, whereas
      // chunk addresses are relative to the base and go through file_pos.
      ds.address = m.pos + c.pos();
      ds.size = size;
      return ErrorCode::None;
    }
    if (cls == 1) {
      ds.storage = Hdf5Storage::Contiguous;
      ds.size = product;
      return ErrorCode::None;
    }
    return unsupported(h5, "layout class");
  }
  if (version != 3 && version != 4) return unsupported(h5, "layout version");

  uint8_t cls = d[1];
  c.seek(2);
  if (cls == 0) {
    uint16_t size = 0;
    if (!c.u16(size) || size > c.left()) return ErrorCode::BadHdf5;
    ds.storage = Hdf5Storage::Compact;
    // The data follows one byte each for version and class and two for the size, hence 4.
    ds.address = m.pos + 4;
    ds.size = size;
    return ErrorCode::None;
  }
  if (cls == 1) {
    ds.storage = Hdf5Storage::Contiguous;
    if (!c.address(h5, ds.address) || !c.length(h5, ds.size)) return ErrorCode::BadHdf5;
    return ErrorCode::None;
  }
  if (cls != 2) return unsupported(h5, "layout class");

  if (version == 3) {
    uint8_t dimensionality = 0;
    if (!c.u8(dimensionality)) return ErrorCode::BadHdf5;
    if (dimensionality < 1 || dimensionality > kHdf5MaxRank + 1) return unsupported(h5, "chunk rank");
    if (!c.address(h5, ds.address)) return ErrorCode::BadHdf5;
    ds.storage = Hdf5Storage::BTree;
    return chunk_dims(h5, c, dimensionality, 4, ds, chunk_rank);
  }

  uint8_t flags = 0, dimensionality = 0, width = 0, index = 0;
  if (!c.u8(flags) || !c.u8(dimensionality)) return ErrorCode::BadHdf5;
  if (dimensionality < 1 || dimensionality > kHdf5MaxRank + 1) return unsupported(h5, "chunk rank");
  if (!c.u8(width) || width < 1 || width > 8) return ErrorCode::BadHdf5;
  PM_TRY(chunk_dims(h5, c, dimensionality, width, ds, chunk_rank));
  if (!c.u8(index)) return ErrorCode::BadHdf5;
  switch (index) {
    case 1:
      // The stored size and filter mask are present only with this flag; without it both fields
      // keep their values from the reset dataset.
      if (flags & 0x02) {
        if (!c.length(h5, ds.size) || !c.u32(ds.single_mask)) return ErrorCode::BadHdf5;
      }
      if (!c.address(h5, ds.address)) return ErrorCode::BadHdf5;
      ds.storage = Hdf5Storage::SingleChunk;
      return ErrorCode::None;
    case 2:
      if (!c.address(h5, ds.address)) return ErrorCode::BadHdf5;
      ds.storage = Hdf5Storage::Implicit;
      return ErrorCode::None;
    case 3:
      return unsupported(h5, "fixed-array chunk index (written with libver=\"latest\")");
    case 4:
      return unsupported(h5, "extensible-array chunk index (written with libver=\"latest\")");
    case 5:
      return unsupported(h5, "version 2 B-tree chunk index (written with libver=\"latest\")");
    default:
      return unsupported(h5, "chunk index");
  }
}

// Messages may come in any order, so checks that involve more than one of them wait until the loop
// ends.
ErrorCode parse_header(Hdf5File& h5, uint64_t address, Hdf5Dataset& ds) {
  std::vector<Hdf5Message> msgs;
  PM_TRY(hdf5_object_messages(h5, address, msgs));
  std::vector<uint8_t> d;
  bool have_layout = false, have_type = false;
  unsigned chunk_rank = 0;
  for (const Hdf5Message& m : msgs) {
    switch (m.type) {
      case kMsgDataspace:
        PM_TRY(read_message(h5, m, d));
        PM_TRY(parse_dataspace(h5, d, ds));
        break;
      case kMsgDatatype:
        PM_TRY(read_message(h5, m, d));
        PM_TRY(hdf5_parse_datatype(d.data(), d.size(), ds.type));
        have_type = true;
        break;
      case kMsgFilters:
        PM_TRY(read_message(h5, m, d));
        PM_TRY(parse_filters(h5, d, ds));
        break;
      case kMsgLayout:
        PM_TRY(read_message(h5, m, d));
        // Clears what an earlier layout message may have left, so the last one alone decides the
        // chunk shape.
        for (unsigned i = 0; i < kHdf5MaxRank; ++i) ds.chunk_dims[i] = 1;
        chunk_rank = 0;
        PM_TRY(parse_layout(h5, m, d, ds, chunk_rank));
        have_layout = true;
        break;
      default:
        break;
    }
  }
  if (!have_layout) return ErrorCode::NotADataset;
  // A dataset needs an element type, and chunks must have the dataset's rank.
  if (!have_type || ds.type.size == 0) return ErrorCode::BadHdf5;
  bool chunked = ds.storage == Hdf5Storage::BTree || ds.storage == Hdf5Storage::SingleChunk ||
                 ds.storage == Hdf5Storage::Implicit;
  if (chunked) {
    if (ds.rank == 0 || chunk_rank != ds.rank) return ErrorCode::BadHdf5;
    // Chunk reading divides row numbers and offsets by these sizes, so a zero must be refused
    // here.
    for (unsigned i = 0; i < chunk_rank; ++i)
      if (ds.chunk_dims[i] == 0) return ErrorCode::BadHdf5;
  }
  return ErrorCode::None;
}

}  // namespace

// Assigning a fresh value also drops the chunk table and work buffers, so nothing cached for one
// dataset is used for the next.
void hdf5_free_dataset(Hdf5Dataset& ds) { ds = Hdf5Dataset{}; }

// On failure out is reset again, so callers never see a half-filled dataset.
ErrorCode hdf5_read_dataset_header(Hdf5File& h5, uint64_t address, Hdf5Dataset& out) {
  hdf5_free_dataset(out);
  ErrorCode e = parse_header(h5, address, out);
  if (e != ErrorCode::None) hdf5_free_dataset(out);
  return e;
}

// A scalar (rank 0) gives 1. An overflowing product gives 0, the same as an empty dataset.
uint64_t hdf5_element_count(const Hdf5Dataset& ds) {
  uint64_t n = 1;
  for (unsigned i = 0; i < ds.rank; ++i)
    if (!mul_ok(n, ds.dims[i], n)) return 0;
  return n;
}

// Bytes in one step along the first dimension: 8-byte elements with dims 100 x 3 x 4 give 8 * 3 *
// 4 = 96. Ranks 0 and 1 give the element size.
Result<uint64_t> hdf5_row_bytes(const Hdf5Dataset& ds) {
  uint64_t n = ds.type.size;
  for (unsigned i = 1; i < ds.rank; ++i)
    if (!mul_ok(n, ds.dims[i], n)) return ErrorCode::BadHdf5;
  return n;
}

}  // namespace pm
