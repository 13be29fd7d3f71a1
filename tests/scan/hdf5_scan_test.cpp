// HDF5 scan formats: finding the scan, telling the dialect, the map shape,
// what each dialect states, and the published unsupported-feature detail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numeric>

#include "engine/process_texts.h"
#include "scan/hdf5_scan.h"
#include "support/hdf5_fixtures.h"
#include "support/nickel_sample.h"
#include "support/sample_files.h"

namespace pm {
namespace {

std::string scan_file(const std::string& name) { return testing::fixture("scans/" + name); }
// The tests that use this folder begin with PM_REQUIRE_SAMPLES; the fixtures of scan_file are used
// without it as well.
std::string sample(const std::string& rel) { return pm::testing::sample_folder() + "/" + rel; }

// Keeps the whole scan, not just its header, because later reads go through the dataset held in
// its layout. The pointer is set even when opening fails.
struct Opened {
  std::unique_ptr<Scan> scan = std::make_unique<Scan>();
  ErrorCode error = ErrorCode::None;
};

// Calls read_hdf5_scan directly on a scan that already holds the opened file. A failure to read
// the scan is returned in error for the caller to compare, not reported here.
Opened open(const std::string& path, ScanOpenOptions options = {}) {
  Opened o;
  auto f = open_cached(path);
  EXPECT_TRUE(f.ok()) << path;
  o.scan->files.reserve(1);
  o.scan->files.push_back(f.take());
  // The detail outlives a single call, so text left by an earlier open could otherwise pass for
  // the result of this one.
  clear_unsupported_detail();
  o.error = read_hdf5_scan(*o.scan, options);
  return o;
}

// Returns the patterns of the given cells, packed in that order. It suits rank-3 datasets, where
// one dataset row is one pattern and a cell number is therefore a row number; in a rank-4 dataset
// a row is a whole map row.
std::vector<uint8_t> read_cells(Scan& scan, std::vector<uint64_t> cells) {
  auto* data = std::get_if<Hdf5PatternData>(&scan.layout);
  EXPECT_TRUE(data && data->patterns);
  uint64_t pb = pattern_bytes(scan.header);
  std::vector<uint8_t> out(cells.size() * pb);
  // EXPECT_TRUE lets the function run on, so this avoids a null dereference. The caller gets zeros
  // of the full size and can still index them.
  if (!data || !data->patterns) return out;
  EXPECT_EQ(data->patterns->rank(), 3u);
  EXPECT_EQ(data->patterns->read_row_list(cells.data(), cells.size(), out.data(), out.size()),
            ErrorCode::None);
  return out;
}

// rows and cols are compared just for cases that open; with an expected error they are fillers.
struct ShapeCase {
  const char* file;
  ScanOpenOptions options;
  ErrorCode error;
  uint32_t rows, cols;
};

// For rank-3 data, two given settings come before the shape the file states, and a file that
// states no rows becomes one row. For emsoft.h5 with its 12 patterns, 3 × 4 is taken while 3 × 5 =
// 15 falls back to 1 × 12.
TEST(Hdf5Scan, MapShapeFromHeaderOptionsOrDataset) {
  const ShapeCase cases[] = {
      {"kiku_200.h5", {}, ErrorCode::None, 10, 20},
      {"kiku_200.h5", {20, 10, 0, 0}, ErrorCode::None, 20, 10},
      {"kiku_200.h5", {20, 0, 0, 0}, ErrorCode::None, 10, 20},  // both or neither
      {"kiku_199.h5", {}, ErrorCode::ScanIsNotAFullGrid, 0, 0},
      {"kiku_199_norows.h5", {}, ErrorCode::None, 1, 199},
      // A rank-4 dataset's rows are map rows: its shape wins over the Header's
      // 5 x 40 and over the settings, whatever their product.
      {"kiku_rank4.h5", {}, ErrorCode::None, 10, 20},
      {"kiku_rank4.h5", {20, 10, 0, 0}, ErrorCode::None, 10, 20},
      {"kiku_second_group.h5", {}, ErrorCode::None, 10, 20},
      {"kiku_many_names.h5", {}, ErrorCode::None, 10, 20},  // after 3000 other root names
      {"kiku_i16.h5", {}, ErrorCode::UnsupportedPixelType, 0, 0},
      {"kiku_rank2.h5", {}, ErrorCode::NoPatternsInFile, 0, 0},
      {"unknown_dialect.h5", {}, ErrorCode::NoPatternsInFile, 0, 0},
      {"no_scan.h5", {}, ErrorCode::NoScanInFile, 0, 0},
      {"emsoft.h5", {}, ErrorCode::None, 1, 12},
      {"emsoft.h5", {3, 4, 0, 0}, ErrorCode::None, 3, 4},
      {"emsoft.h5", {3, 5, 0, 0}, ErrorCode::None, 1, 12},  // a product other than the count is ignored
  };
  for (const auto& c : cases) {
    // The same file occurs with several settings, so the trace needs both to tell the cases apart.
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.options.map_rows) + "x" +
                 std::to_string(c.options.map_cols));
    Opened o = open(scan_file(c.file), c.options);
    EXPECT_EQ(o.error, c.error) << error_name(o.error);
    if (c.error != ErrorCode::None) continue;
    EXPECT_EQ(o.scan->header.rows, c.rows);
    EXPECT_EQ(o.scan->header.cols, c.cols);
  }
}

