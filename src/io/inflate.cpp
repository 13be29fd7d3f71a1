#include "io/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace pm {

ErrorCode inflate_exact(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len, bool raw) {
  if (!raw) {
    // CMF: method 8 (deflate), window code at most 7. A preset dictionary
    // (FLG bit 5) cannot be supplied here.
    if (in_len < 2 || (in[0] & 0x0F) != 8 || (in[0] >> 4) > 7 || (in[1] & 0x20))
      return ErrorCode::BadDeflateStream;
    in += 2;
    in_len -= 2;
  }
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return ErrorCode::OutOfMemory;
  z.next_in = const_cast<Bytef*>(in);
  z.next_out = out;
  size_t in_left = in_len, out_left = out_len;
  int ret = Z_OK;
  while (true) {
    // zlib counts in 32-bit units; feed large buffers in slices.
    uInt ai = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
    uInt ao = static_cast<uInt>(std::min<size_t>(out_left, UINT_MAX));
    z.avail_in = ai;
    z.avail_out = ao;
    ret = inflate(&z, Z_NO_FLUSH);
    in_left -= ai - z.avail_in;
    out_left -= ao - z.avail_out;
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) break;
    if (out_left == 0) {
      // The output is full: the stream must end here without another byte.
      uint8_t extra;
      z.next_out = &extra;
      z.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
      z.avail_out = 1;
      ret = inflate(&z, Z_NO_FLUSH);
      if (z.avail_out == 0) ret = Z_DATA_ERROR;
      break;
    }
    if (in_left == 0 || (ai == z.avail_in && ao == z.avail_out)) {
      ret = Z_DATA_ERROR;  // input exhausted, or no progress
      break;
    }
  }
  inflateEnd(&z);
  if (ret != Z_STREAM_END || out_left != 0) return ErrorCode::BadDeflateStream;
  return ErrorCode::None;
}

}  // namespace pm
