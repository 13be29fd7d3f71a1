// HDF5 datasets: every layout, chunk index and filter, row reads, rejections.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>

#include "support/hdf5_fixtures.h"
#include "io/inflate.h"
#include "io/lzf.h"

namespace pm {
namespace {

using testing::fixture;
using testing::fixture_value;
using testing::OpenedH5;
using testing::ScratchFile;

struct Loaded {
  Hdf5Dataset ds;
  ErrorCode error = ErrorCode::None;
};

Loaded header(OpenedH5& f, std::string_view path) {
  Loaded l;
  l.error = hdf5_read_dataset_header(f.h5, f.path(path), l.ds);
  return l;
}

// Element i of a dataset's raw bytes as a double.
double element(const Hdf5Dataset& ds, const std::vector<uint8_t>& bytes, uint64_t i) {
  double v = NAN;
  EXPECT_EQ(hdf5_element_to_f64(ds.type, bytes.data() + i * ds.type.size, v), ErrorCode::None);
  return v;
}

std::vector<uint8_t> rows(OpenedH5& f, Hdf5Dataset& ds, uint64_t first, uint64_t count,
                          ErrorCode* error = nullptr) {
  uint64_t rb = hdf5_row_bytes(ds).value();
  std::vector<uint8_t> out(rb * count);
  ErrorCode e = hdf5_read_rows(f.h5, ds, first, count, out.data(), out.size());
  if (error)
    *error = e;
  else
    EXPECT_EQ(e, ErrorCode::None) << error_name(e);
  return out;
}

// Checks every element of the first..first+count rows against the fixture values.
void expect_values(const Hdf5Dataset& ds, const std::vector<uint8_t>& bytes, uint64_t first_row) {
  uint64_t per_row = hdf5_element_count(ds) / ds.dims[0];
  uint64_t n = bytes.size() / ds.type.size;
  for (uint64_t i = 0; i < n; ++i) {
    ASSERT_EQ(element(ds, bytes, i), fixture_value(first_row * per_row + i)) << "element " << i;
  }
}

struct LayoutCase {
  const char* file;
  const char* path;
  Hdf5Storage storage;
  uint8_t filters;
};

TEST(Hdf5Dataset, EveryLayoutIndexAndFilterReadsItsValues) {
  const LayoutCase cases[] = {
      {"earliest.h5", "contiguous", Hdf5Storage::Contiguous, 0},
      {"earliest.h5", "compact", Hdf5Storage::Compact, 0},
      {"latest.h5", "contiguous", Hdf5Storage::Contiguous, 0},
      {"latest.h5", "compact", Hdf5Storage::Compact, 0},
      {"offsets4.h5", "contiguous", Hdf5Storage::Contiguous, 0},
      {"userblock.h5", "contiguous", Hdf5Storage::Contiguous, 0},
      {"earliest.h5", "chunk_plain", Hdf5Storage::BTree, 0},
      {"earliest.h5", "chunk_gzip", Hdf5Storage::BTree, 1},
      {"earliest.h5", "chunk_shuffle_gzip", Hdf5Storage::BTree, 2},
      {"earliest.h5", "chunk_fletcher", Hdf5Storage::BTree, 1},
      {"earliest.h5", "chunk_lzf", Hdf5Storage::BTree, 1},
      {"earliest.h5", "chunk_all", Hdf5Storage::BTree, 3},
      {"earliest.h5", "chunk_shuffle_gzip_fletcher", Hdf5Storage::BTree, 3},
      {"earliest.h5", "chunk_edges", Hdf5Storage::BTree, 0},
      {"earliest.h5", "chunk_rank1", Hdf5Storage::BTree, 1},
      {"earliest.h5", "chunk_many", Hdf5Storage::BTree, 0},
      {"latest.h5", "chunks/single_plain", Hdf5Storage::SingleChunk, 0},
      {"latest.h5", "chunks/single_gzip", Hdf5Storage::SingleChunk, 2},
      {"latest.h5", "chunks/implicit", Hdf5Storage::Implicit, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.path);
    OpenedH5 f(fixture(c.file));
    ASSERT_EQ(f.open_error, ErrorCode::None);
    Loaded l = header(f, c.path);
    ASSERT_EQ(l.error, ErrorCode::None) << error_name(l.error);
    EXPECT_EQ(l.ds.storage, c.storage);
    EXPECT_EQ(l.ds.filter_count, c.filters);
    uint64_t n = l.ds.dims[0];
    // The whole dataset, then a run that starts and ends inside chunk rows.
    expect_values(l.ds, rows(f, l.ds, 0, n), 0);
    if (n >= 5) expect_values(l.ds, rows(f, l.ds, 1, 3), 1);
    // A row list with gaps, read in one call.
    std::vector<uint64_t> list = {0, 2, n - 1};
    uint64_t rb = hdf5_row_bytes(l.ds).value();
    std::vector<uint8_t> out(rb * list.size());
    ASSERT_EQ(hdf5_read_row_list(f.h5, l.ds, list.data(), list.size(), out.data(), out.size()),
              ErrorCode::None);
    for (size_t k = 0; k < list.size(); ++k) {
      std::vector<uint8_t> one(out.begin() + k * rb, out.begin() + (k + 1) * rb);
      expect_values(l.ds, one, list[k]);
    }
    // Values through the numeric reader too.
    std::vector<double> values(hdf5_element_count(l.ds));
    auto got = hdf5_read_f64(f.h5, l.ds, values.data(), values.size());
    ASSERT_TRUE(got.ok());
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], fixture_value(i)) << i;
    hdf5_free_dataset(l.ds);
    EXPECT_EQ(l.ds.rank, 0);
    EXPECT_TRUE(l.ds.chunk_table.empty());
  }
}

