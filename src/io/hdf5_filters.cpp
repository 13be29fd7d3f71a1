// Undoing a chunk's filter pipeline: Fletcher-32, shuffle, deflate, LZF.
#include <cstring>

#include "io/hdf5.h"
#include "io/hdf5_bytes.h"
#include "io/inflate.h"
#include "io/lzf.h"

namespace pm {
namespace {

void unshuffle(const uint8_t* in, size_t len, size_t esize, uint8_t* out) {
  size_t n = len / esize;
  for (size_t j = 0; j < esize; ++j) {
    const uint8_t* src = in + j * n;
    for (size_t k = 0; k < n; ++k) out[k * esize + j] = src[k];
  }
  size_t tail = len - n * esize;
  if (tail) std::memcpy(out + n * esize, in + n * esize, tail);
}

bool active(uint32_t mask, int i) { return !(mask & (1u << i)); }

}  // namespace

ErrorCode hdf5_unfilter_to(const Hdf5Dataset& ds, const uint8_t* stored, size_t stored_len,
                           uint64_t expected, uint32_t mask, uint8_t* dst,
                           std::vector<uint8_t>& work_a, std::vector<uint8_t>& work_b) {
  // The last filter to undo (the first applied) writes straight into dst;
  // Fletcher-32 only drops bytes, so when it is last the result is copied.
  int last = -1;
  for (int i = 0; i < ds.filter_count && last < 0; ++i)
    if (active(mask, i)) last = i;
  const uint8_t* cur = stored;
  size_t len = stored_len;
  std::vector<uint8_t>* spare = &work_a;
  for (int i = ds.filter_count - 1; i >= 0; --i) {
    if (!active(mask, i)) continue;
    const Hdf5Filter& f = ds.filters[i];
    uint8_t* into = nullptr;
    auto target = [&](uint64_t size) -> uint8_t* {
      if (i == last) return size == expected ? dst : nullptr;
      spare->resize(size);
      uint8_t* p = spare->data();
      spare = spare == &work_a ? &work_b : &work_a;
      return p;
    };
    switch (f.id) {
      case kFilterFletcher32:
        // The checksum is dropped, not compared.
        if (len < 4) return ErrorCode::BadHdf5;
        len -= 4;
        break;
      case kFilterShuffle: {
        size_t esize = f.param ? f.param : ds.type.size;
        if (!(into = target(len))) return ErrorCode::BadHdf5;
        if (esize > 1 && len >= esize)
          unshuffle(cur, len, esize, into);
        else
          std::memmove(into, cur, len);
        cur = into;
        break;
      }
      case kFilterDeflate:
      case kFilterLzf: {
        // A Fletcher-32 applied before this filter still has its 4 bytes on.
        uint64_t want = expected;
        for (int k = 0; k < i; ++k)
          if (active(mask, k) && ds.filters[k].id == kFilterFletcher32) want += 4;
        bool deflate = f.id == kFilterDeflate;
        ErrorCode bad = deflate ? ErrorCode::BadDeflateStream : ErrorCode::BadLzfStream;
        // No stream of this length can decode to more than its bound: refuse
        // before allocating what a hostile size asks for.
        if (want > (deflate ? inflate_bound(len) : lzf_bound(len))) return bad;
        if (!(into = target(want))) return bad;
        ErrorCode e = deflate ? inflate_exact(cur, len, into, want, false)
                              : lzf_decode(cur, len, into, want);
        if (e != ErrorCode::None) return e;
        cur = into;
        len = want;
        break;
      }
      default:
        return ErrorCode::BadHdf5;
    }
  }
  if (len != expected) return ErrorCode::BadHdf5;
  if (cur != dst && len) std::memmove(dst, cur, len);
  return ErrorCode::None;
}

ErrorCode hdf5_unfilter_bound(const Hdf5Dataset& ds, uint64_t stored_len, uint64_t expected,
                              uint32_t mask) {
  // The most the pipeline can produce from this input.
  uint64_t bound = stored_len;
  for (int i = ds.filter_count - 1; i >= 0; --i) {
    if (!active(mask, i)) continue;
    uint16_t id = ds.filters[i].id;
    if (id == kFilterDeflate) bound = inflate_bound(bound);
    if (id == kFilterLzf) bound = lzf_bound(bound);
    if (bound > (uint64_t{1} << 50)) break;
  }
  if (expected <= bound) return ErrorCode::None;
  for (int i = ds.filter_count - 1; i >= 0; --i) {
    if (!active(mask, i)) continue;
    if (ds.filters[i].id == kFilterDeflate) return ErrorCode::BadDeflateStream;
    if (ds.filters[i].id == kFilterLzf) return ErrorCode::BadLzfStream;
  }
  return ErrorCode::BadHdf5;
}

ErrorCode hdf5_unfilter(const Hdf5Dataset& ds, const uint8_t* stored, size_t stored_len,
                        uint64_t expected, uint32_t mask, std::vector<uint8_t>& out) {
  PM_TRY(hdf5_unfilter_bound(ds, stored_len, expected, mask));
  std::vector<uint8_t> result(expected), a, b;
  PM_TRY(hdf5_unfilter_to(ds, stored, stored_len, expected, mask, result.data(), a, b));
  out.swap(result);
  return ErrorCode::None;
}

}  // namespace pm
