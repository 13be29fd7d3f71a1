/*
 * Exercises reading a NORDIF pattern file, which is raw samples without a shape of its own,
 * together with the settings text that describes it. Some tests go through test::build and read
 * patterns back, so they cover the path from file to header to pixels; others call parse_wxh and
 * parse_nordif_settings directly to pin the text rules. The shape comes from the text or from the
 * four caller settings, and is then checked against the file size. Values that no source states
 * stay NaN in the header.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "scan/nordif.h"
#include "scan/raw_patterns.h"
#include "scan_fixtures.h"
#include "support/nickel_sample.h"
#include "support/sample_files.h"

namespace pm {
namespace {

const std::string kPatterns = test::testdata("nordif/Pattern.dat");

TEST(Nordif, RealScanWithItsSettingsText) {
  PM_REQUIRE_SAMPLES();
  auto scan = test::build({kPatterns, test::testdata("nordif/Setting.txt")});
  ASSERT_TRUE(scan.ok()) << error_name(scan.error());
  const ScanHeader& h = scan.value()->header;
  EXPECT_EQ(scan.value()->format, ScanFormat::Nordif);
  EXPECT_EQ(h.rows, 3u);
  EXPECT_EQ(h.cols, 3u);
  EXPECT_EQ(h.height, 60u);
  EXPECT_EQ(h.width, 60u);
  EXPECT_EQ(h.pixel_type, PixelType::U8);
  EXPECT_EQ(h.voltage, 20.0);
  EXPECT_EQ(h.sample_tilt, 70.0);
  EXPECT_EQ(h.camera_elevation, 0.0);
  EXPECT_EQ(h.step_x, 1.5);
  EXPECT_EQ(h.step_y, 1.5);
  // NaN means "not stated"; it compares unequal even to itself, so isnan is the only usable check
  // here.
  EXPECT_TRUE(std::isnan(h.pc_x) && std::isnan(h.pixel_size));

  // Room for two patterns of 60 × 60 one-byte samples. Cells 0 and 8 are the first and last of the
  // 3 × 3 map, so a wrong stride would show in the second one.
  std::vector<uint8_t> px(2 * 3600);
  uint64_t cells[] = {0, 8};
  ASSERT_EQ(read_scan_patterns(*scan.value(), cells, 2, px.data(), px.size()), ErrorCode::None);
  pm::testing::expect_nickel_cells_0_and_8(px.data(), px.data() + 3600);
}

TEST(Nordif, FlawedSettingsTexts) {
  PM_REQUIRE_SAMPLES();
  // These two change only the calibration resolution (480x480) and the
  // calibration lines; the acquisition resolution they state is still 60x60,
  // so the scan opens as with the intact text.
  for (const char* flawed : {"nordif/Setting_bad1.txt", "nordif/Setting_bad2.txt"}) {
    SCOPED_TRACE(flawed);
    auto scan = test::build({kPatterns, test::testdata(flawed)});
    ASSERT_TRUE(scan.ok()) << error_name(scan.error());
    EXPECT_EQ(scan.value()->header.height, 60u);
    EXPECT_EQ(scan.value()->header.width, 60u);
    EXPECT_EQ(scan.value()->header.rows, 3u);
  }
  // Misspelt keys elsewhere and odd bytes in the unit column do not matter.
  auto scan = test::build({kPatterns, test::testdata("nordif/Setting_bad3.txt")});
  ASSERT_TRUE(scan.ok()) << error_name(scan.error());
  EXPECT_EQ(scan.value()->header.rows, 3u);
  EXPECT_EQ(scan.value()->header.width, 60u);
  // The intact text gives a step of 1.5, so 1.0 shows that the value was really taken from this
  // text.
  EXPECT_EQ(scan.value()->header.step_x, 1.0);
  EXPECT_EQ(scan.value()->header.sample_tilt, 70.0);

  // An acquisition resolution of 480x480 is more than the pattern file holds.
  test::TempDir dir;
  std::string text = dir.file("Setting.txt");
  // Nine patterns of 480 × 480 need 2,073,600 bytes, while the sample file has 9 × 3,600 = 32,400.
  // The shape is readable, so the error is a mismatch and not an unknown shape.
  test::write_text(text, "[Acquisition settings]\t\t\r\nResolution\t480x480\tpx\r\n"
                         "[Area]\t\t\r\nNumber of samples\t3x3\t#\r\n");
  EXPECT_EQ(test::build({kPatterns, text}).error(), ErrorCode::ScanShapeMismatch);
}

TEST(Nordif, WxhValues) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t a, b;
  };
  // Both numbers must fit in 32 unsigned bits. A sign and single underscores between digits are
  // accepted, so "1_000" is 1000 and "-0" is 0. Spaces around a number are tolerated, but not
  // inside it, and a leading tab is refused. The separator is a lower-case x, exactly once, with
  // nothing after the second number.
  const Case cases[] = {
      {"80x60", true, 80, 60},
      {" 100 x 200 ", true, 100, 200},
      {"+3x1_000", true, 3, 1000},
      {"-0x5", true, 0, 5},
      {"4294967295x1", true, 4294967295u, 1},
      {"4294967296x1", false, 0, 0},
      {"-1x5", false, 0, 0},
      {"80X60", false, 0, 0},
      {"_8x60", false, 0, 0},
      {"8_x60", false, 0, 0},
      {"x60", false, 0, 0},
      {"80x", false, 0, 0},
      {"80x60px", false, 0, 0},
      {"8 0x60", false, 0, 0},
      {"80x60x2", false, 0, 0},
      {"\t80x60", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_wxh(c.text);
    // Stops the test on a wrong verdict, so the pair below is read only when there is one.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.a);
      EXPECT_EQ(r->second, c.b);
    }
  }
}

TEST(Nordif, SettingsTextRules) {
  // The text feeds one header through several sections. A line counts only inside its section and
  // in the form key, tab, value; a further tab ends the value, so units there are ignored. Line
  // ends may be \n, \r\n or a lone \r.
  ScanHeader h;
  parse_nordif_settings(
      "Resolution\t9x9\n"                       // before any section: ignored
      "[ Acquisition settings ]\n"
      "Resolution\t80x60\tpx\n"
      "Resolution  70x50\n"                     // two spaces, no tab: ignored
      "[Area]\r\n"
      "Number of samples\t100x200\r\n"
      "Step size\t  2.5  \tum\n"
      "Step size\t3 um\n"                       // a unit in the value: does not parse
      "step size\t9\n"                          // case matters
      "[Microscope]\r"
      "Accelerating voltage\t15\n"
      "Accelerating voltage\t+20.5\tkV\n"        // a later line overwrites
      "Tilt angle \t45\n"                       // the key is not trimmed
      "[Detector angles]\n"
      "Elevation\t-4.25\n",
      h);
  // Resolution is width first, so 80x60 gives width 80 and height 60. The sample count below is
  // the other way round: 100x200 means 100 rows and 200 columns.
  EXPECT_EQ(h.width, 80u);
  EXPECT_EQ(h.height, 60u);
  EXPECT_EQ(h.rows, 100u);
  EXPECT_EQ(h.cols, 200u);
  // The single step size fills both directions. The later "3 um" fails to parse and leaves 2.5 in
  // place.
  EXPECT_EQ(h.step_x, 2.5);
  EXPECT_EQ(h.step_y, 2.5);
  EXPECT_EQ(h.voltage, 20.5);
  EXPECT_TRUE(std::isnan(h.sample_tilt));
  EXPECT_EQ(h.camera_elevation, -4.25);
}

// Only numbers written in digits set a field: the words for infinity and
// not-a-number state nothing and leave the earlier value.
TEST(Nordif, NumberWordsDoNotParse) {
  for (const char* word : {"inf", "-inf", "+infinity", "nan", "NaN", "-nan(1)", "1e400"}) {
    SCOPED_TRACE(word);
    ScanHeader h;
    const std::string w = word;
    // Each key first gets a good number and then the word, so a parser that stored the word, or
    // cleared the field on failure, would lose the first value. 1e400 is made of digits but
    // exceeds the range of a double.
    parse_nordif_settings("[Microscope]\nAccelerating voltage\t20\nAccelerating voltage\t" + w +
                              "\nTilt angle\t70\nTilt angle\t" + w + "\n[Area]\nStep size\t1.5\n" +
                              "Step size\t" + w + "\n",
                          h);
    EXPECT_EQ(h.voltage, 20.0);
    EXPECT_EQ(h.sample_tilt, 70.0);
    EXPECT_EQ(h.step_x, 1.5);
    EXPECT_EQ(h.step_y, 1.5);
  }
}

TEST(Nordif, PatternFileSizeAndShapeSources) {
  test::TempDir dir;
  const std::string settings = dir.file("Setting.txt");
  test::write_text(settings,
                   "[Acquisition settings]\r\nResolution\t4x3\tpx\r\n"
                   "[Area]\r\nNumber of samples\t2x5\r\n");
  auto pattern_file = [&](const char* name, size_t bytes) {
    std::string p = dir.file(name);
    std::vector<uint8_t> data(bytes);
    // Twelve bytes make one 4 × 3 pattern, so byte 108 is byte 0 of pattern 9.
    for (size_t j = 0; j < bytes; ++j) data[j] = test::fixture_byte(j / 12, j % 12);
    test::write_file(p, data);
    return p;
  };
  // 120 bytes. One byte fewer is an error, while one byte more is accepted and does not change the
  // shape.
  const size_t need = 2 * 5 * 4 * 3;
  EXPECT_EQ(test::build({pattern_file("short.dat", need - 1), settings}).error(),
            ErrorCode::ScanShapeMismatch);
  auto longer = test::build({pattern_file("long.dat", need + 1), settings});
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(longer.value()->header.rows, 2u);
  EXPECT_EQ(longer.value()->header.cols, 5u);
  // The last of the ten patterns, whose samples start at byte 108.
  uint64_t cell = 9;
  std::vector<uint8_t> px(12);
  ASSERT_EQ(read_scan_patterns(*longer.value(), &cell, 1, px.data(), 12), ErrorCode::None);
  EXPECT_EQ(px[0], test::fixture_byte(9, 0));

  // Without a settings text the four settings must give the whole shape.
  std::string bare = pattern_file("bare.dat", need);
  EXPECT_EQ(test::build({bare}).error(), ErrorCode::ScanShapeUnknown);
  // Zero means "not given": the map is known here but the pattern size is not, so the shape stays
  // incomplete.
  EXPECT_EQ(test::build({bare}, {2, 5, 0, 0}).error(), ErrorCode::ScanShapeUnknown);
  // The order is rows, columns, height, width: 5 × 2 × 3 × 4 = 120 bytes, the whole file.
  auto all = test::build({bare}, {5, 2, 3, 4});
  ASSERT_TRUE(all.ok()) << error_name(all.error());
  EXPECT_EQ(all.value()->header.rows, 5u);
  EXPECT_EQ(all.value()->header.width, 4u);
  EXPECT_TRUE(std::isnan(all.value()->header.voltage));

  // The settings override what the text states.
  auto over = test::build({bare, settings}, {1, 10, 0, 0});
  ASSERT_TRUE(over.ok());
  // Only the map was overridden. Height and width were passed as 0 and still come from the text,
  // so 1 × 10 × 3 × 4 again matches the 120 bytes.
  EXPECT_EQ(over.value()->header.rows, 1u);
  EXPECT_EQ(over.value()->header.cols, 10u);

  // A text that garbles the shape, and a shape that overflows 64 bits.
  const std::string garbled = dir.file("garbled.txt");
  test::write_text(garbled, "[Acquisition settings]\nResolution\t4 by 3\n[Area]\nNumber of samples\t2x5\n");
  // "4 by 3" yields no width or height, and no caller setting fills the gap.
  EXPECT_EQ(test::build({bare, garbled}).error(), ErrorCode::ScanShapeUnknown);
  const std::string huge = dir.file("huge.txt");
  test::write_text(huge, "[Acquisition settings]\nResolution\t4294967295x4294967295\n"
                         "[Area]\nNumber of samples\t4294967295x4294967295\n");
  // Here the shape is fully stated, so the failure is a mismatch with the file size, even though
  // the byte count does not fit in 64 bits.
  EXPECT_EQ(test::build({bare, huge}).error(), ErrorCode::ScanShapeMismatch);
}

}  // namespace
}  // namespace pm