TEST(Hdf5Dataset, UnwrittenDataReadsAsZeros) {
  OpenedH5 f(fixture("earliest.h5"));
  ASSERT_EQ(f.open_error, ErrorCode::None);
  Loaded never = header(f, "never_written");
  ASSERT_EQ(never.error, ErrorCode::None);
  EXPECT_EQ(never.ds.address, kHdf5Undefined);
  auto zeros = rows(f, never.ds, 0, 4);
  EXPECT_EQ(zeros, std::vector<uint8_t>(4 * 6 * 4, 0));

  // Chunks (2 x 2) written only at rows 2-3 columns 0-1, and rows 6-7.
  Loaded sparse = header(f, "chunk_sparse");
  ASSERT_EQ(sparse.error, ErrorCode::None);
  auto all = rows(f, sparse.ds, 0, 8);
  std::vector<uint8_t> want(32, 0);
  want[2 * 4 + 0] = 3, want[2 * 4 + 1] = 10, want[3 * 4 + 0] = 17, want[3 * 4 + 1] = 24;
  for (int i = 0; i < 8; ++i) want[24 + i] = static_cast<uint8_t>(fixture_value(i));
  EXPECT_EQ(all, want);
}

TEST(Hdf5Dataset, UncoveredStorageIsRefusedWithItsDetail) {
  struct Case {
    const char* file;
    const char* path;
    const char* detail;
  };
  const Case cases[] = {
      {"latest.h5", "chunks/fixed_array", "fixed-array chunk index (written with libver=\"latest\")"},
      {"latest.h5", "chunks/extensible_array",
       "extensible-array chunk index (written with libver=\"latest\")"},
      {"latest.h5", "chunks/btree2", "version 2 B-tree chunk index (written with libver=\"latest\")"},
      {"earliest.h5", "chunk_scaleoffset", "compression filter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    OpenedH5 f(fixture(c.file));
    ASSERT_EQ(f.open_error, ErrorCode::None);
    Loaded l = header(f, c.path);
    EXPECT_EQ(l.error, ErrorCode::UnsupportedHdf5);
    EXPECT_EQ(f.h5.detail, c.detail);
    EXPECT_EQ(l.ds.rank, 0);  // left as the empty dataset
  }
}

TEST(Hdf5Dataset, RowArgumentsAreChecked) {
  OpenedH5 f(fixture("earliest.h5"));
  ASSERT_EQ(f.open_error, ErrorCode::None);
  for (const char* path : {"contiguous", "chunk_gzip", "compact"}) {
    SCOPED_TRACE(path);
    Loaded l = header(f, path);
    ASSERT_EQ(l.error, ErrorCode::None);
    uint64_t rb = hdf5_row_bytes(l.ds).value();
    std::vector<uint8_t> out(rb * 2);
    uint64_t n = l.ds.dims[0];
    EXPECT_EQ(hdf5_read_rows(f.h5, l.ds, n - 1, 2, out.data(), out.size()), ErrorCode::OutOfRange);
    EXPECT_EQ(hdf5_read_rows(f.h5, l.ds, ~uint64_t{0}, 2, out.data(), out.size()),
              ErrorCode::OutOfRange);
    EXPECT_EQ(hdf5_read_rows(f.h5, l.ds, 0, 2, out.data(), out.size() - 1), ErrorCode::BadLength);
    uint64_t same[] = {3, 3}, down[] = {3, 1}, past[] = {1, n};
    for (auto* list : {same, down, past})
      EXPECT_EQ(hdf5_read_row_list(f.h5, l.ds, list, 2, out.data(), out.size()), ErrorCode::OutOfRange);
    EXPECT_EQ(hdf5_read_row_list(f.h5, l.ds, same, 1, out.data(), out.size()), ErrorCode::BadLength);
  }
  Loaded scalar = header(f, "scalar_u8");
  ASSERT_EQ(scalar.error, ErrorCode::None);
  uint8_t v = 0;
  EXPECT_EQ(hdf5_read_rows(f.h5, scalar.ds, 0, 1, &v, 1), ErrorCode::None);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(hdf5_read_rows(f.h5, scalar.ds, 1, 1, &v, 1), ErrorCode::OutOfRange);
}

TEST(Hdf5Dataset, MeanTakesTheFirst16MiValues) {
  OpenedH5 f(fixture("earliest.h5"));
  ASSERT_EQ(f.open_error, ErrorCode::None);
  EXPECT_EQ(hdf5_dataset_mean(f.h5, f.h5.root, "mean_20m"), 2.0);
  EXPECT_DOUBLE_EQ(hdf5_dataset_mean(f.h5, f.path("a/b"), "c"),
                   (fixture_value(0) + fixture_value(1) + fixture_value(2)) / 3);
  EXPECT_TRUE(std::isnan(hdf5_dataset_mean(f.h5, f.h5.root, "missing")));
  EXPECT_TRUE(std::isnan(hdf5_dataset_mean(f.h5, f.h5.root, "scalar_string")));
}

// Copies a fixture, lets patch change the bytes, and opens the copy.
struct Patched {
  Patched(const char* file, const std::function<void(std::vector<uint8_t>&, OpenedH5&)>& patch) {
    OpenedH5 original(fixture(file));
    bytes = testing::file_bytes(fixture(file));
    patch(bytes, original);
    scratch = std::make_unique<ScratchFile>(bytes);
    opened = std::make_unique<OpenedH5>(scratch->path());
  }
  std::vector<uint8_t> bytes;
  std::unique_ptr<ScratchFile> scratch;
  std::unique_ptr<OpenedH5> opened;
};

// The chunk table of a dataset, built by reading it once.
std::vector<Hdf5Chunk> chunks_of(OpenedH5& f, const char* path, uint64_t* root = nullptr) {
  Loaded l = header(f, path);
  EXPECT_EQ(l.error, ErrorCode::None);
  rows(f, l.ds, 0, 1);
  if (root) *root = l.ds.address;
  return l.ds.chunk_table;
}

TEST(Hdf5Dataset, WrongFletcherChecksumStillReads) {
  Patched p("earliest.h5", [](std::vector<uint8_t>& b, OpenedH5& f) {
    for (const Hdf5Chunk& c : chunks_of(f, "chunk_fletcher")) b[c.address + c.stored_size - 1] ^= 0xFF;
  });
  Loaded l = header(*p.opened, "chunk_fletcher");
  ASSERT_EQ(l.error, ErrorCode::None);
  expect_values(l.ds, rows(*p.opened, l.ds, 0, l.ds.dims[0]), 0);
}

TEST(Hdf5Dataset, DamagedChunksFailCleanly) {
  struct Case {
    const char* path;
    ErrorCode want;
  };
  for (Case c : {Case{"chunk_gzip", ErrorCode::BadDeflateStream}, Case{"chunk_lzf", ErrorCode::BadLzfStream}}) {
    SCOPED_TRACE(c.path);
    Patched p("earliest.h5", [&](std::vector<uint8_t>& b, OpenedH5& f) {
      // Overwrite the second half of the first chunk that went through the
      // filter (h5py stores a chunk LZF cannot shrink as it is, mask bit set).
      auto chunks = chunks_of(f, c.path);
      auto it = std::find_if(chunks.begin(), chunks.end(), [](const Hdf5Chunk& k) { return k.mask == 0; });
      ASSERT_NE(it, chunks.end());
      const Hdf5Chunk& k = *it;
      std::memset(b.data() + k.address + k.stored_size / 2, 0xEE, k.stored_size - k.stored_size / 2);
    });
    Loaded l = header(*p.opened, c.path);
    ASSERT_EQ(l.error, ErrorCode::None);
    ErrorCode e = ErrorCode::None;
    rows(*p.opened, l.ds, 0, l.ds.dims[0], &e);
    EXPECT_EQ(e, c.want) << error_name(e);
    // The dataset stays usable: rows of other chunks still read.
    auto later = rows(*p.opened, l.ds, l.ds.dims[0] - 1, 1);
    expect_values(l.ds, later, l.ds.dims[0] - 1);
  }
}

TEST(Hdf5Dataset, LoopingChunkTreeFails) {
  Patched p("earliest.h5", [](std::vector<uint8_t>& b, OpenedH5& f) {
    uint64_t root = 0;
    chunks_of(f, "chunk_plain", &root);
    // Make the leaf root an inner node whose children are all itself.
    b[root + 5] = 1;
    uint64_t used = b[root + 6] | b[root + 7] << 8;
    uint64_t key = 8 + 8 * 4, entry = key + 8;
    for (uint64_t i = 0; i < used; ++i) std::memcpy(b.data() + root + 24 + i * entry + key, &root, 8);
  });
  Loaded l = header(*p.opened, "chunk_plain");
  ASSERT_EQ(l.error, ErrorCode::None);
  ErrorCode e = ErrorCode::None;
  rows(*p.opened, l.ds, 0, 1, &e);
  EXPECT_EQ(e, ErrorCode::BadHdf5);
}

// A rank-1 dataset of 4-byte elements, deflated, whose chunk B-tree is one
// leaf at 0 listing chunks at the given element offsets, each stored_size
// bytes at 512 (a file of 1024 bytes, offsets of 8 bytes).
struct CraftedTree {
  CraftedTree(uint64_t dim, uint64_t chunk_dim, const std::vector<uint64_t>& offsets,
              uint32_t stored_size)
      : scratch(bytes_for(offsets, stored_size)) {
    auto f = open_cached(scratch.path());
    EXPECT_TRUE(f.ok());
    file = f.take();
    h5.file = &file;
    ds.rank = 1;
    ds.dims[0] = dim;
    ds.chunk_dims[0] = chunk_dim;
    ds.storage = Hdf5Storage::BTree;
    ds.address = 0;
    ds.type = {4, Hdf5Kind::Float, false, 0};
    ds.filter_count = 1;
    ds.filters[0] = {kFilterDeflate, 0};
  }
  static std::vector<uint8_t> bytes_for(const std::vector<uint64_t>& offsets, uint32_t stored) {
    std::vector<uint8_t> b(1024, 0);
    auto put = [&](size_t at, uint64_t v, unsigned n) {
      for (unsigned i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    std::memcpy(b.data(), "TREE", 4);
    put(4, 1, 1);  // chunk node, level 0
    put(6, offsets.size(), 2);
    put(8, ~uint64_t{0}, 8);
    put(16, ~uint64_t{0}, 8);
    for (size_t i = 0; i < offsets.size(); ++i) {
      size_t at = 24 + i * 32;  // key: size, mask, two offsets; then the child
      put(at, stored, 4);
      put(at + 8, offsets[i], 8);
      put(at + 24, 512, 8);
    }
    return b;
  }
  ScratchFile scratch;
  CachedFile file;
  Hdf5File h5;
  Hdf5Dataset ds;
};

TEST(Hdf5Dataset, HostileChunkSizesFailBeforeAllocating) {
  // One 16-byte chunk that claims 2^40 elements: no deflate stream that short
  // decodes to 4 TiB, so the read fails before that much is asked for.
  CraftedTree huge(uint64_t{1} << 40, uint64_t{1} << 40, {0}, 16);
  float v = 0;
  EXPECT_EQ(hdf5_read_rows(huge.h5, huge.ds, 0, 1, &v, 4), ErrorCode::BadDeflateStream);
  // Sixteen chunks all claiming the same 500 bytes: together they would be
  // eight times the file, which no sound file can hold.
  std::vector<uint64_t> offsets;
  for (uint64_t i = 0; i < 16; ++i) offsets.push_back(i);
  CraftedTree shared(16, 1, offsets, 500);
  float out[16];
  EXPECT_EQ(hdf5_read_rows(shared.h5, shared.ds, 0, 16, out, sizeof out), ErrorCode::BadHdf5);
  // Rows of no bytes: 2^62 of them are nothing to read, not a list to build.
  CraftedTree empty_rows(uint64_t{1} << 62, 1, {}, 0);
  empty_rows.ds.rank = 2;
  empty_rows.ds.dims[1] = 0;
  EXPECT_EQ(hdf5_read_rows(empty_rows.h5, empty_rows.ds, 0, uint64_t{1} << 62, nullptr, 0),
            ErrorCode::None);
}

// ---- filters on their own ---------------------------------------------------

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& raw) {
  uLongf n = compressBound(raw.size());
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress(out.data(), &n, raw.data(), raw.size()), Z_OK);
  out.resize(n);
  return out;
}

TEST(Hdf5Filters, ShuffleAndMask) {
  std::vector<uint8_t> raw = {1, 2, 3, 4, 5, 6, 7};  // three 2-byte elements and a tail byte
  std::vector<uint8_t> shuffled = {1, 3, 5, 2, 4, 6, 7};
  Hdf5Dataset ds;
  ds.type.size = 2;
  ds.filter_count = 2;
  ds.filters[0] = {kFilterShuffle, 0};  // no client value: the element size
  ds.filters[1] = {kFilterDeflate, 0};
  std::vector<uint8_t> out;
  auto stored = zlib_compress(shuffled);
  ASSERT_EQ(hdf5_unfilter(ds, stored.data(), stored.size(), 7, 0, out), ErrorCode::None);
  EXPECT_EQ(out, raw);
  // Mask bit 0: shuffle was not applied to this chunk.
  auto plain = zlib_compress(raw);
  ASSERT_EQ(hdf5_unfilter(ds, plain.data(), plain.size(), 7, 1, out), ErrorCode::None);
  EXPECT_EQ(out, raw);
  // A client value overrides the element size.
  ds.filters[0].param = 1;
  ASSERT_EQ(hdf5_unfilter(ds, stored.data(), stored.size(), 7, 0, out), ErrorCode::None);
  EXPECT_EQ(out, shuffled);
  // Fletcher-32 applied first: its checksum is inside the deflated stream.
  Hdf5Dataset fd;
  fd.type.size = 1;
  fd.filter_count = 2;
  fd.filters[0] = {kFilterFletcher32, 0};
  fd.filters[1] = {kFilterDeflate, 0};
  std::vector<uint8_t> summed = raw;
  summed.insert(summed.end(), {9, 9, 9, 9});
  auto with_sum = zlib_compress(summed);
  ASSERT_EQ(hdf5_unfilter(fd, with_sum.data(), with_sum.size(), 7, 0, out), ErrorCode::None);
  EXPECT_EQ(out, raw);
  // The result must have the expected size.
  EXPECT_EQ(hdf5_unfilter(ds, stored.data(), stored.size(), 8, 0, out), ErrorCode::BadDeflateStream);
  ds.filter_count = 1;
  ds.filters[0] = {kFilterFletcher32, 0};
  EXPECT_EQ(hdf5_unfilter(ds, raw.data(), 3, 0, 0, out), ErrorCode::BadHdf5);
  EXPECT_EQ(hdf5_unfilter(ds, raw.data(), 7, 3, 0, out), ErrorCode::None);
  EXPECT_EQ(hdf5_unfilter(ds, raw.data(), 7, 4, 0, out), ErrorCode::BadHdf5);
  // A size no stream of that length can reach is refused before allocating it.
  ds.filters[0] = {kFilterDeflate, 0};
  EXPECT_EQ(hdf5_unfilter(ds, stored.data(), stored.size(), uint64_t{1} << 40, 0, out),
            ErrorCode::BadDeflateStream);
}

TEST(Hdf5Filters, InflateExactLength) {
  std::vector<uint8_t> raw(1000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * i);
  auto z = zlib_compress(raw);
  std::vector<uint8_t> out(1001);
  EXPECT_EQ(inflate_exact(z.data(), z.size(), out.data(), 1000, false), ErrorCode::None);
  EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin()));
  EXPECT_EQ(inflate_exact(z.data(), z.size(), out.data(), 999, false), ErrorCode::BadDeflateStream);
  EXPECT_EQ(inflate_exact(z.data(), z.size(), out.data(), 1001, false), ErrorCode::BadDeflateStream);
  EXPECT_EQ(inflate_exact(z.data(), z.size() - 8, out.data(), 1000, false), ErrorCode::BadDeflateStream);
  // The Adler-32 trailer is not compared; the header's method is.
  auto bad_sum = z;
  bad_sum.back() ^= 1;
  EXPECT_EQ(inflate_exact(bad_sum.data(), bad_sum.size(), out.data(), 1000, false), ErrorCode::None);
  auto bad_method = z;
  bad_method[0] = 0x79;
  EXPECT_EQ(inflate_exact(bad_method.data(), bad_method.size(), out.data(), 1000, false),
            ErrorCode::BadDeflateStream);
  // Raw deflate: the same stream without its two header bytes.
  EXPECT_EQ(inflate_exact(z.data() + 2, z.size() - 6, out.data(), 1000, true), ErrorCode::None);
}