TEST(Hdf5Scan, Rank4AndBigEndianPatternsRead) {
  Opened o = open(scan_file("kiku_rank4.h5"));
  ASSERT_EQ(o.error, ErrorCode::None);
  auto* data = std::get_if<Hdf5PatternData>(&o.scan->layout);
  ASSERT_TRUE(data && data->patterns);
  EXPECT_EQ(data->patterns->rank(), 4u);
  // One dataset row here is a map row: 20 patterns of 48 one-byte pixels.
  std::vector<uint8_t> row(20 * 48);
  ASSERT_EQ(data->patterns->read_rows(1, 1, row.data(), row.size()), ErrorCode::None);
  // Element e of the dataset holds (13e + 5) mod 251. Map row 1 starts at element 960, so its
  // first byte is 12485 mod 251 = 186; reading row 0 by mistake would give 5.
  for (size_t i = 0; i < row.size(); ++i) ASSERT_EQ(row[i], ((20 * 48 + i) * 13 + 5) % 251) << i;

  Opened be = open(scan_file("kiku_u16be.h5"));
  ASSERT_EQ(be.error, ErrorCode::None);
  // The pixel type does not tell the byte order, so this flag has to.
  EXPECT_TRUE(be.scan->big_endian);
  EXPECT_EQ(be.scan->header.pixel_type, PixelType::U16);
  auto px = read_cells(*be.scan, {199});
  // Samples come as stored (big-endian); element 199 * 48 is the first of cell 199.
  uint16_t v = static_cast<uint16_t>(px[0] << 8 | px[1]);
  // Element 9552 gives 124181 mod 251 = 187, stored as the bytes 0 and 187. Taken in the wrong
  // order they would make 47872.
  EXPECT_EQ(v, (199 * 48 * 13 + 5) % 251);
}

TEST(Hdf5Scan, KikuchipyPixelSizeRule) {
  struct Case {
    const char* file;
    double size;  // NaN: not stated
  };
  for (Case c : {Case{"kiku_pixel_1.h5", NAN}, Case{"kiku_pixel_70b2.h5", 140.0},
                 Case{"kiku_pixel_70b0.h5", 70.0}}) {
    SCOPED_TRACE(c.file);
    Opened o = open(scan_file(c.file));
    ASSERT_EQ(o.error, ErrorCode::None);
    // NaN is unequal even to itself, so EXPECT_EQ cannot test for it.
    if (std::isnan(c.size))
      EXPECT_TRUE(std::isnan(o.scan->header.pixel_size));
    else
      EXPECT_EQ(o.scan->header.pixel_size, c.size);
  }
}

