#include "io/raw_inflate.h"

#include <zlib.h>

#include <algorithm>

namespace pm {

ErrorCode inflate_raw_exact(const uint8_t* src, uint64_t src_len, uint8_t* dst, uint64_t dst_len) {
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return ErrorCode::BadDeflateStream;
  // zlib counts in 32-bit units: feed both sides in slices.
  constexpr uint64_t kSlice = uint64_t{1} << 30;
  uint64_t in_done = 0, out_done = 0;
  int rc = Z_OK;
  uint8_t spare = 0;
  if (dst_len == 0) {
    // Room for one byte so that a stream with data beyond nothing is caught.
    zs.next_out = &spare;
    zs.avail_out = 1;
  }
  for (;;) {
    if (zs.avail_in == 0 && in_done < src_len) {
      const uint64_t n = std::min(kSlice, src_len - in_done);
      zs.next_in = const_cast<Bytef*>(src + in_done);
      zs.avail_in = static_cast<uInt>(n);
      in_done += n;
    }
    if (zs.avail_out == 0 && out_done < dst_len) {
      const uint64_t n = std::min(kSlice, dst_len - out_done);
      zs.next_out = dst + out_done;
      zs.avail_out = static_cast<uInt>(n);
      out_done += n;
    }
    const uInt in_before = zs.avail_in, out_before = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (zs.avail_in == in_before && zs.avail_out == out_before) {
      // No progress: either input or output is exhausted.
      if (zs.avail_out == 0 && out_done == dst_len) {
        // Output full but the stream goes on: more data than expected.
        rc = Z_DATA_ERROR;
      }
      break;
    }
  }
  const bool exact = rc == Z_STREAM_END && zs.total_out == dst_len && out_done == dst_len &&
                     (dst_len == 0 || zs.avail_out == 0);
  inflateEnd(&zs);
  return exact ? ErrorCode::None : ErrorCode::BadDeflateStream;
}

}  // namespace pm
