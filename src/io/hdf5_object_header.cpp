// Listing the messages of an object header, continuation blocks included.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "io/hdf5.h"
#include "io/hdf5_bytes.h"

namespace pm {
namespace {

// Past this many continuation blocks a version-2 header is taken as looping.
constexpr size_t kMaxContinuationBlocks = 65536;

struct Block {
  uint64_t pos;
  uint64_t end;
};

}  // namespace

ErrorCode hdf5_object_messages(Hdf5File& h5, uint64_t address, std::vector<Hdf5Message>& out) {
  out.clear();
  uint64_t p = 0;
  PM_TRY(file_pos(h5, address, p));
  uint8_t head[16] = {};
  std::vector<uint8_t> hb;
  PM_TRY(read_clipped(h5, p, 16, hb));
  if (hb.empty()) return ErrorCode::EndOfFile;
  std::memcpy(head, hb.data(), hb.size());

  bool v2 = hb.size() >= 6 && std::memcmp(head, "OHDR", 4) == 0;
  bool v1 = !v2 && head[0] == 1;
  if (v1 && hb.size() < 16) return ErrorCode::EndOfFile;
  if (!v2 && !v1) {
    h5.detail = "object header version";
    return ErrorCode::UnsupportedHdf5;
  }

  uint64_t declared = 0;
  unsigned prefix = 8;
  std::vector<Block> stack;
  if (v2) {
    uint8_t flags = head[5];
    uint64_t pos = p + 6;
    if (flags & 0x20) pos += 16;  // access, modification, change, birth times
    if (flags & 0x10) pos += 4;   // attribute phase change values
    unsigned width = 1u << (flags & 3);
    uint8_t sz[8] = {};
    PM_TRY(read_cached(*h5.file, pos, sz, width));
    uint64_t chunk0 = load_le(sz, width);
    pos += width;
    uint64_t end = 0;
    if (!add_ok(pos, chunk0, end)) return ErrorCode::BadHdf5;
    prefix = (flags & 0x04) ? 6 : 4;
    stack.push_back({pos, end});
  } else {
    declared = load_le(head + 2, 2);
    uint64_t header_size = load_le(head + 8, 4);
    stack.push_back({p + 16, p + 16 + header_size});
  }

  std::unordered_set<uint64_t> visited;
  size_t continuations = 0;
  // Messages of a sound header never share bytes, so no header walks more
  // message prefixes than the file holds; overlapping continuation blocks or
  // runs of NIL messages would otherwise make the walk grow without bound.
  const uint64_t max_walked = h5.file->size / prefix + 2 * (declared + 64) + 1;
  uint64_t walked = 0;
  while (!stack.empty()) {
    Block b = stack.back();
    uint64_t data = b.pos + prefix;
    if (data < b.pos || data > b.end) {
      stack.pop_back();
      continue;
    }
    uint8_t pre[8];
    PM_TRY(read_cached(*h5.file, b.pos, pre, prefix));
    Hdf5Message msg;
    msg.pos = data;
    if (v2) {
      msg.type = pre[0];
      msg.size = static_cast<uint16_t>(load_le(pre + 1, 2));
    } else {
      msg.type = static_cast<uint16_t>(load_le(pre, 2));
      msg.size = static_cast<uint16_t>(load_le(pre + 2, 2));
    }
    uint64_t data_end = 0;
    if (!add_ok(data, msg.size, data_end) || data_end > b.end) return ErrorCode::BadHdf5;
    stack.back().pos = data_end;
    if (!spend_work(h5)) return ErrorCode::BadHdf5;
    if (++walked > max_walked) {
      if (v2) return ErrorCode::BadHdf5;
      break;  // version 1 stops as it does past its stated count
    }

    if (msg.type == 0) continue;
    if (msg.type != kMsgContinuation) {
      out.push_back(msg);
      // Version 1 states its message count: far past it, a continuation loops.
      if (v1 && out.size() >= declared + 64) break;
      continue;
    }

    std::vector<uint8_t> buf;
    PM_TRY(read_message(h5, msg, buf));
    ByteCursor c(buf.data(), buf.size());
    uint64_t offset = 0, length = 0, start = 0, end = 0;
    if (!c.address(h5, offset) || !c.length(h5, length)) return ErrorCode::BadHdf5;
    PM_TRY(file_pos(h5, offset, start));
    if (v2) {
      // "OCHK" signature first, checksum last; neither is checked.
      if (length < 8) return ErrorCode::BadHdf5;
      start += 4;
      length -= 8;
      if (!visited.insert(start).second || visited.size() > kMaxContinuationBlocks)
        return ErrorCode::BadHdf5;
    } else if (++continuations > declared + 64) {
      break;
    }
    if (!add_ok(start, length, end)) return ErrorCode::BadHdf5;
    stack.push_back({start, end});
  }
  out.shrink_to_fit();
  return ErrorCode::None;
}

}  // namespace pm