// The background is optional: one of the wrong size is dropped and the scan still opens.
TEST(Hdf5Scan, StaticBackgroundOnlyOfThePatternSize) {
  Opened good = open(scan_file("kiku_background.h5"));
  ASSERT_EQ(good.error, ErrorCode::None);
  // One float for each of the 48 pixels. This has to stop the test on failure, because element 47
  // is read next.
  ASSERT_EQ(good.scan->static_background.size(), 48u);
  EXPECT_EQ(good.scan->static_background[47], 47.0f);
  Opened bad = open(scan_file("kiku_bad_background.h5"));
  ASSERT_EQ(bad.error, ErrorCode::None);
  EXPECT_TRUE(bad.scan->static_background.empty());
  // A background as large as 2^31 x 2^31 patterns: its byte count overflows,
  // and the scan opens without one instead of sizing a buffer from it.
  Opened huge = open(scan_file("kiku_huge_background.h5"));
  ASSERT_EQ(huge.error, ErrorCode::None);
  // 2^31 × 2^31 is 2^62 pixels; at 4 bytes a float that makes 2^64 bytes, which wraps to 0 in 64
  // bits.
  EXPECT_EQ(huge.scan->header.height, 1u << 31);
  EXPECT_TRUE(huge.scan->static_background.empty());
}

// A file whose root lists m groups that all share one symbol table of n
// entries (none of them "EBSD"): every group looked at walks the shared table.
std::vector<uint8_t> shared_group_table(uint64_t m, uint64_t n) {
  // Positions in b are file addresses. The parts can be written in any order, since put grows the
  // file as needed and bytes not written stay zero.
  std::vector<uint8_t> b;
  // Writes the low bytes of v, lowest first, which is the byte order of HDF5's own structures.
  auto put = [&](uint64_t at, uint64_t v, unsigned bytes) {
    if (b.size() < at + bytes) b.resize(at + bytes, 0);
    for (unsigned i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Writes no terminator: names rely on the zero bytes that follow them.
  auto text = [&](uint64_t at, const char* t) {
    for (size_t i = 0; t[i]; ++i) put(at + i, static_cast<uint8_t>(t[i]), 1);
  };
  // A version-1 object header holding one symbol table message.
  auto group = [&](uint64_t at, uint64_t tree, uint64_t heap) {
    // The 16-byte prefix states 24 bytes of messages: an 8-byte message header and a 16-byte body
    // with the tree and heap addresses. The whole takes 40 bytes, which is the spacing of the
    // groups below.
    put(at, 1, 1);
    put(at + 2, 1, 2);
    put(at + 8, 24, 4);
    put(at + 16, kMsgSymbolTable, 2);
    put(at + 18, 16, 2);
    put(at + 24, tree, 8);
    put(at + 32, heap, 8);
  };
  // A local heap whose data start at data; a one-leaf tree over one symbol node.
  auto heap = [&](uint64_t at, uint64_t data) {
    text(at, "HEAP");
    put(at + 24, data, 8);
  };
  // For each symbol, entry supplies the name as an offset into the heap's data and the address of
  // the object header.
  auto tree = [&](uint64_t at, uint64_t snod, uint64_t count,
                  const std::function<void(uint64_t, uint64_t&, uint64_t&)>& entry) {
    text(at, "TREE");
    put(at + 6, 1, 2);
    // All ones is HDF5's undefined address: this node has no left or right sibling.
    put(at + 8, ~uint64_t{0}, 8);
    put(at + 16, ~uint64_t{0}, 8);
    put(at + 32, snod, 8);
    text(snod, "SNOD");
    put(snod + 4, 1, 1);
    // The count has two bytes, so m and n must stay below 65536.
    put(snod + 6, count, 2);
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t name = 0, header = 0;
      entry(i, name, header);
      put(snod + 8 + 40 * i, name, 8);
      put(snod + 16 + 40 * i, header, 8);
    }
  };
  // Each part is placed from the end of the one before, with 8 bytes for a name and 40 for a
  // symbol entry or group header. For m = 4, names1 is 512, tree1 544, snod1 608, groups 776 and
  // heap2 936. A change to one size has to be carried through this chain.
  const uint64_t root = 128, heap1 = 256, names1 = 512, tree1 = names1 + 8 * m,
                 snod1 = tree1 + 64, groups = snod1 + 8 + 40 * m, heap2 = groups + 40 * m,
                 names2 = heap2 + 32, tree2 = names2 + 8, snod2 = tree2 + 64;
  const uint8_t signature[8] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};
  for (int i = 0; i < 8; ++i) put(i, signature[i], 1);
  put(13, 8, 1);  // version 0, offsets and lengths of 8 bytes
  put(14, 8, 1);
  // The root group's symbol table entry starts at 56 with its name offset, so its object header
  // address is at 64.
  put(64, root, 8);
  group(root, tree1, heap1);
  heap(heap1, names1);
  for (uint64_t i = 0; i < m; ++i) {
    char name[8];
    // Six characters and a terminator fit the 8-byte slot. The zero padding makes the names sort
    // in index order, as entries of a symbol node must.
    std::snprintf(name, sizeof name, "g%05u", static_cast<unsigned>(i));
    text(names1 + 8 * i, name);
    // Here the sharing arises: each group has its own header, but all point to the same tree and
    // heap.
    group(groups + 40 * i, tree2, heap2);
  }
  tree(tree1, snod1, m, [&](uint64_t i, uint64_t& name, uint64_t& header) {
    name = 8 * i;
    header = groups + 40 * i;
  });
  heap(heap2, names2);
  text(names2, "x");
  // All n entries carry the name "x" and lead to the first group, so a search for another name
  // finds no match among them.
  tree(tree2, snod2, n, [&](uint64_t, uint64_t& name, uint64_t& header) {
    name = 0;
    header = groups;
  });
  // Extends the file past the last entry, of which just the first 16 of 40 bytes were written;
  // without this the node would be cut short.
  put(snod2 + 8 + 40 * n, 0, 8);
  return b;
}

