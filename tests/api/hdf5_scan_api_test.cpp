// HDF5 scan files through the C interface: what they state, and the error
// text naming an HDF5 feature the reader does not cover.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pallomir.h"
#include "support/python_fixtures.h"
#include "support/sample_files.h"

namespace {

// Opens HDF5 scan files from the sample folder and from a generated fixture folder, then checks
// the label, shape and metadata the engine reports, or the exact error text. The fixture gives
// each test a new engine, so a scan opened in one test cannot reach the next. Order counts inside
// a test: an error is read right after the open that caused it, and the checks for a kept scan
// depend on which file was opened last.
const std::string kData = pm::testing::sample_folder();

class Hdf5ScanApi : public testing::Test {
 protected:
  void SetUp() override {
    engine_ = pm_create(PALLOMIR_WGPU_DIR);
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override { pm_destroy(engine_); }

  int32_t open(const std::string& text) { return pm_open_scan(engine_, text.data(), text.size()); }
  std::string error() {
    char buf[1024];
    uint64_t n = pm_error(engine_, buf, sizeof buf);
    // Built from the returned length, so the text needs no terminating NUL; this relies on the
    // count not exceeding the buffer.
    return std::string(buf, n);
  }
  std::string format() {
    char buf[64];
    return std::string(buf, pm_scan_format(engine_, buf, sizeof buf));
  }
  PmScanInfo info() {
    PmScanInfo i;
    pm_scan_info(engine_, &i);
    return i;
  }

  PmEngine* engine_ = nullptr;
};

TEST_F(Hdf5ScanApi, SampleFilesOpenAsScans) {
  PM_REQUIRE_SAMPLES();
  struct Case {
    const char* file;
    const char* label;
    uint32_t code;
  };
  for (Case c : {Case{"/kikuchipy_h5ebsd/patterns.h5", "kikuchipy h5ebsd", 0},
                 Case{"/bruker_h5ebsd/patterns.h5", "Bruker h5ebsd", 1}}) {
    SCOPED_TRACE(c.file);
    // A failed open ends the whole test here, since the checks below and after the loop need this
    // scan.
    ASSERT_EQ(open(kData + c.file), 0) << error();
    EXPECT_EQ(format(), c.label);
    PmScanInfo i = info();
    EXPECT_EQ(i.rows, 3u);
    EXPECT_EQ(i.cols, 3u);
    EXPECT_EQ(i.pattern_height, 60u);
    EXPECT_EQ(i.pattern_width, 60u);
    EXPECT_EQ(i.pixel_type, 0u);
    EXPECT_EQ(i.format, c.code);
    EXPECT_EQ(i.has_static_background, 1u);
    EXPECT_EQ(i.has_pattern_centre, 1u);
    EXPECT_EQ(i.voltage, 20.0);
  }
  // Signed 64-bit samples are no pixel type; the old scan stays.
  EXPECT_EQ(open(kData + "/emsoft_ebsd/simulated_ebsd.h5"), -1);
  EXPECT_EQ(error(), "open_scan: UnsupportedPixelType");
  // The Bruker file was the last one the loop opened, so its label shows that the refused file did
  // not replace it.
  EXPECT_EQ(format(), "Bruker h5ebsd");
  // An HDF5 master-pattern file holds no scan.
  EXPECT_EQ(open(kData + "/emsoft_ebsd_master_pattern/master_patterns.h5"), -1);
  EXPECT_EQ(error(), "open_scan: NoScanInFile");
}

TEST_F(Hdf5ScanApi, UncoveredFeatureIsNamedInTheError) {
  PM_REQUIRE_SAMPLES();
  std::string dir = pm::testing::python_fixture_dir("hdf5_scan_api.py");
  // An empty folder name means the fixtures are not there, which fails the test instead of
  // skipping it.
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(open(dir + "/dense_root.h5"), -1);
  EXPECT_EQ(error(),
            "open_scan: this HDF5 file uses a feature the reader does not cover: dense group "
            "(written with libver=\"latest\")");
  EXPECT_EQ(open(dir + "/fixed_array.h5"), -1);
  EXPECT_EQ(error(),
            "open_scan: this HDF5 file uses a feature the reader does not cover: fixed-array "
            "chunk index (written with libver=\"latest\")");
  // A later failure of another kind does not carry the detail over.
  EXPECT_EQ(open(kData + "/emsoft_ebsd_master_pattern/master_patterns.h5"), -1);
  // Comparing the whole text, not a part of it, is what catches a feature name left over from the
  // two failures before.
  EXPECT_EQ(error(), "open_scan: NoScanInFile");
}

}  // namespace