TEST(Hdf5Filters, LzfTokens) {
  // Literal run "abc", then a back reference of length 5 at distance 3.
  const uint8_t good[] = {2, 'a', 'b', 'c', (3 << 5) | 0, 2};
  uint8_t out[8];
  ASSERT_EQ(lzf_decode(good, sizeof good, out, 8), ErrorCode::None);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "abcabcab");
  struct Case {
    std::vector<uint8_t> in;
    size_t out_len;
  };
  const Case bad[] = {
      {{2, 'a', 'b', 'c', (3 << 5) | 0, 3}, 8},  // one byte before the output start
      {{2, 'a', 'b'}, 3},                          // literal run past the input
      {{2, 'a', 'b', 'c', (3 << 5) | 0}, 8},      // reference without its distance byte
      {{2, 'a', 'b', 'c', 0xE0}, 20},             // long reference without its length byte
      {{2, 'a', 'b', 'c', (3 << 5) | 0, 2}, 7},  // output beyond the expected size
      {{2, 'a', 'b', 'c'}, 4},                     // output shorter than expected
  };
  for (const Case& c : bad)
    EXPECT_EQ(lzf_decode(c.in.data(), c.in.size(), out, c.out_len), ErrorCode::BadLzfStream);
}

}  // namespace
}  // namespace pm