TEST(Hdf5Scan, SharedGroupStructuresEndTheSearch) {
  // Small: each group's lookups find nothing and the search goes on to the end.
  testing::ScratchFile small(shared_group_table(4, 4));
  // Sharing in itself is not an error: 4 groups of 4 entries are a short walk, so the result is
  // the ordinary one for a file without a scan.
  EXPECT_EQ(open(small.path()).error, ErrorCode::NoScanInFile);
  // 3000 groups over one table of 3000 entries: 9 million entries to walk
  // from a file of 400 kB, refused once the walks pass what the file can hold.
  testing::ScratchFile large(shared_group_table(3000, 3000));
  EXPECT_EQ(open(large.path()).error, ErrorCode::BadHdf5);
}

// The dialects state their geometry in different conventions, and the header must hold it in one.
// A fact that a file does not state is NaN and does not stop the scan from opening.
TEST(Hdf5Scan, DialectsStateTheirGeometry) {
  Opened edax = open(scan_file("edax.h5"));
  ASSERT_EQ(edax.error, ErrorCode::None);
  const ScanHeader& e = edax.scan->header;
  EXPECT_EQ(edax.scan->format, ScanFormat::EdaxH5ebsd);
  EXPECT_EQ(e.pc_x, 0.5);
  // The factor 80 / 60 turns a fraction of the width into one of the height, and the subtraction
  // counts from the opposite edge: 0.4 becomes 1 - 0.533 = 0.467. pc_z is scaled but not flipped,
  // so 0.6 becomes 0.8.
  EXPECT_DOUBLE_EQ(e.pc_y, 1 - 0.4 * 80 / 60);
  EXPECT_DOUBLE_EQ(e.pc_z, 0.6 * 80 / 60);
  EXPECT_DOUBLE_EQ(e.pixel_size, 1000 * 31.2 / 80);
  EXPECT_EQ(e.sample_tilt, 68.0);
  EXPECT_EQ(e.camera_elevation, 9.0);
  EXPECT_TRUE(std::isnan(e.voltage));
  EXPECT_EQ(e.step_x, 0.5);
  Opened zero = open(scan_file("edax_zero_pc.h5"));
  ASSERT_EQ(zero.error, ErrorCode::None);
  EXPECT_TRUE(std::isnan(zero.scan->header.pc_x) && std::isnan(zero.scan->header.pc_z));

  Opened ox = open(scan_file("oxford.h5"));
  ASSERT_EQ(ox.error, ErrorCode::None);
  const ScanHeader& o = ox.scan->header;
  EXPECT_EQ(ox.scan->format, ScanFormat::OxfordH5oina);
  EXPECT_EQ(o.pixel_type, PixelType::F32);
  // This format keeps angles in radians, and the conversion to degrees can round, hence the
  // tolerance.
  EXPECT_NEAR(o.sample_tilt, 70.0, 1e-12);
  EXPECT_DOUBLE_EQ(o.pc_x, 0.5);
  // The same conversion as for EDAX, with patterns 8 pixels wide and 6 high.
  EXPECT_DOUBLE_EQ(o.pc_y, 1 - 8.0 / 6.0 * 0.4);
  EXPECT_DOUBLE_EQ(o.pc_z, 8.0 / 6.0 * 0.6);
  EXPECT_EQ(o.voltage, 15.0);
  EXPECT_EQ(o.step_x, 0.25);
  EXPECT_TRUE(std::isnan(o.camera_elevation));
  ASSERT_EQ(ox.scan->static_background.size(), 48u);
  // A fractional value, which would be lost if the background were read as integers.
  EXPECT_EQ(ox.scan->static_background[0], 3.5f);
  Opened unproc = open(scan_file("oxford_unprocessed.h5"));
  ASSERT_EQ(unproc.error, ErrorCode::None);
  EXPECT_EQ(unproc.scan->header.pixel_type, PixelType::U16);

  Opened br = open(scan_file("bruker_sample_tilt.h5"));
  ASSERT_EQ(br.error, ErrorCode::None);
  EXPECT_EQ(br.scan->format, ScanFormat::BrukerH5ebsd);
  EXPECT_EQ(br.scan->header.sample_tilt, 71.0);
  EXPECT_EQ(br.scan->header.voltage, 25.0);
  EXPECT_EQ(br.scan->header.rows, 10u);

  Opened em = open(scan_file("emsoft.h5"));
  ASSERT_EQ(em.error, ErrorCode::None);
  const ScanHeader& m = em.scan->header;
  EXPECT_EQ(em.scan->format, ScanFormat::EmsoftPatterns);
  EXPECT_EQ(m.pc_x, 0.5);
  EXPECT_EQ(m.pc_y, 0.5);
  EXPECT_EQ(m.pc_z, 0.625);
  EXPECT_EQ(m.pixel_size, 16.0);
  EXPECT_EQ(m.camera_elevation, 10.0);
  EXPECT_EQ(m.voltage, 20.0);
  EXPECT_EQ(m.sample_tilt, 70.0);
  EXPECT_EQ(m.height, 60u);
  EXPECT_EQ(m.width, 80u);
  Opened nodelta = open(scan_file("emsoft_no_delta.h5"));
  ASSERT_EQ(nodelta.error, ErrorCode::None);
  // pc_x is unstated together with the pixel size, though the scan opens.
  EXPECT_TRUE(std::isnan(nodelta.scan->header.pc_x) && std::isnan(nodelta.scan->header.pixel_size));
  EXPECT_TRUE(std::isnan(nodelta.scan->header.sample_tilt));
}

