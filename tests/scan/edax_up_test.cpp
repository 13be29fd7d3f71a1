/*
 * Checks how EDAX pattern files are opened, mostly with small files built in memory and written to
 * a temporary directory. An EdaxSpec goes through edax_file to become bytes, and open_edax opens
 * these with test::build and hands back the error and a copy of the header. The two tests on real
 * files go further and read pixels through read_scan_patterns. The malformed cases skip open_edax,
 * because some of them cut or patch the bytes after they are built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "scan/raw_patterns.h"
#include "scan_fixtures.h"
#include "support/nickel_sample.h"
#include "support/sample_files.h"

namespace pm {
namespace {

using test::Bytes;

// The defaults give a well-formed version 3 file of 12-byte patterns: 42 + 6 × 12 = 114 bytes. The
// stated shape is 0 × 0, which cannot match 6 patterns, so a test that wants a map from the header
// must set cols and rows.
struct EdaxSpec {
  uint32_t version = 3;
  uint32_t width = 4;
  uint32_t height = 3;
  // The extended header ends exactly here: 16 bytes of fixed fields, then 1 + 4 + 4 + 1 + 8 + 8 =
  // 26 more.
  uint32_t data_offset = 42;
  bool extended = true;  // write the extended header (flag, cols, rows, hex, steps)
  uint32_t cols = 0;
  uint32_t rows = 0;
  uint8_t hex = 0;
  double step_x = 0.25;
  double step_y = 0.5;
  uint64_t patterns = 6;
  // Not stored in the file, so it has to agree with the extension given to open_edax: 1 for up1, 2
  // for up2.
  uint32_t sample_bytes = 1;
  uint64_t extra_bytes = 0;  // a partial pattern after the last whole one
};

// Nothing in the spec is checked, so a zero width or an offset inside the header gives a malformed
// file, which MalformedFilesAreRejected depends on.
std::vector<uint8_t> edax_file(const EdaxSpec& s) {
  Bytes b;
  b.u32(s.version).u32(s.width).u32(s.height).u32(s.data_offset);
  if (s.extended) {
    b.u8(1).u32(s.cols).u32(s.rows).u8(s.hex).f64(s.step_x).f64(s.step_y);
  }
  // The guard keeps the unsigned subtraction from wrapping when the header is longer than the
  // offset.
  if (b.size() < s.data_offset) b.fill(s.data_offset - b.size());
  // Cuts a header that runs past the offset, so the patterns start exactly where the file says.
  // With an offset of 40, the last two of the 42 header bytes are lost.
  b.b.resize(s.data_offset);
  uint64_t pb = uint64_t{s.width} * s.height * s.sample_bytes;
  for (uint64_t i = 0; i < s.patterns; ++i) {
    for (uint64_t j = 0; j < pb; ++j) b.u8(test::fixture_byte(i, j));
  }
  b.fill(s.extra_bytes, 0xEE);
  return b.b;
}

// After a failed open the header is just a default one, so check error first.
struct Opened {
  ErrorCode error;
  ScanHeader header;
};

// The header is copied out because the scan and the temporary directory both end with this
// function.
Opened open_edax(const EdaxSpec& spec, const char* ext, ScanOpenOptions options = {}) {
  test::TempDir dir;
  std::string path = dir.file(std::string("scan.") + ext);
  test::write_file(path, edax_file(spec));
  auto scan = test::build({path}, options);
  if (!scan.ok()) return {scan.error(), {}};
  return {ErrorCode::None, scan.value()->header};
}

TEST(EdaxScan, RealUp1FileIsOneRowOfNinePatterns) {
  PM_REQUIRE_SAMPLES();
  auto scan = test::build({test::testdata("edax_binary/edax_binary.up1")});
  ASSERT_TRUE(scan.ok()) << error_name(scan.error());
  const ScanHeader& h = scan.value()->header;
  EXPECT_EQ(scan.value()->format, ScanFormat::EdaxUp);
  EXPECT_EQ(h.rows, 1u);
  EXPECT_EQ(h.cols, 9u);
  EXPECT_EQ(h.height, 60u);
  EXPECT_EQ(h.width, 60u);
  EXPECT_EQ(h.pixel_type, PixelType::U8);
  EXPECT_TRUE(std::isnan(h.step_x) && std::isnan(h.pc_x) && std::isnan(h.sample_tilt));

  // Two patterns of 60 × 60 bytes, packed in the order of cells: cell 8 starts at byte 3600,
  // whatever its place in the file.
  std::vector<uint8_t> px(2 * 3600);
  uint64_t cells[] = {0, 8};
  ASSERT_EQ(read_scan_patterns(*scan.value(), cells, 2, px.data(), px.size()), ErrorCode::None);
  pm::testing::expect_nickel_cells_0_and_8(px.data(), px.data() + 3600);
}

// The real up2 file states a 3 × 3 map in its extended header but stores ten
// patterns, so the stated shape is ignored, steps included.
TEST(EdaxScan, RealUp2FileIgnoresAShapeThatDoesNotMatch) {
  PM_REQUIRE_SAMPLES();
  auto scan = test::build({test::testdata("edax_binary/edax_binary.up2")});
  ASSERT_TRUE(scan.ok()) << error_name(scan.error());
  const ScanHeader& h = scan.value()->header;
  EXPECT_EQ(h.rows, 1u);
  EXPECT_EQ(h.cols, 10u);
  EXPECT_EQ(h.pixel_type, PixelType::U16);
  EXPECT_TRUE(std::isnan(h.step_x) && std::isnan(h.step_y));

  std::vector<uint16_t> px(3 * 3600);
  uint64_t cells[] = {0, 8, 9};
  // The buffer size is passed in bytes, hence two for each 16-bit sample.
  ASSERT_EQ(read_scan_patterns(*scan.value(), cells, 3, px.data(), px.size() * 2), ErrorCode::None);
  const uint16_t head[] = {90, 90, 94, 105, 109, 108, 109, 113};
  EXPECT_EQ(0, std::memcmp(px.data(), head, sizeof head));
  // The samples are unsigned, so a sum of 0 for cell 9 means that each sample of the tenth pattern
  // is zero.
  uint64_t sums[3] = {};
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < 3600; ++i) sums[p] += px[p * 3600 + i];
  EXPECT_EQ(sums[0], 523589u);
  EXPECT_EQ(sums[1], 526011u);
  EXPECT_EQ(sums[2], 0u);

  // With the map given by the settings, the 3 × 3 map opens.
  auto shaped = test::build({test::testdata("edax_binary/edax_binary.up2")}, {3, 3, 0, 0});
  // Nine cells over ten stored patterns are accepted: a map from the settings may leave patterns
  // over, but may not need more than there are, as 25 × 50 over 1000 patterns does in ShapeRules.
  ASSERT_TRUE(shaped.ok());
  EXPECT_EQ(shaped.value()->header.rows, 3u);
  EXPECT_EQ(shaped.value()->header.cols, 3u);
}

// The extended header carries a flag byte at 16, so the columns are at 17,
// the rows at 21 and the steps at 26 and 34.
TEST(EdaxScan, ExtendedHeaderGivesShapeAndSteps) {
  EdaxSpec square;
  square.cols = 3;
  square.rows = 2;
  square.patterns = 6;
  // These values use the full precision of a double, so the exact comparisons below would expose a
  // step read from a wrong offset or narrowed to float.
  square.step_x = std::numbers::pi;
  square.step_y = std::numbers::pi / 2;
  Opened o = open_edax(square, "up1");
  ASSERT_EQ(o.error, ErrorCode::None);
  EXPECT_EQ(o.header.rows, 2u);
  EXPECT_EQ(o.header.cols, 3u);
  EXPECT_EQ(o.header.step_x, std::numbers::pi);
  EXPECT_EQ(o.header.step_y, std::numbers::pi / 2);

  // A hexagonal grid of 3 rows of 3 and 2 columns alternating stores 8
  // patterns, not rows × cols: one row of all patterns, no steps.
  EdaxSpec hex = square;
  hex.cols = 3;
  hex.rows = 3;
  hex.hex = 1;
  hex.patterns = 8;
  o = open_edax(hex, "up1");
  ASSERT_EQ(o.error, ErrorCode::None);
  EXPECT_EQ(o.header.rows, 1u);
  EXPECT_EQ(o.header.cols, 8u);
  EXPECT_TRUE(std::isnan(o.header.step_x) && std::isnan(o.header.step_y));
}

// The order of choice is: the settings, if both rows and columns are given; then the extended
// header, if the version is 3, the data start late enough and rows × cols equals the pattern
// count; otherwise one row of all patterns.
TEST(EdaxScan, ShapeRules) {
  struct Case {
    const char* name;
    EdaxSpec spec;
    const char* ext;
    ScanOpenOptions options;
    ErrorCode error;
    uint32_t rows, cols;
    // Whether step_x must be stated. The steps depend on the header's shape being usable, not on
    // its being chosen: they stay when the settings win.
    bool steps;
    PixelType type;
  };
  EdaxSpec v2;
  v2.version = 2;
  v2.width = 2;
  v2.height = 2;
  v2.data_offset = 16;
  v2.extended = false;
  v2.patterns = 1000;
  EdaxSpec v3_at40;  // the extended header needs the patterns to start at 42 or later
  v3_at40.data_offset = 40;
  v3_at40.cols = 3;
  v3_at40.rows = 2;
  EdaxSpec v3_at42 = v3_at40;
  v3_at42.data_offset = 42;
  EdaxSpec v2_with_header = v3_at42;  // version 2 never reads it
  v2_with_header.version = 2;
  // Opened as "UP2" below, so the extension has to be recognised in capitals too.
  EdaxSpec up2_partial = v3_at42;
  up2_partial.sample_bytes = 2;
  up2_partial.extra_bytes = 23;  // less than one 24-byte pattern: still 6 patterns
  EdaxSpec cols_zero = v3_at42;  // stated 0 × 6 is not 6 patterns
  cols_zero.cols = 0;
  cols_zero.rows = 6;

  const Case cases[] = {
      {"v2 no settings", v2, "up1", {}, ErrorCode::None, 1, 1000, false, PixelType::U8},
      {"v2 map 20x50", v2, "up1", {20, 50, 0, 0}, ErrorCode::None, 20, 50, false, PixelType::U8},
      {"v2 map 25x50", v2, "up1", {25, 50, 0, 0}, ErrorCode::ScanShapeMismatch, 0, 0, false, PixelType::U8},
      {"v2 one map setting only", v2, "up1", {20, 0, 0, 0}, ErrorCode::None, 1, 1000, false, PixelType::U8},
      {"v3 data at 40", v3_at40, "up1", {}, ErrorCode::None, 1, 6, false, PixelType::U8},
      {"v3 data at 42", v3_at42, "up1", {}, ErrorCode::None, 2, 3, true, PixelType::U8},
      {"v3 data at 42, settings win", v3_at42, "up1", {3, 2, 0, 0}, ErrorCode::None, 3, 2, true, PixelType::U8},
      {"v2 ignores the header", v2_with_header, "up1", {}, ErrorCode::None, 1, 6, false, PixelType::U8},
      {"up2 partial last pattern", up2_partial, "UP2", {}, ErrorCode::None, 2, 3, true, PixelType::U16},
      {"stated zero cols", cols_zero, "up1", {}, ErrorCode::None, 1, 6, false, PixelType::U8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o = open_edax(c.spec, c.ext, c.options);
    ASSERT_EQ(o.error, c.error) << error_name(o.error);
    if (c.error != ErrorCode::None) continue;
    EXPECT_EQ(o.header.rows, c.rows);
    EXPECT_EQ(o.header.cols, c.cols);
    EXPECT_EQ(o.header.pixel_type, c.type);
    EXPECT_EQ(!std::isnan(o.header.step_x), c.steps);
  }
}

TEST(EdaxScan, MalformedFilesAreRejected) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ErrorCode error;
  };
  EdaxSpec ok;
  // Each call changes its own copy of ok, so no change carries over to the next case.
  auto with = [&](auto change) {
    EdaxSpec s = ok;
    change(s);
    return edax_file(s);
  };
  const std::vector<uint8_t> whole = edax_file(ok);
  std::vector<uint8_t> past_end = whole;
  past_end[12] = 0xFF;  // data offset far beyond the file
  past_end[13] = 0xFF;
  std::vector<uint8_t> huge = with([](EdaxSpec& s) { s.patterns = 1; });
  // Patched after the build, because edax_file would otherwise try to write a pattern of that
  // size. The product is just under 2^64, so it still fits in 64 bits.
  for (int i = 4; i < 12; ++i) huge[i] = 0xFF;  // 4294967295 × 4294967295 pixels

  const Case cases[] = {
      {"empty", {}, ErrorCode::BadScanFile},
      {"15 bytes", std::vector<uint8_t>(whole.begin(), whole.begin() + 15), ErrorCode::BadScanFile},
      {"zero width", with([](EdaxSpec& s) { s.width = 0; }), ErrorCode::BadScanFile},
      {"zero height", with([](EdaxSpec& s) { s.height = 0; }), ErrorCode::BadScanFile},
      {"data offset 15", with([](EdaxSpec& s) { s.data_offset = 15; s.extended = false; }), ErrorCode::BadScanFile},
      {"data offset past the end", past_end, ErrorCode::BadScanFile},
      // Patterns larger than the file: no whole pattern, so no map.
      {"absurd pattern size", huge, ErrorCode::ScanShapeUnknown},
      {"header only", with([](EdaxSpec& s) { s.patterns = 0; }), ErrorCode::ScanShapeUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string path = dir.file("bad.up1");
    test::write_file(path, c.bytes);
    auto scan = test::build({path});
    EXPECT_EQ(scan.error(), c.error) << error_name(scan.error());
  }
}

}  // namespace
}  // namespace pm
