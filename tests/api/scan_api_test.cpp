// The scan exports through the C interface: opening, describing, replacing
// and closing a pattern source, and the error texts of failures.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pallomir.h"
#include "support/api_engine.h"
#include "support/sample_files.h"

namespace {

// Opens sample files of several formats, or hands over pixels in memory, and checks what the
// engine then says about its current source. One source is held at a time: a successful open or
// set replaces it, a failed one leaves it alone, and closing empties it. Opening also changes the
// geometry and writes a log event, and it follows map settings made beforehand, so the order of
// configure, open and query matters.
const std::string kData = pm::testing::sample_folder();

class ScanApi : public pm::testing::ApiEngineTest {
 protected:
  int32_t open(const std::string& text) { return pm_open_scan(engine_, text.data(), text.size()); }
  std::string format(uint64_t cap = 64) {
    // One char more than the capacity passed on, so the buffer is not empty even for a capacity of
    // 0.
    std::vector<char> buf(cap + 1);
    uint64_t n = pm_scan_format(engine_, buf.data(), cap);
    return std::string(buf.data(), n);
  }
  PmScanInfo info() {
    PmScanInfo i;
    // Filled with a pattern first, so a field the call does not write shows up as garbage instead
    // of a plausible 0.
    std::memset(&i, 0xAB, sizeof i);
    pm_scan_info(engine_, &i);
    return i;
  }
};

TEST_F(ScanApi, OpensDescribesAndCloses) {
  PM_REQUIRE_SAMPLES();
  EXPECT_EQ(format(), "");
  EXPECT_EQ(info().rows, 0u);
  ASSERT_EQ(open(kData + "/oxford_binary/patterns.ebsp"), 0) << error();
  EXPECT_EQ(format(), "Oxford ebsp");
  // A short capacity cuts the label and returns the number of characters copied.
  EXPECT_EQ(format(3), "Oxf");
  PmScanInfo i = info();
  EXPECT_EQ(i.rows, 3u);
  EXPECT_EQ(i.cols, 3u);
  EXPECT_EQ(i.pattern_height, 60u);
  EXPECT_EQ(i.pattern_width, 60u);
  EXPECT_EQ(i.pixel_type, 0u);
  EXPECT_EQ(i.format, 5u);
  // Size of the source in bytes: nine patterns of 3600 pixels are 32400, and the file holds 386
  // bytes besides them.
  EXPECT_EQ(i.size, 32786.0);

  pm_close_scan(engine_);
  // Closing with nothing open is allowed.
  pm_close_scan(engine_);
  EXPECT_EQ(format(), "");
  PmScanInfo closed = info();
  const PmScanInfo zero{};
  // Since info() starts from 0xAB bytes, equality proves that the call cleared the whole record.
  EXPECT_EQ(0, std::memcmp(&closed, &zero, sizeof zero));
  EXPECT_EQ(error(), "");  // closing records nothing
}

TEST_F(ScanApi, FailuresAreRecordedAndKeepTheOldSource) {
  PM_REQUIRE_SAMPLES();
  ASSERT_EQ(open(kData + "/edax_binary/edax_binary.up2"), 0) << error();
  // Several paths go in one text, separated by newlines, and one missing file fails the whole
  // open.
  EXPECT_EQ(open(kData + "/edax_binary/edax_binary.up1\n" + kData + "/none.txt"), -1);
  EXPECT_EQ(error(), "open_scan: FileNotFound");
  // The pattern file alone does not state its map shape; together with Setting.txt it opens, as
  // the next test shows.
  EXPECT_EQ(open(kData + "/nordif/Pattern.dat"), -1);
  EXPECT_EQ(error(), "open_scan: ScanShapeUnknown");
  EXPECT_EQ(open(kData + "/README.md"), -1);
  EXPECT_EQ(error(), "open_scan: UnknownScanFormat");
  EXPECT_EQ(pm_open_scan(engine_, nullptr, 0), -1);
  EXPECT_EQ(error(), "open_scan: FileNotFound");
  // Four opens have failed by now and the first source is still current.
  EXPECT_EQ(format(), "EDAX up1/up2");
  EXPECT_EQ(info().cols, 10u);

  std::vector<uint16_t> px(2 * 3 * 4 * 5);
  // 2 × 3 × 4 × 5 is 120 samples, 240 bytes at two bytes each, so 239 is one short. The next two
  // calls pass 240 and break the pixel type and the column count instead.
  EXPECT_EQ(pm_set_patterns(engine_, px.data(), 239, 1, 2, 3, 4, 5), -1);
  EXPECT_EQ(error(), "set_patterns: BadLength");
  EXPECT_EQ(pm_set_patterns(engine_, px.data(), 240, 3, 2, 3, 4, 5), -1);
  EXPECT_EQ(error(), "set_patterns: UnsupportedPixelType");
  EXPECT_EQ(pm_set_patterns(engine_, px.data(), 240, 1, 2, 0, 4, 5), -1);
  EXPECT_EQ(error(), "set_patterns: BadShape");
  EXPECT_EQ(format(), "EDAX up1/up2");

  ASSERT_EQ(pm_set_patterns(engine_, px.data(), 240, 1, 2, 3, 4, 5), 0);
  EXPECT_EQ(format(), "memory");
  PmScanInfo i = info();
  EXPECT_EQ(i.format, 100u);
  EXPECT_EQ(i.size, 240.0);
  EXPECT_EQ(i.rows * i.cols, 6u);
}

TEST_F(ScanApi, OpeningSetsGeometryLogsAndHonoursMapSettings) {
  PM_REQUIRE_SAMPLES();
  PmGeometry g{};
  pm_get_geometry(engine_, &g);
  // Set to values that differ from the file's, so it can be seen which of them opening replaces.
  g.tilt = 60;
  g.rotation_x = 0.5;
  pm_set_geometry(engine_, &g);
  ASSERT_EQ(open(kData + "/nordif/Pattern.dat\n" + kData + "/nordif/Setting.txt"), 0) << error();
  pm_get_geometry(engine_, &g);
  // The tilt and the steps stated by the settings file win over those set before.
  EXPECT_EQ(g.tilt, 70.0);
  EXPECT_EQ(g.step_x, 1.5);
  EXPECT_EQ(g.step_y, 1.5);
  EXPECT_EQ(g.rotation_x, 0.5);  // no pattern centre stated: rotation kept
  EXPECT_EQ(g.pc_x, 0.5);
  char buf[512];
  uint64_t n = pm_events(engine_, buf, sizeof buf);
  // The escaped bytes are the UTF-8 form of the multiplication sign. Comparing the whole text also
  // shows that opening logged a single event.
  EXPECT_EQ(std::string(buf, n),
            "{\"kind\":\"log\",\"text\":\"opened NORDIF: 3 \xC3\x97 3 patterns of 60 \xC3\x97 60\"}\n");

  const std::string settings = "{\"map_rows\":3,\"map_cols\":3}";
  ASSERT_EQ(pm_configure(engine_, settings.data(), settings.size()), 0) << error();
  ASSERT_EQ(open(kData + "/edax_binary/edax_binary.up2"), 0) << error();
  // This file opened with 10 columns earlier; the configured map shape now decides.
  EXPECT_EQ(info().rows, 3u);
  EXPECT_EQ(info().cols, 3u);
}

// Destroying an engine with a scan open releases it; a new engine works.
TEST_F(ScanApi, DestroyWithScanOpen) {
  PM_REQUIRE_SAMPLES();
  ASSERT_EQ(open(kData + "/nordif/Pattern.dat\n" + kData + "/nordif/Setting.txt"), 0) << error();
  pm_destroy(engine_);
  // The old pointer is dead after the destroy, so engine_ must hold a live engine again before
  // format() uses it.
  engine_ = pm_create(PALLOMIR_WGPU_DIR);
  ASSERT_NE(engine_, nullptr);
  EXPECT_EQ(format(), "");
}

// The example host opens the scan named on its command line and prints its
// format and shape.
}  // namespace
