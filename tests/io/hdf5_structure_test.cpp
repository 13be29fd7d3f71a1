// HDF5 file structure: superblocks, object headers, groups, paths, datatypes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/hdf5_fixtures.h"

namespace pm {
namespace {

using testing::fixture;
using testing::fixture_value;
using testing::OpenedH5;
using testing::ScratchFile;

std::vector<double> read_doubles(OpenedH5& f, std::string_view path, uint64_t max = 1000) {
  std::vector<double> v(max);
  auto n = hdf5_read_f64(f.h5, f.path(path), v.data(), max);
  EXPECT_TRUE(n.ok()) << path << ": " << error_name(n.error());
  v.resize(n.ok() ? n.value() : 0);
  return v;
}

struct SuperblockCase {
  const char* file;
  uint8_t offset_size;
  uint64_t base;
};

TEST(Hdf5Superblock, EveryVersionOpensAndResolvesTheSamePaths) {
  const SuperblockCase cases[] = {
      {"earliest.h5", 8, 0},   // version 0, symbol-table groups
      {"v108.h5", 8, 0},       // version 2, link messages
      {"latest.h5", 8, 0},     // version 3
      {"userblock.h5", 8, 512},  // superblock after a 512-byte user block
      {"offsets4.h5", 4, 0},   // 4-byte offsets and lengths
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    OpenedH5 f(fixture(c.file));
    ASSERT_EQ(f.open_error, ErrorCode::None);
    EXPECT_EQ(f.h5.offset_size, c.offset_size);
    // The base is where addresses count from: the superblock of a file with a user block.
    EXPECT_EQ(f.h5.base, c.base);
    std::vector<double> want = {fixture_value(0), fixture_value(1), fixture_value(2)};
    EXPECT_EQ(read_doubles(f, "a/b/c"), want);
    EXPECT_EQ(read_doubles(f, "/a//b/c/"), want);
    EXPECT_EQ(read_doubles(f, "contiguous").size(), 105u);
    EXPECT_EQ(f.path(""), f.h5.root);
    EXPECT_EQ(f.path("a/missing"), kHdf5Undefined);
    // A soft link with the wanted name is passed over.
    EXPECT_EQ(f.path("a/soft/c"), kHdf5Undefined);
  }
}

TEST(Hdf5Superblock, SignatureOnlyAtPowersOfTwo) {
  auto bytes = testing::file_bytes(fixture("earliest.h5"));
  std::vector<uint8_t> shifted(300, 0);
  shifted.insert(shifted.end(), bytes.begin(), bytes.end());
  ScratchFile at300(shifted);
  EXPECT_EQ(OpenedH5(at300.path()).open_error, ErrorCode::NotHdf5);
  ScratchFile tiny(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 7));
  EXPECT_EQ(OpenedH5(tiny.path()).open_error, ErrorCode::NotHdf5);
  ScratchFile empty(std::vector<uint8_t>{});
  EXPECT_EQ(OpenedH5(empty.path()).open_error, ErrorCode::NotHdf5);
}

TEST(Hdf5Superblock, UncoveredVersionsAndSizesHaveNoDetail) {
  auto bytes = testing::file_bytes(fixture("offsets4.h5"));
  struct Patch {
    size_t at;
    uint8_t value;
  };
  for (Patch p : {Patch{8, 4}, Patch{13, 2}, Patch{13, 16}}) {
    auto copy = bytes;
    copy[p.at] = p.value;
    ScratchFile file(copy);
    OpenedH5 f(file.path());
    EXPECT_EQ(f.open_error, ErrorCode::UnsupportedHdf5) << p.at;
    EXPECT_TRUE(f.h5.detail.empty());
  }
  // With 4-byte offsets an all-ones root address is the undefined address.
  auto copy = bytes;
  std::memset(copy.data() + 24 + 5 * 4, 0xFF, 4);
  ScratchFile file(copy);
  OpenedH5 f(file.path());
  ASSERT_EQ(f.open_error, ErrorCode::None);
  EXPECT_EQ(f.h5.root, kHdf5Undefined);
}

TEST(Hdf5Groups, DenseGroupIsRefusedWithItsDetail) {
  OpenedH5 f(fixture("latest.h5"));
  ASSERT_EQ(f.open_error, ErrorCode::None);
  auto dense = hdf5_resolve_path(f.h5, "chunks/dense");
  ASSERT_TRUE(dense.ok());
  auto child = hdf5_find_link(f.h5, dense.value(), "d00");
  EXPECT_EQ(child.error(), ErrorCode::UnsupportedHdf5);
  EXPECT_EQ(f.h5.detail, "dense group (written with libver=\"latest\")");
  std::vector<std::string> names;
  EXPECT_EQ(hdf5_list_children(f.h5, dense.value(), names), ErrorCode::UnsupportedHdf5);
}

TEST(Hdf5Groups, ChildrenListedInBothGroupForms) {
  // A symbol table lists every name, the soft link's too (it leads nowhere);
  // of link messages only hard links count.
  struct Case {
    const char* file;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{"earliest.h5", {"b", "soft"}}, Case{"v108.h5", {"b"}}}) {
    SCOPED_TRACE(c.file);
    OpenedH5 f(fixture(c.file));
    ASSERT_EQ(f.open_error, ErrorCode::None);
    std::vector<std::string> names;
    ASSERT_EQ(hdf5_list_children(f.h5, f.path("a"), names), ErrorCode::None);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(f.path("a/soft"), kHdf5Undefined);
    auto group = hdf5_is_group(f.h5, f.path("a"));
    auto dataset = hdf5_is_group(f.h5, f.path("a/b/c"));
    EXPECT_TRUE(group.ok() && group.value());
    EXPECT_TRUE(dataset.ok() && !dataset.value());
  }
}

