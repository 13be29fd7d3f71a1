// Finding and reading the superblock.
#include <cstring>

#include "io/hdf5.h"
#include "io/hdf5_bytes.h"

namespace pm {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

ErrorCode hdf5_open(CachedFile& file, Hdf5File& out) {
  // The superblock sits at 0 or after a user block of 512, 1024, 2048, ... bytes.
  uint64_t at = kHdf5Undefined;
  for (uint64_t candidate = 0; candidate < file.size;
       candidate = candidate == 0 ? 512 : candidate * 2) {
    uint8_t sig[8];
    if (read_cached(file, candidate, sig, 8) != ErrorCode::None) break;
    if (std::memcmp(sig, kSignature, 8) == 0) {
      at = candidate;
      break;
    }
    if (candidate > (uint64_t{1} << 62)) break;
  }
  if (at == kHdf5Undefined) return ErrorCode::NotHdf5;

  Hdf5File h5;
  h5.file = &file;
  std::vector<uint8_t> sb;
  PM_TRY(read_clipped(h5, at, 96, sb));
  ByteCursor c(sb.data(), sb.size());
  uint8_t version = 0;
  if (!c.seek(8) || !c.u8(version)) return ErrorCode::EndOfFile;
  uint64_t base_field = 0;
  uint8_t osize = 0, lsize = 0;
  if (version == 0 || version == 1) {
    if (sb.size() < 15) return ErrorCode::EndOfFile;
    osize = sb[13];
    lsize = sb[14];
    base_field = version == 0 ? 24 : 28;
  } else if (version == 2 || version == 3) {
    if (sb.size() < 11) return ErrorCode::EndOfFile;
    osize = sb[9];
    lsize = sb[10];
    base_field = 12;
  } else {
    return ErrorCode::UnsupportedHdf5;
  }
  if (osize != 4 && osize != 8) return ErrorCode::UnsupportedHdf5;
  h5.offset_size = osize;
  h5.length_size = lsize;

  uint64_t root_field = version <= 1 ? base_field + 5u * osize : base_field + 3u * osize;
  uint64_t base = 0, root = 0;
  if (!c.seek(base_field) || !c.address(h5, base)) return ErrorCode::EndOfFile;
  if (!c.seek(root_field) || !c.address(h5, root)) return ErrorCode::EndOfFile;
  h5.base = base;
  h5.root = root;
  // A sound file's lookups walk each message and group entry a few dozen
  // times at most (entries take 12 bytes or more); this leaves ample room.
  uint64_t work = 0;
  h5.work_left = mul_ok(file.size, 4, work) && add_ok(work, uint64_t{1} << 20, work) ? work
                                                                                   : kHdf5Undefined;
  out = h5;
  return ErrorCode::None;
}

}  // namespace pm
