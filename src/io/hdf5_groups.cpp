// Groups: link messages (compact groups) and symbol tables (old-style groups
// with a version-1 B-tree of symbol table nodes and a local heap), and paths.
#include <cstring>
#include <functional>
#include <unordered_set>

#include "io/hdf5.h"
#include "io/hdf5_bytes.h"

namespace pm {
namespace {

// Turns a group's header messages into a stream of (name, address) pairs handed to a visitor,
// whether the links sit in the header itself or in a symbol table. Lookup, listing and path
// resolution are thin visitors over that one walk. A visitor that returns true sets a shared stop
// flag, which ends the message loop, the tree recursion and the entry loops. Names reach the
// visitor as views of temporary buffers, so a visitor that keeps one must copy it.
constexpr size_t kMaxLinkName = 1024;
constexpr const char* kDenseDetail = "dense group (written with libver=\"latest\")";

// Called with each (name, object header address); returns true to stop.
using Visitor = std::function<bool(std::string_view, uint64_t)>;

// Reads a link name of the local heap: up to 1024 bytes, cut at the first zero.
ErrorCode heap_name(Hdf5File& h5, uint64_t heap_data, uint64_t offset, std::string& name) {
  // The heap address is converted to a file position first, and the name's offset is added to that
  // position with an overflow check. A name with no zero byte in what was read is taken at the
  // full length read.
  uint64_t pos = 0, at = 0;
  PM_TRY(file_pos(h5, heap_data, pos));
  if (!add_ok(pos, offset, at)) return ErrorCode::BadHdf5;
  std::vector<uint8_t> buf;
  PM_TRY(read_clipped(h5, at, kMaxLinkName, buf));
  size_t n = 0;
  while (n < buf.size() && buf[n] != 0) ++n;
  name.assign(reinterpret_cast<const char*>(buf.data()), n);
  return ErrorCode::None;
}

// Walks a group B-tree depth first. A child must sit exactly one level below
// its parent and no node is visited twice, so a looping tree ends in BadHdf5.
struct WalkState {
  // File positions of tree nodes and symbol table nodes together, so one position cannot serve as
  // both.
  std::unordered_set<uint64_t> seen;
  uint64_t symbols = 0;  // entries visited, each 2 x offsets + 24 bytes of its own node
};

// An expect_level of -1 accepts whatever level the root states. Each call below must then find its
// parent's level minus one, so the recursion ends at level 0, and since a level is one byte it
// can't go deeper than 256 calls.
ErrorCode walk_group_tree(Hdf5File& h5, uint64_t node, int expect_level, uint64_t heap_data,
                          WalkState& state, const Visitor& visit, bool& stop) {
  auto& seen = state.seen;
  uint64_t pos = 0;
  PM_TRY(file_pos(h5, node, pos));
  // The position goes into the set before the node is read, so a child that points back to an
  // ancestor or to a finished sibling fails here.
  if (!seen.insert(pos).second) return ErrorCode::BadHdf5;
  uint8_t head[8];
  PM_TRY(read_cached(*h5.file, pos, head, 8));
  if (std::memcmp(head, "TREE", 4) != 0) return ErrorCode::BadHdf5;
  int level = head[5];
  if (expect_level >= 0 && level != expect_level) return ErrorCode::BadHdf5;
  uint64_t used = load_le(head + 6, 2);
  // A node without entries is a valid empty group, not an error.
  if (used == 0) return ErrorCode::None;

  // Keys and child addresses alternate, with one more key than children. With 8-byte lengths and
  // offsets, three children take 16 * 3 + 8 = 56 bytes.
  uint64_t entry = uint64_t{h5.length_size} + h5.offset_size;
  uint64_t bytes = entry * used + h5.length_size;
  std::vector<uint8_t> buf(bytes);
  // Skips the 8-byte head and the two sibling addresses. Siblings aren't followed, because the
  // walk reaches nodes through their parents.
  PM_TRY(read_cached(*h5.file, pos + 8 + 2u * h5.offset_size, buf.data(), bytes));
  for (uint64_t i = 0; i < used && !stop; ++i) {
    // Steps over the key in front of the child address; keys are not used to narrow the search.
    ByteCursor c(buf.data() + i * entry + h5.length_size, h5.offset_size);
    uint64_t child = 0;
    if (!c.address(h5, child)) return ErrorCode::BadHdf5;
    if (level > 0) {
      PM_TRY(walk_group_tree(h5, child, level - 1, heap_data, state, visit, stop));
      continue;
    }
    // A symbol table node: entries of name offset, object header, cache type, scratch.
    uint64_t snod = 0;
    PM_TRY(file_pos(h5, child, snod));
    if (!seen.insert(snod).second) return ErrorCode::BadHdf5;
    uint8_t sh[8];
    PM_TRY(read_cached(*h5.file, snod, sh, 8));
    if (std::memcmp(sh, "SNOD", 4) != 0) return ErrorCode::BadHdf5;
    uint64_t symbols = load_le(sh + 6, 2);
    // With 8-byte offsets an entry is 40 bytes, so a file of 4000 bytes may yield at most 100
    // symbols over the whole walk. The check comes before the entry buffer is allocated.
    uint64_t esize = 2u * h5.offset_size + 24;
    // More entries than the file has room for means nodes overlap.
    state.symbols += symbols;
    if (state.symbols > h5.file->size / esize) return ErrorCode::BadHdf5;
    std::vector<uint8_t> eb(symbols * esize);
    PM_TRY(read_cached(*h5.file, snod + 8, eb.data(), eb.size()));
    for (uint64_t k = 0; k < symbols && !stop; ++k) {
      // Each entry is charged to the file's work budget before its name is read, since every name
      // costs a heap read of its own.
      if (!spend_work(h5)) return ErrorCode::BadHdf5;
      ByteCursor e(eb.data() + k * esize, esize);
      uint64_t name_offset = 0, header = 0;
      if (!e.address(h5, name_offset) || !e.address(h5, header)) return ErrorCode::BadHdf5;
      std::string name;
      PM_TRY(heap_name(h5, heap_data, name_offset, name));
      // stop is a reference shared by the whole recursion, so setting it here also ends the loops
      // of the callers.
      stop = visit(name, header);
    }
  }
  return ErrorCode::None;
}

ErrorCode walk_symbol_table(Hdf5File& h5, uint64_t btree, uint64_t heap_data, const Visitor& visit,
                            bool& stop) {
  // The visited set and symbol total start fresh for each symbol table message.
  WalkState state;
  return walk_group_tree(h5, btree, -1, heap_data, state, visit, stop);
}

// The local heap's data segment address, from a symbol table message.
ErrorCode symbol_table(Hdf5File& h5, const std::vector<uint8_t>& data, uint64_t& btree,
                       uint64_t& heap_data) {
  // The message holds the B-tree address and then the heap's address. Both btree and heap_data go
  // back as stored addresses, which the walk later converts with file_pos.
  ByteCursor c(data.data(), data.size());
  uint64_t heap = 0;
  if (!c.address(h5, btree) || !c.address(h5, heap)) return ErrorCode::BadHdf5;
  uint64_t hp = 0;
  PM_TRY(file_pos(h5, heap, hp));
  uint8_t field[16] = {};
  // The data segment address follows 8 fixed bytes and two length fields: with 8-byte lengths it
  // lies 24 bytes into the heap header.
  uint64_t at = hp + 8 + 2u * h5.length_size;
  if (at < hp) return ErrorCode::BadHdf5;
  PM_TRY(read_cached(*h5.file, at, field, h5.offset_size));
  ByteCursor f(field, h5.offset_size);
  if (!f.address(h5, heap_data)) return ErrorCode::BadHdf5;
  return ErrorCode::None;
}

// Parses a link message; hard is false for soft, external and other links.
ErrorCode parse_link(const Hdf5File& h5, const std::vector<uint8_t>& data, bool& hard,
                     std::string_view& name, uint64_t& target) {
  // name becomes a view into data, so it is valid only until the caller refills that buffer.
  ByteCursor c(data.data(), data.size());
  uint8_t version = 0, flags = 0, type = 0;
  if (!c.u8(version) || !c.u8(flags)) return ErrorCode::BadHdf5;
  // The optional fields must be consumed in this order to reach the name. When the type byte is
  // absent, type stays 0, which means a hard link.
  if ((flags & 0x08) && !c.u8(type)) return ErrorCode::BadHdf5;
  if ((flags & 0x04) && !c.skip(8)) return ErrorCode::BadHdf5;
  if ((flags & 0x10) && !c.skip(1)) return ErrorCode::BadHdf5;
  uint64_t len = 0;
  // The low two flag bits give the width of the name length: 0, 1, 2, 3 mean 1, 2, 4, 8 bytes.
  if (!c.uint(1u << (flags & 3), len) || len > c.left()) return ErrorCode::BadHdf5;
  name = std::string_view(reinterpret_cast<const char*>(c.here()), len);
  c.skip(len);
  // A name over kMaxLinkName also clears hard, so the caller passes over that link without an
  // error, and target is left as it was.
  hard = type == 0 && len <= kMaxLinkName;
  if (!hard) return ErrorCode::None;
  if (!c.address(h5, target)) return ErrorCode::BadHdf5;
  return ErrorCode::None;
}

// Visits the group's children in message order.
ErrorCode visit_children(Hdf5File& h5, uint64_t group, const Visitor& visit) {
  std::vector<Hdf5Message> msgs;
  PM_TRY(hdf5_object_messages(h5, group, msgs));
  std::vector<uint8_t> data;
  bool stop = false;
  for (const Hdf5Message& m : msgs) {
    if (stop) break;
    if (m.type == kMsgLinkInfo) {
      PM_TRY(read_message(h5, m, data));
      ByteCursor c(data.data(), data.size());
      uint8_t version = 0, flags = 0;
      uint64_t heap = 0;
      if (!c.u8(version) || !c.u8(flags) || ((flags & 1) && !c.skip(8)) || !c.address(h5, heap))
        return ErrorCode::BadHdf5;
      // A defined heap address means the links are stored outside the header. Such a group is
      // refused with a detail text rather than listed as empty.
      if (heap != kHdf5Undefined) {
        h5.detail = kDenseDetail;
        return ErrorCode::UnsupportedHdf5;
      }
    } else if (m.type == kMsgLink) {
      PM_TRY(read_message(h5, m, data));
      bool hard = false;
      std::string_view name;
      uint64_t target = kHdf5Undefined;
      PM_TRY(parse_link(h5, data, hard, name, target));
      if (hard) stop = visit(name, target);
    } else if (m.type == kMsgSymbolTable) {
      PM_TRY(read_message(h5, m, data));
      uint64_t btree = 0, heap_data = 0;
      PM_TRY(symbol_table(h5, data, btree, heap_data));
      PM_TRY(walk_symbol_table(h5, btree, heap_data, visit, stop));
    }
  }
  return ErrorCode::None;
}

}  // namespace

// A missing name is not an error: the result is then kHdf5Undefined, which callers must test apart
// from ok(). The first match wins and stops the walk.
Result<uint64_t> hdf5_find_link(Hdf5File& h5, uint64_t group, std::string_view name) {
  uint64_t found = kHdf5Undefined;
  ErrorCode e = visit_children(h5, group, [&](std::string_view n, uint64_t addr) {
    if (n != name) return false;
    found = addr;
    return true;
  });
  if (e != ErrorCode::None) return e;
  return found;
}

Result<uint64_t> hdf5_resolve_path(Hdf5File& h5, std::string_view path) {
  uint64_t at = h5.root;
  size_t i = 0;
  // Empty parts are skipped, so "/a//b/" resolves like "a/b", and "" or "/" gives the root. The
  // loop ends because i moves past each separator, or past the end after the last part.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    Result<uint64_t> next = hdf5_find_link(h5, at, part);
    if (!next.ok()) return next.error();
    if (next.value() == kHdf5Undefined) return kHdf5Undefined;
    at = next.value();
  }
  return at;
}