TEST(Hdf5Groups, DeepTreesAndCreationOrder) {
  OpenedH5 early(fixture("earliest.h5"));
  ASSERT_EQ(early.open_error, ErrorCode::None);
  std::vector<std::string> names;
  ASSERT_EQ(hdf5_list_children(early.h5, early.path("wide"), names), ErrorCode::None);
  ASSERT_EQ(names.size(), 300u);
  EXPECT_EQ(names.front(), "d000");  // a symbol table lists names in order
  EXPECT_EQ(names.back(), "d299");
  EXPECT_EQ(hdf5_scalar_at(early.h5, early.path("wide"), "d299"), 299.0);

  OpenedH5 late(fixture("latest.h5"));
  ASSERT_EQ(late.open_error, ErrorCode::None);
  names.clear();
  ASSERT_EQ(hdf5_list_children(late.h5, late.path("ordered"), names), ErrorCode::None);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_EQ(hdf5_scalar_at(late.h5, late.path("ordered"), "x"), double('x'));
}

TEST(Hdf5Values, ScalarAtGivesNumbersOrNaN) {
  for (const char* file : {"earliest.h5", "latest.h5"}) {
    SCOPED_TRACE(file);
    OpenedH5 f(fixture(file));
    ASSERT_EQ(f.open_error, ErrorCode::None);
    EXPECT_EQ(hdf5_scalar_at(f.h5, f.h5.root, "scalar_u8"), 7.0);
    EXPECT_TRUE(std::isnan(hdf5_scalar_at(f.h5, f.h5.root, "missing")));
    EXPECT_TRUE(std::isnan(hdf5_scalar_at(f.h5, f.h5.root, "scalar_string")));
    EXPECT_TRUE(std::isnan(hdf5_scalar_at(f.h5, f.h5.root, "")));
    EXPECT_TRUE(std::isnan(hdf5_scalar_at(f.h5, f.h5.root, "a")));  // a group
    auto s = hdf5_read_scalar(f.h5, f.path("a/b/c"));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value(), fixture_value(0));
    std::string text;
    EXPECT_EQ(hdf5_read_string(f.h5, f.path("scalar_string"), text), ErrorCode::None);
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(hdf5_read_string(f.h5, f.path("scalar_u8"), text), ErrorCode::UnsupportedType);
  }
}

TEST(Hdf5Datatypes, EveryNumericTypeAndByteOrderConverts) {
  const char* names[] = {"u1le", "u2le", "u2be", "u4le", "u4be", "u8le", "u8be", "i1le", "i2le",
                         "i2be", "i4le", "i4be", "i8le", "i8be", "f4le", "f4be", "f8le", "f8be"};
  {
    const char* file = "earliest.h5";
    OpenedH5 f(fixture(file));
    ASSERT_EQ(f.open_error, ErrorCode::None);
    for (const char* n : names) {
      SCOPED_TRACE(std::string(file) + " " + n);
      std::vector<double> want;
      for (int i = 0; i < 5; ++i) want.push_back(fixture_value(i));
      EXPECT_EQ(read_doubles(f, std::string("types/type_") + n), want);
      Hdf5Dataset ds;
      ASSERT_EQ(hdf5_read_dataset_header(f.h5, f.path(std::string("types/type_") + n), ds), ErrorCode::None);
      EXPECT_EQ(ds.type.big_endian, std::string(n).ends_with("be"));
    }
    EXPECT_EQ(read_doubles(f, "types/type_signed_neg"), (std::vector<double>{-1, -128, 127, -5}));
    EXPECT_EQ(read_doubles(f, "types/type_i8_neg"), (std::vector<double>{-1099511627776.0, -1}));
    EXPECT_EQ(read_doubles(f, "types/type_enum"), (std::vector<double>{9, 0}));
    double v[5];
    EXPECT_EQ(hdf5_read_f64(f.h5, f.path("types/type_f2"), v, 5).error(), ErrorCode::UnsupportedType);
    EXPECT_EQ(hdf5_read_f64(f.h5, f.path("types/type_fixed_string"), v, 5).error(),
              ErrorCode::UnsupportedType);
    std::string text;
    EXPECT_EQ(hdf5_read_string(f.h5, f.path("types/type_fixed_string"), text), ErrorCode::None);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(hdf5_read_string(f.h5, f.path("types/type_vlen_string"), text), ErrorCode::None);
    EXPECT_EQ(text, "variable text");
    // A group holds no layout message.
    Hdf5Dataset ds;
    EXPECT_EQ(hdf5_read_dataset_header(f.h5, f.path("a"), ds), ErrorCode::NotADataset);
  }
}

