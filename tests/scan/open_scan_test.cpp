/*
 * Checks how an engine gets, describes, replaces and drops its pattern source. A newline-separated
 * path list is split, the first path selects the reader, and a successful open installs the scan
 * together with freshly reset per-cell results. The tests drive one engine through several opens,
 * because the main rule is transactional: a failed open_scan or set_patterns must leave the
 * earlier source and results as they were. scan_info and the format label are the outside view of
 * that state, for files as well as for patterns handed over in memory.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/engine.h"
#include "scan/open_scan.h"
#include "scan/scan_info.h"
#include "scan/set_patterns.h"
#include "scan_fixtures.h"
#include "support/sample_files.h"

namespace pm {
namespace {

const std::string kUp1 = test::testdata("edax_binary/edax_binary.up1");
const std::string kUp2 = test::testdata("edax_binary/edax_binary.up2");
const std::string kEbsp = test::testdata("oxford_binary/patterns.ebsp");
const std::string kDat = test::testdata("nordif/Pattern.dat");
const std::string kSettings = test::testdata("nordif/Setting.txt");
const PmScanInfo kZeroInfo{};

ErrorCode open(Engine& e, const std::string& text, ScanOpenOptions o = {}) {
  return open_scan(e, text, o);
}

// Makes a std::string so that the comparisons below are made on the text.
std::string label(const Engine& e) { return std::string(scan_format_label(e)); }

TEST(ScanPaths, SplitAtNewlinesOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> paths;
  };
  // Empty pieces vanish, so leading, trailing and repeated newlines produce no path. The list is
  // capped at eight: the last case supplies nine and loses "9".
  const Case cases[] = {
      {"a.up1\n\n\nb\n", {"a.up1", "b"}},
      {"\n\n", {}},
      {"", {}},
      {" a \r\nb", {" a \r", "b"}},  // nothing trimmed
      {"1\n2\n3\n4\n5\n6\n7\n8\n9", {"1", "2", "3", "4", "5", "6", "7", "8"}},
  };
  for (const Case& c : cases) {
    auto got = split_scan_paths(c.text);
    std::vector<std::string> strings(got.begin(), got.end());
    EXPECT_EQ(strings, c.paths) << c.text;
  }
}

TEST(OpenScan, FormatFromTheFirstPath) {
  PM_REQUIRE_SAMPLES();
  test::TempDir dir;
  // The size of the whole .up2 sample, which scan_info reports further down as 72042.
  std::vector<uint8_t> up2(72042);
  {
    std::ifstream in(kUp2, std::ios::binary);
    in.read(reinterpret_cast<char*>(up2.data()), static_cast<std::streamsize>(up2.size()));
  }
  // The same bytes under two names: the upper-case extension is recognised and .Up3 is not, so the
  // name decides and not the content.
  test::write_file(dir.file("copy.UP2"), up2);
  test::write_file(dir.file("copy.Up3"), up2);
  // The eight signature bytes followed by four zeros: enough to be recognised as HDF5, too little
  // to be opened successfully.
  std::vector<uint8_t> hdf5 = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0};
  test::write_file(dir.file("signed.dat"), hdf5);
  test::write_file(dir.file("noext"), {1, 2, 3});

  struct Case {
    std::string text;
    ErrorCode error;
    const char* label;
    PixelType type;
  };
  const Case cases[] = {
      {kUp1, ErrorCode::None, "EDAX up1/up2", PixelType::U8},
      {dir.file("copy.UP2"), ErrorCode::None, "EDAX up1/up2", PixelType::U16},
      {kEbsp, ErrorCode::None, "Oxford ebsp", PixelType::U8},
      {kDat + "\n" + kSettings, ErrorCode::None, "NORDIF", PixelType::U8},
      {dir.file("copy.Up3"), ErrorCode::UnknownScanFormat, "", PixelType::U8},
      {dir.file("noext"), ErrorCode::UnknownScanFormat, "", PixelType::U8},
      // The second path must exist even for a format that does not use it.
      {kUp1 + "\n" + dir.file("missing"), ErrorCode::FileNotFound, "", PixelType::U8},
      {"\n\n", ErrorCode::FileNotFound, "", PixelType::U8},
      {"\n" + kUp1 + "\r", ErrorCode::FileNotFound, "", PixelType::U8},
      // Nine paths: the ninth names nothing and is never opened.
      {kUp1 + "\n" + kUp1 + "\n" + kUp1 + "\n" + kUp1 + "\n" + kUp1 + "\n" + kUp1 + "\n" + kUp1 +
           "\n" + kUp1 + "\n" + dir.file("missing"),
       ErrorCode::None, "EDAX up1/up2", PixelType::U8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Engine e;
    // The second open runs only if the check fails, because a streamed message is evaluated only
    // then.
    EXPECT_EQ(open(e, c.text), c.error) << error_name(open(e, c.text));
    EXPECT_EQ(label(e), c.label);
    if (c.error == ErrorCode::None) EXPECT_EQ(e.source.scan->header.pixel_type, c.type);
  }

  // A .dat file that begins with the HDF5 signature goes to the HDF5 reader,
  // never to NORDIF (which would ask for its settings text).
  Engine e;
  ErrorCode err = open(e, dir.file("signed.dat"));
  // The exact error is left open. What matters is that it is not the one a .dat without settings
  // text gets from the NORDIF reader.
  EXPECT_NE(err, ErrorCode::None);
  EXPECT_NE(err, ErrorCode::ScanShapeUnknown);
}

TEST(OpenScan, SuccessInstallsScanAndFreshResults) {
  PM_REQUIRE_SAMPLES();
  Engine e;
  ASSERT_EQ(open(e, kEbsp), ErrorCode::None);
  EXPECT_EQ(e.source.kind, SourceKind::Scan);
  ASSERT_EQ(e.cell_results.cells(), 9u);
  // The default is -1, so a changed entry makes the reset visible. Both scans have nine cells, so
  // the cell count alone could not show it.
  e.cell_results.phase[3] = 0;  // as an indexing run would
  // Opening again replaces the source and resets the results.
  ASSERT_EQ(open(e, kDat + "\n" + kSettings), ErrorCode::None);
  EXPECT_EQ(label(e), "NORDIF");
  ASSERT_EQ(e.cell_results.cells(), 9u);
  EXPECT_EQ(e.cell_results.phase[3], -1);
  EXPECT_EQ(e.cell_results.accepted_sweep[3], -1);
  EXPECT_EQ(e.cell_results.orientation[12], 0.0f);
}

TEST(OpenScan, FailureLeavesThePreviousSourceAlone) {
  PM_REQUIRE_SAMPLES();
  test::TempDir dir;
  test::write_file(dir.file("short.up1"), {1, 2, 3});
  Engine e;
  ASSERT_EQ(open(e, kEbsp), ErrorCode::None);
  // A mark in the results: if a failing open rebuilt them, this would go back to -1.
  e.cell_results.phase[2] = 7;
  // The address is compared, not the content, so reopening an equal scan would also be noticed.
  const Scan* before = e.source.scan.get();
  const std::string failing[] = {
      kUp1 + "\n" + dir.file("missing"),                        // FileNotFound
      dir.file("short.up1"),                                   // BadScanFile
      kDat,                                                    // ScanShapeUnknown
      kDat + "\n" + test::testdata("nordif/Setting_bad3.txt"),  // fine: checked below
  };
  // Stops before the fourth entry, which is expected to open and would replace the source that the
  // checks rely on.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(failing[i]);
    EXPECT_NE(open(e, failing[i]), ErrorCode::None);
    EXPECT_EQ(e.source.scan.get(), before);
    EXPECT_EQ(label(e), "Oxford ebsp");
    EXPECT_EQ(e.cell_results.phase[2], 7);
  }
  // The file itself opens, but not as a 4 × 3 map. A failure caused by the options must be as
  // harmless to the old source as one caused by the files.
  EXPECT_EQ(open(e, kUp1, {4, 3, 0, 0}), ErrorCode::ScanShapeMismatch);
  EXPECT_EQ(e.source.scan.get(), before);
  // After four failures the same engine still accepts a good scan.
  EXPECT_EQ(open(e, failing[3]), ErrorCode::None);
}

TEST(ScanInfo, DescribesEachKindOfSource) {
  PM_REQUIRE_SAMPLES();
  Engine e;
  PmScanInfo none = scan_info(e);
  // Without a source the whole struct is zero, so it is compared byte for byte instead of field by
  // field.
  EXPECT_EQ(0, std::memcmp(&none, &kZeroInfo, sizeof none));
  EXPECT_EQ(label(e), "");

  ASSERT_EQ(open(e, kDat + "\n" + kSettings), ErrorCode::None);
  PmScanInfo n = scan_info(e);
  EXPECT_EQ(n.rows, 3u);
  EXPECT_EQ(n.cols, 3u);
  EXPECT_EQ(n.pattern_height, 60u);
  EXPECT_EQ(n.pattern_width, 60u);
  EXPECT_EQ(n.pixel_type, 0u);
  EXPECT_EQ(n.has_static_background, 0u);
  EXPECT_EQ(n.has_pattern_centre, 0u);
  // These numbers are what callers of scan_info see, so they are spelled out here: 6 for NORDIF, 4
  // for the .up2 file and 100 for patterns in memory.
  EXPECT_EQ(n.format, 6u);
  EXPECT_EQ(n.voltage, 20.0);
  // The size is in bytes: 9 patterns × 60 × 60 samples × 1 byte.
  EXPECT_EQ(n.size, 32400.0);

  ASSERT_EQ(open(e, kUp2), ErrorCode::None);
  EXPECT_EQ(scan_info(e).format, 4u);
  EXPECT_EQ(scan_info(e).pixel_type, 1u);
  EXPECT_EQ(scan_info(e).voltage, 0.0);
  EXPECT_EQ(scan_info(e).size, 72042.0);

  // A 2 × 3 map of 4 × 5 patterns. The last factor is the four bytes per sample of pixel type 2,
  // which makes 480 bytes.
  std::vector<uint8_t> px(2 * 3 * 4 * 5 * 4);
  ASSERT_EQ(set_patterns(e, px.data(), px.size(), 2, 2, 3, 4, 5), ErrorCode::None);
  PmScanInfo m = scan_info(e);
  EXPECT_EQ(m.format, 100u);
  EXPECT_EQ(m.pixel_type, 2u);
  // set_patterns takes no voltage, and the info reports that as 0.0, not NaN.
  EXPECT_EQ(m.voltage, 0.0);
  EXPECT_EQ(m.has_pattern_centre, 0u);
  EXPECT_EQ(m.has_static_background, 0u);
  EXPECT_EQ(m.size, 480.0);
  EXPECT_EQ(label(e), "memory");

  close_scan(e);
  PmScanInfo closed = scan_info(e);
  EXPECT_EQ(0, std::memcmp(&closed, &kZeroInfo, sizeof closed));
}

TEST(SetPatterns, ChecksInOrderAndLeavesTheOldSourceOnFailure) {
  PM_REQUIRE_SAMPLES();
  Engine e;
  ASSERT_EQ(open(e, kUp1), ErrorCode::None);
  // Larger than any length passed in the failing cases below that is compared with a shape.
  std::vector<uint8_t> buf(300);
  struct Case {
    const char* name;
    uint64_t len;
    uint32_t type, rows, cols, h, w;
    ErrorCode error;
  };
  // The order of the checks is type, then zero dimensions, then length. The first case breaks the
  // type and the shape at once and must report the type. For type 1 the right length is 2 × 3 × 4
  // × 5 × 2 = 240, so 239 and 241 miss it by one on each side.
  const Case cases[] = {
      {"type 3 before the shape", 0, 3, 0, 0, 0, 0, ErrorCode::UnsupportedPixelType},
      {"zero rows", 240, 1, 0, 3, 4, 5, ErrorCode::BadShape},
      {"zero width", 240, 1, 2, 3, 4, 0, ErrorCode::BadShape},
      {"239 bytes", 239, 1, 2, 3, 4, 5, ErrorCode::BadLength},
      {"241 bytes", 241, 1, 2, 3, 4, 5, ErrorCode::BadLength},
      // 2^32 − 1 in every dimension overflows 64 bits.
      {"overflowing shape", 240, 2, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX, ErrorCode::BadLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_patterns(e, buf.data(), c.len, c.type, c.rows, c.cols, c.h, c.w), c.error);
    // One engine serves every case, so damage done by an earlier failure would show here too.
    EXPECT_EQ(label(e), "EDAX up1/up2");
  }
}

TEST(SetPatterns, EveryPixelTypeIsCopiedAsGiven) {
  for (uint32_t type : {0u, 1u, 2u}) {
    SCOPED_TRACE(type);
    const uint64_t bps = bytes_per_sample(static_cast<PixelType>(type));
    std::vector<uint8_t> data(2 * 3 * 4 * 5 * bps);
    // Byte 0 equals the type number, which is the value expected from the engine's copy after the
    // host changes its own byte.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + type);
    Engine e;
    ASSERT_EQ(set_patterns(e, data.data(), data.size(), type, 2, 3, 4, 5), ErrorCode::None);
    data[0] ^= 0xFF;  // the host keeps its buffer; the engine has its own copy
    ASSERT_EQ(e.source.kind, SourceKind::Memory);
    ASSERT_EQ(e.source.pattern_bytes, data.size());
    EXPECT_EQ(e.source.patterns[0], static_cast<uint8_t>(type));
    // Starts at byte 1 because the host's byte 0 has been flipped and no longer matches.
    EXPECT_EQ(0, std::memcmp(e.source.patterns.get() + 1, data.data() + 1, data.size() - 1));
    auto h = scan_header(e);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(static_cast<uint32_t>(h.value().pixel_type), type);
    EXPECT_EQ(h.value().rows, 2u);
    EXPECT_EQ(h.value().cols, 3u);
    EXPECT_EQ(h.value().height, 4u);
    EXPECT_EQ(h.value().width, 5u);
    // One result per map cell: 2 × 3.
    EXPECT_EQ(e.cell_results.cells(), 6u);
  }
}

}  // namespace
}  // namespace pm
