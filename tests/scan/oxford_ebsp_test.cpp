/*
 * Builds small .ebsp files in memory, byte by byte, and checks that the reader finds shape, pixel
 * type, step and samples in them. EbspSpec describes a file, ebsp_file turns it into bytes, and
 * open_bytes writes these to disk and opens them as a scan. Tests that need damage patch the
 * finished bytes at computed offsets, so they depend on the layout ebsp_file writes: version,
 * offset table, then records of header, samples and positions. fixture_byte gives the expected
 * value for each pattern and position, which is how reads are traced back to the right record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "scan/raw_patterns.h"
#include "scan_fixtures.h"
#include "support/nickel_sample.h"
#include "support/sample_files.h"

namespace pm {
namespace {

using test::Bytes;

// The defaults describe a valid version 2 file with six 3 × 4 patterns of one byte per sample, so
// a test sets only what it wants to differ.
struct EbspSpec {
  int64_t version = 2;
  uint64_t patterns = 6;
  uint32_t height = 3;
  uint32_t width = 4;
  uint32_t sample_bytes = 1;
  // Changes only the count stated in the record header. The samples written still follow height,
  // width and sample_bytes.
  int32_t byte_count = -1;  // -1: height × width × sample bytes
  uint32_t compressed = 0;
  // Beam positions on a grid of grid_cols columns with this step; 0 = no grid.
  uint64_t grid_cols = 0;
  double step = 1.5;
  bool positions = true;  // presence bytes set
  std::vector<uint64_t> missing;  // table entries written as 0
};

// Where the offset table starts. Version 0 writes no version number, so the table is at 0;
// versions 1 to 3 put it after the 8-byte number; later ones add one more byte before it.
uint64_t table_at(int64_t version) { return version == 0 ? 0 : version <= 3 ? 8 : 9; }

std::vector<uint8_t> ebsp_file(const EbspSpec& s) {
  uint64_t t = table_at(s.version);
  uint64_t rh = s.version >= 5 ? 24 : 16;
  uint64_t pb = uint64_t{s.height} * s.width * s.sample_bytes;
  // The 18 bytes are the two positions, each a presence byte and an 8-byte double. A default
  // record is thus 16 + 12 + 18 = 46 bytes.
  uint64_t rec = rh + pb + 18;
  // Entries point at record starts; from version 5 a record begins with 8
  // bytes before the four header fields.
  uint64_t first = t + 8 * s.patterns;
  Bytes b;
  // The version is stored negated, so version 2 is written as -2.
  if (s.version > 0) b.i64(-s.version);
  if (t == 9) b.u8(0);
  for (uint64_t i = 0; i < s.patterns; ++i) {
    bool gone = std::find(s.missing.begin(), s.missing.end(), i) != s.missing.end();
    // A missing pattern only loses its table entry. Its record is still written, so the offsets of
    // the others do not move.
    b.u64(gone ? 0 : first + i * rec);
  }
  for (uint64_t i = 0; i < s.patterns; ++i) {
    if (rh == 24) b.u64(0);
    b.u32(s.compressed).u32(s.height).u32(s.width);
    b.u32(static_cast<uint32_t>(s.byte_count >= 0 ? s.byte_count : static_cast<int32_t>(pb)));
    for (uint64_t j = 0; j < pb; ++j) b.u8(test::fixture_byte(i, j));
    // On a grid, x runs fastest: with 20 columns, pattern 21 sits at column 1, row 1. Without a
    // grid the patterns lie on one line, 0.1 apart.
    double x = s.grid_cols ? double(i % s.grid_cols) * s.step : double(i) * 0.1;
    double y = s.grid_cols ? double(i / s.grid_cols) * s.step : 0;
    b.u8(s.positions).f64(x).u8(s.positions).f64(y);
  }
  return b.b;
}

// The TempDir ends with this function, so callers read patterns from the returned scan after that.
Result<std::unique_ptr<Scan>> open_bytes(const std::vector<uint8_t>& bytes,
                                         ScanOpenOptions options = {}) {
  test::TempDir dir;
  std::string path = dir.file("p.ebsp");
  test::write_file(path, bytes);
  return test::build({path}, options);
}

TEST(OxfordEbsp, RealFileOpensAsThreeByThree) {
  PM_REQUIRE_SAMPLES();
  auto scan = test::build({test::testdata("oxford_binary/patterns.ebsp")});
  ASSERT_TRUE(scan.ok()) << error_name(scan.error());
  const ScanHeader& h = scan.value()->header;
  EXPECT_EQ(scan.value()->format, ScanFormat::OxfordEbsp);
  EXPECT_EQ(h.rows, 3u);
  EXPECT_EQ(h.cols, 3u);
  EXPECT_EQ(h.height, 60u);
  EXPECT_EQ(h.width, 60u);
  EXPECT_EQ(h.pixel_type, PixelType::U8);
  EXPECT_DOUBLE_EQ(h.step_x, 1.5);
  EXPECT_DOUBLE_EQ(h.step_y, 1.5);
  EXPECT_TRUE(std::isnan(h.pc_x) && std::isnan(h.voltage));

  // Record of pattern 0 lies last in the file; the table finds it.
  std::vector<uint8_t> px(9 * 3600);
  uint64_t cells[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(read_scan_patterns(*scan.value(), cells, 9, px.data(), px.size()), ErrorCode::None);
  // Cell 8 starts after eight patterns of 3,600 bytes.
  pm::testing::expect_nickel_cells_0_and_8(px.data(), px.data() + 8 * 3600);
}

TEST(OxfordEbsp, PixelTypeAndShapeRules) {
  struct Case {
    const char* name;
    EbspSpec spec;
    ScanOpenOptions options;
    ErrorCode error;
    uint32_t rows, cols;
    PixelType type;
    double step;  // NaN: none
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  // 60 × 80 is 4,800 samples. A stated count of 9,600 bytes therefore means two bytes per sample
  // and 4,800 means one; 4,801 fits neither and is rejected.
  EbspSpec big16;
  big16.patterns = 2;
  big16.height = 60;
  big16.width = 80;
  big16.byte_count = 9600;
  big16.sample_bytes = 2;
  EbspSpec big8 = big16;
  big8.byte_count = 4800;
  big8.sample_bytes = 1;
  EbspSpec odd = big8;
  odd.byte_count = 4801;
  EbspSpec grid;
  grid.patterns = 200;
  grid.grid_cols = 20;
  grid.step = 0.75;
  EbspSpec grid_199 = grid;  // positions imply 10 × 20 but 199 are stored
  // The last stored pattern still lies in the tenth row, so the extent stays 10 × 20 = 200. As
  // that differs from 199, the grid is dropped and a single row without a step remains.
  grid_199.patterns = 199;
  EbspSpec no_flags = grid;
  no_flags.positions = false;
  EbspSpec v1 = grid;  // version 1 has no positions to read
  v1.version = 1;
  EbspSpec v0 = grid;
  v0.version = 0;
  EbspSpec v4 = grid;
  v4.version = 4;
  EbspSpec v5 = grid;
  v5.version = 5;
  EbspSpec first_missing = grid;
  // One pattern without a position is enough to give up the grid, although the other 199 have
  // theirs.
  first_missing.missing = {1};

  // A map from the options replaces the derived one but keeps the step found in the positions: 20
  // × 10 uses the 200 patterns, while 20 × 11 would need 220. In the two-pattern files the
  // patterns share one row, and the y step is expected to equal the x step of 0.1.
  const Case cases[] = {
      {"9600 bytes of 60x80", big16, {}, ErrorCode::None, 1, 2, PixelType::U16, 0.1},
      {"4800 bytes of 60x80", big8, {}, ErrorCode::None, 1, 2, PixelType::U8, 0.1},
      {"4801 bytes of 60x80", odd, {}, ErrorCode::BadScanFile, 0, 0, PixelType::U8, none},
      {"10x20 grid", grid, {}, ErrorCode::None, 10, 20, PixelType::U8, 0.75},
      {"grid of 199", grid_199, {}, ErrorCode::None, 1, 199, PixelType::U8, none},
      {"no presence flags", no_flags, {}, ErrorCode::None, 1, 200, PixelType::U8, none},
      {"version 1", v1, {}, ErrorCode::None, 1, 200, PixelType::U8, none},
      {"version 0", v0, {}, ErrorCode::None, 1, 200, PixelType::U8, none},
      {"version 4", v4, {}, ErrorCode::None, 10, 20, PixelType::U8, 0.75},
      {"version 5", v5, {}, ErrorCode::None, 10, 20, PixelType::U8, 0.75},
      {"pattern 1 missing", first_missing, {}, ErrorCode::None, 1, 200, PixelType::U8, none},
      {"settings map", grid, {20, 10, 0, 0}, ErrorCode::None, 20, 10, PixelType::U8, 0.75},
      {"settings map too big", grid, {20, 11, 0, 0}, ErrorCode::ScanShapeMismatch, 0, 0, PixelType::U8, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scan = open_bytes(ebsp_file(c.spec), c.options);
    ASSERT_EQ(scan.error(), c.error) << error_name(scan.error());
    // A rejected file has no scan to look at.
    if (c.error != ErrorCode::None) continue;
    const ScanHeader& h = scan.value()->header;
    EXPECT_EQ(h.rows, c.rows);
    EXPECT_EQ(h.cols, c.cols);
    EXPECT_EQ(h.pixel_type, c.type);
    if (std::isnan(c.step)) {
      EXPECT_TRUE(std::isnan(h.step_x) && std::isnan(h.step_y));
    } else {
      EXPECT_EQ(h.step_x, c.step);
      EXPECT_EQ(h.step_y, c.step);
    }
  }
}

TEST(OxfordEbsp, MissingPatternReadsAsZeros) {
  EbspSpec s;
  s.missing = {1};
  auto scan = open_bytes(ebsp_file(s));
  ASSERT_TRUE(scan.ok()) << error_name(scan.error());
  const uint64_t pb = 12;
  // Filled with a non-zero byte, so the zeros expected for the missing pattern must have been
  // written by the read.
  std::vector<uint8_t> px(3 * pb, 0xAA);
  uint64_t cells[] = {0, 1, 5};
  ASSERT_EQ(read_scan_patterns(*scan.value(), cells, 3, px.data(), px.size()), ErrorCode::None);
  for (uint64_t j = 0; j < pb; ++j) {
    EXPECT_EQ(px[j], test::fixture_byte(0, j));
    EXPECT_EQ(px[pb + j], 0);
    EXPECT_EQ(px[2 * pb + j], test::fixture_byte(5, j));
  }
  // Without the missing one the patterns come in one go, in list order.
  uint64_t others[] = {2, 4};
  ASSERT_EQ(read_scan_patterns(*scan.value(), others, 2, px.data(), 2 * pb), ErrorCode::None);
  EXPECT_EQ(px[0], test::fixture_byte(2, 0));
  EXPECT_EQ(px[pb], test::fixture_byte(4, 0));
}

TEST(OxfordEbsp, MalformedFilesAreRejected) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ErrorCode error;
  };
  EbspSpec ok;
  const std::vector<uint8_t> good = ebsp_file(ok);
  // Returns a patched copy, leaving the good bytes for the next case. Table entry i is at 8 + 8 ×
  // i, so position 16 is the entry of pattern 1.
  auto patched = [&](size_t at, uint64_t value) {
    Bytes b{good};
    b.put_u64_at(at, value);
    return b.b;
  };
  EbspSpec compressed = ok;
  compressed.compressed = 1;
  // First record header at 8 + 6 × 8: height at +4, width at +8.
  auto header_field = [&](size_t field, uint32_t value) {
    Bytes b{good};
    b.put_u32_at(56 + field, value);
    return b.b;
  };
  std::vector<uint8_t> cut = good;
  // The last 18 bytes are the positions, so cutting 20 also removes the last two samples.
  cut.resize(good.size() - 20);  // the last record loses part of its samples

  // The header fields are treated as signed 32-bit numbers: 0x80000000 is the lowest negative
  // value and 0xFFFFFFF4 is -12. No pattern count is written, so the table's length has to follow
  // from the offsets: in the good file the first record is at 56, and (56 - 8) / 8 = 6 entries.
  // Offsets that point into the table or beyond the file break that reckoning.
  const Case cases[] = {
      {"23 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 23), ErrorCode::BadScanFile},
      {"compressed", ebsp_file(compressed), ErrorCode::CompressedEbspUnsupported},
      {"zero height", header_field(4, 0), ErrorCode::BadScanFile},
      {"negative width", header_field(8, 0x80000000u), ErrorCode::BadScanFile},
      {"negative byte count", header_field(12, 0xFFFFFFF4u), ErrorCode::BadScanFile},
      {"no pattern at all", Bytes{}.i64(-2).fill(64).b, ErrorCode::BadScanFile},
      {"entry into the table", patched(16, 8), ErrorCode::BadScanFile},
      {"entry just past the table start", patched(8, 9), ErrorCode::BadScanFile},
      // A smallest offset far out claims a table of billions of entries.
      {"table longer than the file", [&] {
         Bytes b{std::vector<uint8_t>(good.begin(), good.begin() + 16)};
         b.put_u64_at(8, uint64_t{1} << 60);
         b.fill(64);
         return b.b;
       }(), ErrorCode::BadScanFile},
      {"entry past the end", patched(8 + 5 * 8, good.size() + 100), ErrorCode::BadScanFile},
      {"last record cut short", cut, ErrorCode::BadScanFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scan = open_bytes(c.bytes);
    EXPECT_EQ(scan.error(), c.error) << error_name(scan.error());
  }
}

// Positions that are not finite or give an absurd grid leave one row.
TEST(OxfordEbsp, UnusablePositionsGiveOneRow) {
  struct Case {
    const char* name;
    double x_last, y_last;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"infinite x", inf, 0},
      {"nan y", 0.3, std::numeric_limits<double>::quiet_NaN()},
      {"huge ratio", 1e300, 1e300},
  };
  EbspSpec s;
  s.grid_cols = 3;  // 2 × 3 when the positions are fine
  const uint64_t pb = 12, rec = 16 + pb + 18;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b{ebsp_file(s)};
    // Start of the positions in the sixth record: 8 + 48 + 5 × 46 + 16 + 12 = 314. The x value
    // follows its presence byte at +1, and y follows its own at +10.
    uint64_t last_trailer = 8 + 6 * 8 + 5 * rec + 16 + pb;
    uint64_t xb, yb;
    // Copies the bits of the double unchanged, so infinity and NaN reach the file exactly.
    std::memcpy(&xb, &c.x_last, 8);
    std::memcpy(&yb, &c.y_last, 8);
    b.put_u64_at(last_trailer + 1, xb);
    b.put_u64_at(last_trailer + 10, yb);
    auto scan = open_bytes(b.b);
    ASSERT_TRUE(scan.ok()) << error_name(scan.error());
    // The file still opens: bad positions cost only the grid, and the six patterns become one row
    // instead of 2 × 3.
    EXPECT_EQ(scan.value()->header.rows, 1u);
    EXPECT_EQ(scan.value()->header.cols, 6u);
  }
}


// Many small records in cell order are read in groups; every pattern still
// lands in its place, also when the groups split at their size limits and
// when the offsets do not ascend.
TEST(OxfordEbsp, ManyPatternsReadInGroups) {
  // 12-byte patterns: groups end at their count of parts; 4800-byte ones at
  // their byte span.
  for (auto [h, w] : {std::pair{3u, 4u}, std::pair{60u, 80u}}) {
    SCOPED_TRACE(h * w);
    EbspSpec s;
    s.patterns = 1500;
    s.height = h;
    s.width = w;
    auto scan = open_bytes(ebsp_file(s));
    ASSERT_TRUE(scan.ok()) << error_name(scan.error());
    const uint64_t pb = h * w;
    std::vector<uint64_t> cells;
    for (uint64_t k = 0; k < 1500; ++k) {
      // Leaves out 214 of the 1,500 records, so neighbours in the request are not always
      // neighbours in the file.
      if (k % 7 != 3) cells.push_back(k);  // small gaps of skipped records
    }
    std::vector<uint8_t> px(cells.size() * pb);
    ASSERT_EQ(read_scan_patterns(*scan.value(), cells.data(), cells.size(), px.data(), px.size()),
              ErrorCode::None);
    for (size_t i = 0; i < cells.size(); ++i) {
      for (uint64_t j = 0; j < pb; j += 7) {
        // Checks every seventh byte of each pattern against its own cell number, so a pattern put
        // in another's place is noticed.
        ASSERT_EQ(px[i * pb + j], test::fixture_byte(cells[i], j)) << "cell " << cells[i];
      }
    }
  }

  EbspSpec s;
  s.patterns = 1500;
  s.height = 60;
  s.width = 80;
  const std::vector<uint8_t> bytes = ebsp_file(s);
  const uint64_t pb = 4800;
  std::vector<uint8_t> px(2 * pb);
  // Offsets that do not ascend: pattern 0's record placed after pattern 1's.
  Bytes swapped{bytes};
  // A record is 4,834 bytes here, and the first one starts at 12,008, right after the table.
  const uint64_t rec = 16 + pb + 18, first = 8 + 8 * 1500;
  std::vector<uint8_t> r0(bytes.begin() + first, bytes.begin() + first + rec);
  std::vector<uint8_t> r1(bytes.begin() + first + rec, bytes.begin() + first + 2 * rec);
  std::copy(r1.begin(), r1.end(), swapped.b.begin() + first);
  std::copy(r0.begin(), r0.end(), swapped.b.begin() + first + rec);
  // The two records have equal length, so swapping their contents and their table entries together
  // keeps the file valid. Pattern 0 is now found behind pattern 1, and a reader that assumed file
  // order would return them exchanged.
  swapped.put_u64_at(8, first + rec);
  swapped.put_u64_at(16, first);
  auto scan2 = open_bytes(swapped.b);
  ASSERT_TRUE(scan2.ok());
  uint64_t two[] = {0, 1};
  ASSERT_EQ(read_scan_patterns(*scan2.value(), two, 2, px.data(), 2 * pb), ErrorCode::None);
  EXPECT_EQ(px[5], test::fixture_byte(0, 5));
  EXPECT_EQ(px[pb + 5], test::fixture_byte(1, 5));
}

TEST(OxfordEbsp, ShrunkFileFailsTheRead) {
  EbspSpec s;
  s.patterns = 40;
  test::TempDir dir;
  std::string path = dir.file("p.ebsp");
  test::write_file(path, ebsp_file(s));
  auto scan = test::build({path});
  ASSERT_TRUE(scan.ok());
  // Shortened only after the open, so the checks made there have already passed and the read
  // itself must notice. The 1,248 bytes left are the version, the table and 20 whole records of 46
  // bytes; patterns 20 to 39 are gone.
  std::filesystem::resize_file(path, 8 + 8 * 40 + 20 * 46);
  std::vector<uint64_t> cells(40);
  for (uint64_t k = 0; k < 40; ++k) cells[k] = k;
  std::vector<uint8_t> px(40 * 12);
  // A partly readable request fails as a whole, although the first 20 patterns are still in the
  // file.
  EXPECT_EQ(read_scan_patterns(*scan.value(), cells.data(), 40, px.data(), px.size()),
            ErrorCode::ReadFailed);
}

}  // namespace
}  // namespace pm