// Appends to names without clearing it, and on an error the names found so far remain.
ErrorCode hdf5_list_group_names(Hdf5File& h5, uint64_t btree, uint64_t heap_data,
                                std::vector<std::string>& names) {
  bool stop = false;
  return walk_symbol_table(
      h5, btree, heap_data,
      [&](std::string_view n, uint64_t) {
        names.emplace_back(n);
        return false;
      },
      stop);
}

ErrorCode hdf5_list_children(Hdf5File& h5, uint64_t group, std::vector<std::string>& names) {
  return visit_children(h5, group, [&](std::string_view n, uint64_t) {
    names.emplace_back(n);
    return false;
  });
}

// names and addresses grow in step, so equal indexes belong to the same child if both start at
// equal length.
ErrorCode hdf5_list_children(Hdf5File& h5, uint64_t group, std::vector<std::string>& names,
                             std::vector<uint64_t>& addresses) {
  return visit_children(h5, group, [&](std::string_view n, uint64_t address) {
    names.emplace_back(n);
    addresses.push_back(address);
    return false;
  });
}

// Judges by message types alone, without reading their contents, so a dense group counts as a
// group here although listing it fails.
Result<bool> hdf5_is_group(Hdf5File& h5, uint64_t object) {
  std::vector<Hdf5Message> msgs;
  ErrorCode e = hdf5_object_messages(h5, object, msgs);
  if (e != ErrorCode::None) return e;
  for (const Hdf5Message& m : msgs)
    if (m.type == kMsgLinkInfo || m.type == kMsgLink || m.type == kMsgSymbolTable) return true;
  return false;
}

}  // namespace pm