// ---- crafted structures -----------------------------------------------------

void put(std::vector<uint8_t>& b, size_t at, uint64_t v, unsigned n) {
  if (b.size() < at + n) b.resize(at + n, 0);
  for (unsigned i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_text(std::vector<uint8_t>& b, size_t at, const char* s) {
  size_t n = std::strlen(s);
  if (b.size() < at + n) b.resize(at + n, 0);
  std::memcpy(b.data() + at, s, n);
}

// A structure file with no superblock: the reader is pointed at it directly.
struct Crafted {
  explicit Crafted(const std::vector<uint8_t>& bytes) : scratch(bytes) {
    auto f = open_cached(scratch.path());
    EXPECT_TRUE(f.ok());
    file = f.take();
    h5.file = &file;
    h5.base = 0;
    h5.offset_size = 8;
    h5.length_size = 8;
  }
  ScratchFile scratch;
  CachedFile file;
  Hdf5File h5;
};

TEST(Hdf5ObjectHeader, Version1ContinuationLoopStops) {
  // Header at 64 declaring 2 messages: a NIL-free dataspace stand-in (type 5,
  // 8 bytes) and a continuation that points back at the message area.
  std::vector<uint8_t> b(64, 0);
  put(b, 64, 1, 1);
  put(b, 66, 2, 2);
  put(b, 72, 40, 4);  // header size
  put(b, 80, 5, 2);   // message 1: type 5, 8 bytes
  put(b, 82, 8, 2);
  put(b, 96, kMsgContinuation, 2);
  put(b, 98, 16, 2);
  put(b, 104, 80, 8);  // continuation block: the message area itself
  put(b, 112, 40, 8);
  Crafted c(b);
  std::vector<Hdf5Message> msgs;
  ASSERT_EQ(hdf5_object_messages(c.h5, 64, msgs), ErrorCode::None);
  EXPECT_EQ(msgs.size(), 2u + 64u);
  for (const auto& m : msgs) EXPECT_EQ(m.type, 5);
}

TEST(Hdf5ObjectHeader, Version2ContinuationLoopFails) {
  std::vector<uint8_t> b;
  put_text(b, 0, "OHDR");
  put(b, 4, 2, 1);
  put(b, 5, 0, 1);           // flags: 1-byte chunk size
  put(b, 6, 20, 1);          // chunk 0: 20 bytes from 7
  put(b, 7, kMsgContinuation, 1);
  put(b, 8, 16, 2);
  put(b, 11, 40, 8);         // continuation at 40, 40 bytes long
  put(b, 19, 40, 8);
  put_text(b, 40, "OCHK");   // its block: another continuation to itself
  put(b, 44, kMsgContinuation, 1);
  put(b, 45, 16, 2);
  put(b, 48, 40, 8);
  put(b, 56, 40, 8);
  put(b, 80, 0, 8);
  Crafted c(b);
  std::vector<Hdf5Message> msgs;
  EXPECT_EQ(hdf5_object_messages(c.h5, 0, msgs), ErrorCode::BadHdf5);
  // Neither "OHDR" nor version 1.
  std::vector<uint8_t> other(32, 0);
  other[0] = 3;
  Crafted d(other);
  EXPECT_EQ(hdf5_object_messages(d.h5, 0, msgs), ErrorCode::UnsupportedHdf5);
  EXPECT_EQ(d.h5.detail, "object header version");
}

TEST(Hdf5ObjectHeader, OverlappingContinuationBlocksFail) {
  // Chunk 0 holds n continuations, each to a different start inside one shared
  // run of k small messages: every block is new, yet together they would list
  // about k * n / 2 messages from a file of a few kilobytes.
  const uint64_t n = 200, k = 200;
  const uint64_t chunk = 10, region = chunk + 20 * n + 8;
  std::vector<uint8_t> b;
  put_text(b, 0, "OHDR");
  put(b, 4, 2, 1);
  put(b, 5, 2, 1);  // flags: 4-byte chunk size
  put(b, 6, 20 * n, 4);
  for (uint64_t i = 0; i < n; ++i) {
    size_t at = chunk + 20 * i;
    put(b, at, kMsgContinuation, 1);
    put(b, at + 1, 16, 2);
    put(b, at + 4, region + 4 * i - 4, 8);  // block start past its 4-byte signature
    put(b, at + 12, (k - i) * 4 + 8, 8);
  }
  for (uint64_t j = 0; j < k; ++j) put(b, region + 4 * j, 5, 1);  // type 5, no data
  put(b, region + 4 * k + 8, 0, 8);
  Crafted c(b);
  std::vector<Hdf5Message> msgs;
  EXPECT_EQ(hdf5_object_messages(c.h5, 0, msgs), ErrorCode::BadHdf5);
}

// A version-2 header at 0 holding a link message "x" -> 500 and a link info
// message whose fractal heap address is defined, in the given order.
std::vector<uint8_t> link_and_dense(bool link_first) {
  std::vector<uint8_t> link = {1, 0, 1, 'x'};  // version, flags, name length, name
  for (int i = 0; i < 8; ++i) link.push_back(i == 0 ? 0xF4 : i == 1 ? 0x01 : 0);
  std::vector<uint8_t> info = {0, 0};  // version, flags
  for (int i = 0; i < 8; ++i) info.push_back(i == 0 ? 100 : 0);  // fractal heap at 100
  for (int i = 0; i < 8; ++i) info.push_back(0xFF);               // name index B-tree
  std::vector<uint8_t> chunk;
  auto add = [&](uint8_t type, const std::vector<uint8_t>& data) {
    chunk.push_back(type);
    chunk.push_back(static_cast<uint8_t>(data.size()));
    chunk.push_back(0);
    chunk.push_back(0);
    chunk.insert(chunk.end(), data.begin(), data.end());
  };
  if (link_first) add(kMsgLink, link);
  add(kMsgLinkInfo, info);
  if (!link_first) add(kMsgLink, link);
  std::vector<uint8_t> b;
  put_text(b, 0, "OHDR");
  put(b, 4, 2, 1);
  put(b, 5, 0, 1);
  put(b, 6, chunk.size(), 1);
  b.insert(b.end(), chunk.begin(), chunk.end());
  b.resize(600, 0);
  return b;
}

TEST(Hdf5Groups, MessagesAreExaminedInOrder) {
  Crafted link_first(link_and_dense(true));
  auto found = hdf5_find_link(link_first.h5, 0, "x");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), 500u);
  EXPECT_EQ(hdf5_find_link(link_first.h5, 0, "y").error(), ErrorCode::UnsupportedHdf5);
  Crafted dense_first(link_and_dense(false));
  EXPECT_EQ(hdf5_find_link(dense_first.h5, 0, "x").error(), ErrorCode::UnsupportedHdf5);
  EXPECT_EQ(dense_first.h5.detail, "dense group (written with libver=\"latest\")");
}

TEST(Hdf5Groups, LoopingOrForeignGroupTreesFail) {
  // A level-1 node whose one child is itself.
  std::vector<uint8_t> b;
  put_text(b, 0, "TREE");
  put(b, 4, 0, 1);
  put(b, 5, 1, 1);
  put(b, 6, 1, 2);
  put(b, 8, ~uint64_t{0}, 8);
  put(b, 16, ~uint64_t{0}, 8);
  put(b, 24, 0, 8);  // key 0
  put(b, 32, 0, 8);  // child 0: this node
  put(b, 40, 0, 8);  // key 1
  put(b, 100, 0, 8);
  Crafted c(b);
  std::vector<std::string> names;
  EXPECT_EQ(hdf5_list_group_names(c.h5, 0, 90, names), ErrorCode::BadHdf5);
  // A level-0 node whose child is not a symbol table node.
  put(b, 5, 0, 1);
  Crafted d(b);
  EXPECT_EQ(hdf5_list_group_names(d.h5, 0, 90, names), ErrorCode::BadHdf5);
  // No "TREE" at all.
  b[0] = 'X';
  Crafted e(b);
  EXPECT_EQ(hdf5_list_group_names(e.h5, 0, 90, names), ErrorCode::BadHdf5);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace pm
