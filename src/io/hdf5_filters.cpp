// Undoing a chunk's filter pipeline: Fletcher-32, shuffle, deflate, LZF.
#include <cstring>

#include "io/hdf5.h"
#include "io/hdf5_bytes.h"
#include "io/inflate.h"
#include "io/lzf.h"

namespace pm {
namespace {

void unshuffle(const std::vector<uint8_t>& in, size_t esize, std::vector<uint8_t>& out) {
  size_t n = in.size() / esize;
  out.resize(in.size());
  for (size_t j = 0; j < esize; ++j) {
    const uint8_t* src = in.data() + j * n;
    for (size_t k = 0; k < n; ++k) out[k * esize + j] = src[k];
  }
  size_t tail = in.size() - n * esize;
  if (tail) std::memcpy(out.data() + n * esize, in.data() + n * esize, tail);
}

}  // namespace

ErrorCode hdf5_unfilter(const Hdf5Dataset& ds, const uint8_t* stored, size_t stored_len,
                        uint64_t expected, uint32_t mask, std::vector<uint8_t>& out) {
  std::vector<uint8_t> cur(stored, stored + stored_len), next;
  for (int i = ds.filter_count - 1; i >= 0; --i) {
    if (mask & (1u << i)) continue;
    const Hdf5Filter& f = ds.filters[i];
    switch (f.id) {
      case kFilterFletcher32:
        // The checksum is dropped, not compared.
        if (cur.size() < 4) return ErrorCode::BadHdf5;
        cur.resize(cur.size() - 4);
        break;
      case kFilterShuffle: {
        size_t esize = f.param ? f.param : ds.type.size;
        if (esize > 1 && cur.size() >= esize) {
          unshuffle(cur, esize, next);
          cur.swap(next);
        }
        break;
      }
      case kFilterDeflate:
      case kFilterLzf: {
        // A Fletcher-32 applied before this filter still has its 4 bytes on.
        uint64_t want = expected;
        for (int k = 0; k < i; ++k)
          if (!(mask & (1u << k)) && ds.filters[k].id == kFilterFletcher32) want += 4;
        bool deflate = f.id == kFilterDeflate;
        // No stream of this length can decode to more than its bound: refuse
        // before allocating what a hostile size asks for.
        if (want > (deflate ? inflate_bound(cur.size()) : lzf_bound(cur.size())))
          return deflate ? ErrorCode::BadDeflateStream : ErrorCode::BadLzfStream;
        next.resize(want);
        ErrorCode e = deflate ? inflate_exact(cur.data(), cur.size(), next.data(), want, false)
                              : lzf_decode(cur.data(), cur.size(), next.data(), want);
        if (e != ErrorCode::None) return e;
        cur.swap(next);
        break;
      }
      default:
        return ErrorCode::BadHdf5;
    }
  }
  if (cur.size() != expected) return ErrorCode::BadHdf5;
  out.swap(cur);
  return ErrorCode::None;
}

}  // namespace pm