// Covers what read_hdf5_scan does to the shared detail: an unsupported feature sets it, another
// failure within an HDF5 file empties it, and a file that is not HDF5 leaves it as it was.
TEST(Hdf5Scan, UncoveredFeaturesPublishTheirDetail) {
  PM_REQUIRE_SAMPLES();
  struct Case {
    const char* file;
    const char* detail;
  };
  for (Case c : {Case{"dense_root.h5", "dense group (written with libver=\"latest\")"},
                 Case{"kiku_latest.h5", "fixed-array chunk index (written with libver=\"latest\")"}}) {
    SCOPED_TRACE(c.file);
    Opened o = open(scan_file(c.file));
    EXPECT_EQ(o.error, ErrorCode::UnsupportedHdf5);
    EXPECT_EQ(unsupported_detail(), c.detail);
  }
  // Other failures publish the empty detail.
  set_unsupported_detail("left over");
  // Built by hand, because open clears the detail itself and would hide whether read_hdf5_scan
  // does.
  Opened o;
  o.scan->files.push_back(open_cached(scan_file("no_scan.h5")).take());
  EXPECT_EQ(read_hdf5_scan(*o.scan, {}), ErrorCode::NoScanInFile);
  EXPECT_EQ(unsupported_detail(), "");
  // Not HDF5 at all: nothing is published.
  set_unsupported_detail("kept");
  Opened text;
  text.scan->files.push_back(open_cached(sample("nordif/Setting.txt")).take());
  EXPECT_EQ(read_hdf5_scan(*text.scan, {}), ErrorCode::NotHdf5);
  EXPECT_EQ(unsupported_detail(), "kept");
  // Keeps the text set above from reaching later tests in the same process.
  clear_unsupported_detail();
}

