/*
 * Checks which values of a scan's header reach the engine's Geometry and which stay as they were.
 * The first test calls copy_stated_geometry on hand-made headers; the others go through open_scan
 * with sample files, with the map shape coming from a settings text or from the engine's settings.
 * Each geometry check starts from marked(), whose values differ from those in the headers, so a
 * field wrongly copied or wrongly kept shows up.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/engine.h"
#include "scan/open_scan.h"
#include "scan_fixtures.h"
#include "support/sample_files.h"

namespace pm {
namespace {

Geometry marked() {
  Geometry g;
  g.pc_x = 0.1;
  g.pc_y = 0.2;
  g.pc_z = 0.3;
  g.tilt_deg = 60;
  g.elevation_deg = 5;
  g.rotation[0] = 0.01;
  g.rotation[1] = 0.02;
  g.rotation[2] = 0.03;
  g.pixel_size_um = 40;
  g.step_x_um = 2;
  g.step_y_um = 3;
  return g;
}

TEST(ScanGeometry, OnlyWhatIsStatedIsCopied) {
  ScanHeader partial_pc;
  partial_pc.pc_x = 0.4;
  partial_pc.pc_y = 0.6;  // no z: the pattern centre stays whole as it was
  partial_pc.step_y = 0.5;
  Geometry g = marked();
  copy_stated_geometry(partial_pc, g);
  EXPECT_EQ(g.pc_x, 0.1);
  EXPECT_EQ(g.pc_y, 0.2);
  EXPECT_EQ(g.rotation[0], 0.01);
  EXPECT_EQ(g.step_x_um, 2);
  EXPECT_EQ(g.step_y_um, 0.5);
  EXPECT_EQ(g.tilt_deg, 60);

  ScanHeader full;
  full.pc_x = 0.42;
  full.pc_y = 0.21;
  full.pc_z = 0.5;
  full.sample_tilt = 70;
  // Zero is a stated value: it must replace the marked elevation of 5, so being non-zero cannot be
  // the test for "stated".
  full.camera_elevation = 0;
  full.pixel_size = 395;
  full.step_x = 1.5;
  full.step_y = 1.5;
  full.voltage = 20;  // never copied
  g = marked();
  copy_stated_geometry(full, g);
  EXPECT_EQ(g.pc_x, 0.42);
  EXPECT_EQ(g.pc_y, 0.21);
  EXPECT_EQ(g.pc_z, 0.5);
  // A whole pattern centre also resets the rotation, which the partial one above left at 0.01.
  EXPECT_EQ(g.rotation[0], 0.0);
  EXPECT_EQ(g.rotation[1], 0.0);
  EXPECT_EQ(g.rotation[2], 0.0);
  EXPECT_EQ(g.tilt_deg, 70);
  EXPECT_EQ(g.elevation_deg, 0);
  EXPECT_EQ(g.pixel_size_um, 395);
  EXPECT_EQ(g.step_x_um, 1.5);
  EXPECT_EQ(g.step_y_um, 1.5);
}

TEST(ScanGeometry, OpeningCopiesLogsAndFailingLeavesAlone) {
  PM_REQUIRE_SAMPLES();
  Engine e;
  e.geometry = marked();
  ASSERT_EQ(open_scan(e, test::testdata("nordif/Pattern.dat") + "\n" +
                             test::testdata("nordif/Setting.txt"),
                      scan_open_options(e)),
            ErrorCode::None);
  EXPECT_EQ(e.geometry.tilt_deg, 70);
  EXPECT_EQ(e.geometry.elevation_deg, 0);
  EXPECT_EQ(e.geometry.step_x_um, 1.5);
  EXPECT_EQ(e.geometry.step_y_um, 1.5);
  EXPECT_EQ(e.geometry.pc_x, 0.1);         // NORDIF states no pattern centre
  EXPECT_EQ(e.geometry.rotation[2], 0.03);
  EXPECT_EQ(e.geometry.pixel_size_um, 40);  // nor a pixel size
  // C3 97 is the multiplication sign in UTF-8. Exact equality also shows that opening wrote this
  // one event and no other.
  EXPECT_EQ(e.events.bytes,
            "{\"kind\":\"log\",\"text\":\"opened NORDIF: 3 \xC3\x97 3 patterns of 60 \xC3\x97 60\"}\n");

  // Emptied so that the last check sees only what the failing open adds.
  e.events.bytes.clear();
  e.geometry = marked();
  EXPECT_EQ(open_scan(e, test::testdata("nordif/Pattern.dat"), scan_open_options(e)),
            ErrorCode::ScanShapeUnknown);
  // The cast makes the temporary an lvalue, so its address can be taken; it lives until the end of
  // this statement.
  EXPECT_EQ(std::memcmp(&e.geometry, &static_cast<const Geometry&>(marked()), sizeof(Geometry)), 0);
  EXPECT_EQ(e.events.bytes, "");
}

TEST(ScanGeometry, MapSettingsShapeTheScan) {
  PM_REQUIRE_SAMPLES();
  Engine e;
  // Only the map shape is set here; the 60 × 60 pattern size expected below does not come from the
  // settings.
  e.settings.map_rows = 3;
  e.settings.map_cols = 3;
  ASSERT_EQ(open_scan(e, test::testdata("edax_binary/edax_binary.up2"), scan_open_options(e)),
            ErrorCode::None);
  EXPECT_EQ(e.source.scan->header.rows, 3u);
  EXPECT_EQ(e.cell_results.cells(), 9u);
  EXPECT_NE(e.events.bytes.find("opened EDAX up1/up2: 3 \xC3\x97 3 patterns of 60 \xC3\x97 60"),
            std::string::npos);

  // A NORDIF pattern file without its text opens from the four settings.
  e.settings.pattern_height = 60;
  e.settings.pattern_width = 60;
  // The same path alone gave ScanShapeUnknown in the test above, where no shape was set.
  ASSERT_EQ(open_scan(e, test::testdata("nordif/Pattern.dat"), scan_open_options(e)),
            ErrorCode::None);
  // With no settings text to state it, the voltage is NaN rather than zero.
  EXPECT_TRUE(std::isnan(e.source.scan->header.voltage));
}

}  // namespace
}  // namespace pm