// Both files must lead to the same map, tilt, pc values and pixels although their dialects differ;
// just the format, pixel size and pc tolerance vary between the cases.
TEST(Hdf5Scan, SampleFilesOpenWithTheirStatedFacts) {
  PM_REQUIRE_SAMPLES();
  struct Case {
    const char* file;
    ScanFormat format;
    double pixel_size;
    double pc_tolerance;
  };
  for (Case c : {Case{"kikuchipy_h5ebsd/patterns.h5", ScanFormat::KikuchipyH5ebsd, NAN, 1e-8},
                 Case{"bruker_h5ebsd/patterns.h5", ScanFormat::BrukerH5ebsd, 395.0, 1e-7}}) {
    SCOPED_TRACE(c.file);
    Opened o = open(sample(c.file));
    ASSERT_EQ(o.error, ErrorCode::None) << error_name(o.error);
    const ScanHeader& h = o.scan->header;
    EXPECT_EQ(o.scan->format, c.format);
    EXPECT_EQ(h.rows, 3u);
    EXPECT_EQ(h.cols, 3u);
    EXPECT_EQ(h.height, 60u);
    EXPECT_EQ(h.width, 60u);
    EXPECT_EQ(h.pixel_type, PixelType::U8);
    EXPECT_EQ(h.step_x, 1.5);
    EXPECT_EQ(h.step_y, 1.5);
    EXPECT_EQ(h.sample_tilt, 70.0);
    EXPECT_EQ(h.camera_elevation, 0.0);
    EXPECT_EQ(h.voltage, 20.0);
    EXPECT_NEAR(h.pc_x, 0.42513885, c.pc_tolerance);
    EXPECT_NEAR(h.pc_y, 0.21336699, c.pc_tolerance);
    EXPECT_NEAR(h.pc_z, 0.50070692, c.pc_tolerance);
    if (std::isnan(c.pixel_size))
      EXPECT_TRUE(std::isnan(h.pixel_size));
    else
      EXPECT_EQ(h.pixel_size, c.pixel_size);
    EXPECT_FALSE(o.scan->big_endian);
    EXPECT_EQ(o.scan->static_background.size(), 3600u);
    // The first and last cells of the 3 × 3 map, so an error in the row spacing would show in the
    // second.
    auto px = read_cells(*o.scan, {0, 8});
    pm::testing::expect_nickel_cells_0_and_8(px.data(), px.data() + 3600);
  }
  // The EMsoft sample's patterns are signed 64-bit.
  EXPECT_EQ(open(sample("emsoft_ebsd/simulated_ebsd.h5")).error, ErrorCode::UnsupportedPixelType);
}

}  // namespace
}  // namespace pm
