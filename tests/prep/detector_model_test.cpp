// The detector model: the frame built from tilt, elevation and rotation
// vector, the detector position of a variant and of each map cell, and the
// `detector` module's ray and mask functions against the host.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/random.h"
#include "gpu/test_engine.h"
#include "prep/detector_model.h"
#include "scan/scan_source.h"

namespace pm {
namespace {

constexpr double kDeg = 0.017453292519943295;

// The tests write settings and geometry straight into the engine, so SetUp puts both back to their
// defaults; the expected values for tilt 70 and a centred pattern rely on that.
class DetectorModelTest : public pm_test::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    engine().settings = Settings{};
    engine().geometry = Geometry{};
  }
  // A pattern set of zeros with the given map and pattern shape.
  static void install(uint32_t rows, uint32_t cols, uint32_t height, uint32_t width) {
    const uint64_t bytes = uint64_t{rows} * cols * height * width;
    // The engine takes over the buffer through the unique_ptr. make_unique fills it with zeros,
    // which is enough because these tests depend only on the shapes.
    ASSERT_EQ(install_pattern_set(engine(), std::make_unique<uint8_t[]>(bytes), bytes, PixelType::U8, rows, cols,
                                  height, width),
              ErrorCode::None);
  }
};

// Rotation matrix of a rotation vector by the Rodrigues formula.
Mat3d rodrigues(const double r[3]) {
  const double theta = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  Mat3d m{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  // A zero vector has no axis; returning the identity here avoids dividing by zero below.
  if (theta == 0) return m;
  const double k[3] = {r[0] / theta, r[1] / theta, r[2] / theta};
  const double c = std::cos(theta), s = std::sin(theta);
  // The cross-product matrix of the unit axis k: multiplying it by v gives k × v.
  const double kx[3][3] = {{0, -k[2], k[1]}, {k[2], 0, -k[0]}, {-k[1], k[0], 0}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = c * (i == j) + s * kx[i][j] + (1 - c) * k[i] * k[j];
  return m;
}

TEST_F(DetectorModelTest, FrameAndPositionOfTheDefaultTiltAndALevelCamera) {
  install(1, 1, 60, 60);
  // Tilt 70, elevation 0: the row step leans into the sample by 20°.
  Result<DetectorModel> model = detector_uniform(engine(), PatternVariant::Binned);
  ASSERT_TRUE(model.ok());
  const double s70 = std::sin(70 * kDeg), c70 = std::cos(70 * kDeg);
  // Each row here is one column of the frame, to match c0, c1 and c2. With φ = 0 − 70 = −70°, the
  // first column (−sin φ, 0, −cos φ) becomes (sin 70, 0, −cos 70).
  const double want[3][3] = {{s70, 0, -c70}, {0, 1, 0}, {c70, 0, s70}};
  const float* got[3] = {model.value().c0, model.value().c1, model.value().c2};
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[c][i], want[c][i], 1e-7) << c << "," << i;
  EXPECT_EQ(model.value().height, 60u);
  EXPECT_EQ(model.value().width, 60u);
  // Mask on by default: centre of the grid, radius half the side.
  EXPECT_EQ(model.value().mask[0], 29.5f);
  EXPECT_EQ(model.value().mask[1], 29.5f);
  // The third entry is the squared radius, 30² = 900, so a mask test can compare squared distances
  // without a root.
  EXPECT_EQ(model.value().mask[2], 900.0f);

  // Tilt = elevation: M = S at φ = 0, t = M·(−29.5, −29.5, 30).
  engine().geometry.elevation_deg = 70;
  Result<Vec3d> t = detector_frame(engine(), engine().geometry, PatternVariant::Binned);
  ASSERT_TRUE(t.ok());
  // At φ = 0 the frame sends (a, b, c) to (c, b, −a), so (−29.5, −29.5, 30) becomes (30, −29.5,
  // 29.5). The −29.5 is 0.5 − 0.5 · 60, the offset from the pattern centre to the middle of pixel
  // 0.
  EXPECT_DOUBLE_EQ(t.value()[0], 30);
  EXPECT_DOUBLE_EQ(t.value()[1], -29.5);
  EXPECT_DOUBLE_EQ(t.value()[2], 29.5);

  engine().settings.mask = false;
  model = detector_uniform(engine(), PatternVariant::Binned);
  ASSERT_TRUE(model.ok());
  for (float m : model.value().mask) EXPECT_EQ(m, 0.0f);
}

TEST_F(DetectorModelTest, FractionalBinningUsesTheUnroundedHeightForThePosition) {
  install(1, 1, 100, 100);
  engine().settings.binning = 1.5;
  engine().geometry.elevation_deg = 70;  // M = S at φ = 0: t = (d3, d2, −d1)
  Result<DetectorModel> model = detector_uniform(engine(), PatternVariant::Binned);
  ASSERT_TRUE(model.ok());
  // The stored grid is rounded down, 100 / 1.5 = 66.67 to 66, and the mask follows that grid:
  // centre 65 / 2 = 32.5, radius 33.
  EXPECT_EQ(model.value().height, 66u);
  EXPECT_EQ(model.value().mask[0], 32.5f);
  EXPECT_EQ(model.value().mask[2], 33.0f * 33.0f);
  Result<Vec3d> t = detector_frame(engine(), engine().geometry, PatternVariant::Binned);
  ASSERT_TRUE(t.ok());
  // The position keeps the fraction: 0.5 · 66.67 = 33.33, where the rounded height would give 33.
  // Using the grid height in detector_frame would shift the pattern centre by a third of a pixel.
  const double hb = 100 / 1.5;
  EXPECT_DOUBLE_EQ(t.value()[0], 0.5 * hb);
  EXPECT_DOUBLE_EQ(t.value()[2], -(0.5 - 0.5 * hb));
  // The full-resolution variant ignores the binning.
  t = detector_frame(engine(), engine().geometry, PatternVariant::Full);
  ASSERT_TRUE(t.ok());
  EXPECT_DOUBLE_EQ(t.value()[0], 50);
}

TEST_F(DetectorModelTest, RandomGeometriesMatchTiltTimesRodrigues) {
  // Height and width differ, so swapping them in the position formula would fail the centre check
  // at the end of the loop.
  install(1, 1, 48, 64);
  RandomGenerator rng = RandomGenerator::seeded(108);
  for (int trial = 0; trial < 200; ++trial) {
    Geometry g;
    g.pc_x = rng.uniform();
    g.pc_y = rng.uniform();
    g.pc_z = 0.3 + rng.uniform();
    g.tilt_deg = 90 * rng.uniform();
    g.elevation_deg = 30 * rng.uniform() - 10;
    // Some tiny rotation vectors, where the series is used.
    const double scale = trial % 4 == 0 ? 1e-8 : 2.0;
    for (double& r : g.rotation) r = scale * (rng.uniform() - 0.5);
    const Mat3d m = detector_rotation(g);

    const double phi = (g.elevation_deg - g.tilt_deg) * kDeg;
    const double s[3][3] = {{-std::sin(phi), 0, std::cos(phi)}, {0, 1, 0}, {-std::cos(phi), 0, -std::sin(phi)}};
    const Mat3d r = rodrigues(g.rotation);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        double want = 0;
        // The order matters: the rotation vector acts first and the tilt second, S · R. The
        // reverse product agrees only in special cases.
        for (int k = 0; k < 3; ++k) want += s[i][k] * r[k][j];
        ASSERT_FALSE(std::isnan(m[i][j]));
        EXPECT_NEAR(m[i][j], want, 1e-12) << trial;
        double dot = 0;
        // Dot product of columns i and j. It shows that the frame is orthonormal without relying
        // on the reference matrix.
        for (int k = 0; k < 3; ++k) dot += m[k][i] * m[k][j];
        EXPECT_NEAR(dot, i == j ? 1 : 0, 1e-12) << trial;
      }
    }
    // At the pattern centre the ray is the normal, z·Hb long.
    Result<Vec3d> t = detector_frame(engine(), g, PatternVariant::Binned);
    ASSERT_TRUE(t.ok());
    // The pattern centre in pixel coordinates, where pixel 0 has its middle at 0, hence the −0.5.
    // There the in-plane parts cancel and the distance along the third column remains. That
    // distance scales with the height, 48, and not with the width.
    const double row = g.pc_y * 48 - 0.5, col = g.pc_x * 64 - 0.5;
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(m[i][0] * row + m[i][1] * col + t.value()[i], g.pc_z * 48 * m[i][2], 1e-9) << trial;
  }
}

TEST_F(DetectorModelTest, TinyRotationVectorGivesTheIdentityWithoutNaN) {
  // |r| = 1e-8 takes the series for sin(θ/2)/θ: the frame equals r = 0's.
  Geometry g;
  g.rotation[0] = 1e-8;
  const Mat3d m = detector_rotation(g);
  Geometry level = g;
  level.rotation[0] = 0;
  const Mat3d m0 = detector_rotation(level);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      EXPECT_FALSE(std::isnan(m[i][j]));
      // The rotation itself moves entries by about 1e-8, so 2e-8 lets that through and catches
      // anything larger.
      EXPECT_NEAR(m[i][j], m0[i][j], 2e-8);
    }
}

TEST_F(DetectorModelTest, NaNGeometryGivesNaNVectorsAndANaNPixelSizeCountsAsUnset) {
  install(3, 3, 20, 20);
  Geometry g;
  // A NaN angle is not reported as an error: the call succeeds and the vectors carry the NaN, so a
  // caller cannot rely on ok() to detect bad geometry.
  g.tilt_deg = std::numeric_limits<double>::quiet_NaN();
  engine().geometry = g;
  Result<DetectorModel> model = detector_uniform(engine(), PatternVariant::Binned);
  ASSERT_TRUE(model.ok());
  EXPECT_TRUE(std::isnan(model.value().c0[0]));
  EXPECT_TRUE(std::isnan(model.value().c2[2]));

  g = Geometry{};
  g.pixel_size_um = std::numeric_limits<double>::quiet_NaN();
  Result<Vec3d> t = detector_frame(engine(), g, PatternVariant::Binned);
  ASSERT_TRUE(t.ok());
  for (uint64_t cell = 0; cell < 9; ++cell) {
    Result<std::array<float, 3>> p = pattern_centre_shift(engine(), g, cell, PatternVariant::Binned);
    ASSERT_TRUE(p.ok());
    // Positions are floats and the frame's t is in doubles. Casting t the same way allows an exact
    // comparison, which would fail on even a tiny shift or a NaN.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.value()[i], static_cast<float>(t.value()[i])) << cell;
  }
}

TEST_F(DetectorModelTest, CellPositionsFollowTheBeamInEverySignSetting) {
  install(3, 3, 40, 40);
  engine().settings.binning = 2;
  Geometry g;
  g.step_x_um = 10;
  g.step_y_um = 20;
  const Vec3d t = detector_frame(engine(), g, PatternVariant::Binned).value();
  // Captures g by reference, so later changes to the pixel size take effect in the calls that
  // follow.
  auto position = [&](uint64_t cell) { return pattern_centre_shift(engine(), g, cell, PatternVariant::Binned).value(); };

  // No pixel size: every cell sits at t.
  for (double p : {0.0, -3.0}) {
    // Zero and negative sizes both count as unset, so neither may cause a division by zero or a
    // shift in the wrong direction.
    g.pixel_size_um = p;
    for (uint64_t cell = 0; cell < 9; ++cell)
      for (int i = 0; i < 3; ++i) EXPECT_EQ(position(cell)[i], static_cast<float>(t[i]));
  }

  // 50 µm pixels at binning 2: one column moves t₂ by −sign_x·10/100, one row
  // moves t₁ by −sign_y·20/100; the centre cell keeps t.
  g.pixel_size_um = 50;
  for (int sx : {-1, 1}) {
    for (int sy : {-1, 1}) {
      engine().settings.scan_x_sign = sx;
      engine().settings.scan_y_sign = sy;
      for (uint64_t cell = 0; cell < 9; ++cell) {
        // Offsets from the middle of the 3 × 3 map. Cell 5 has i = 0 and j = 1, so with sx = 1 its
        // second component is t[1] − 0.1; cell 7 has i = 1 and j = 0, so with sy = −1 its first is
        // t[0] + 0.2.
        const double i = static_cast<double>(cell / 3) - 1, j = static_cast<double>(cell % 3) - 1;
        const std::array<float, 3> p = position(cell);
        EXPECT_NEAR(p[0], t[0] - i * sy * 0.2, 1e-5) << cell << " " << sx << sy;
        EXPECT_NEAR(p[1], t[1] - j * sx * 0.1, 1e-5) << cell << " " << sx << sy;
        // Exact, because the beam moves within the plane of the first two components and leaves
        // the third alone whatever the signs.
        EXPECT_EQ(p[2], static_cast<float>(t[2]));
      }
    }
  }
}

TEST_F(DetectorModelTest, NoSourceAndTooSmallPatterns) {
  // Closed explicitly so that no pattern set is installed when the three calls are made.
  close_scan(engine());
  EXPECT_EQ(detector_uniform(engine(), PatternVariant::Binned).error(), ErrorCode::NoScan);
  EXPECT_EQ(detector_frame(engine(), engine().geometry, PatternVariant::Full).error(), ErrorCode::NoScan);
  EXPECT_EQ(pattern_centre_shift(engine(), engine().geometry, 0, PatternVariant::Full).error(), ErrorCode::NoScan);
  install(1, 2, 7, 7);
  engine().settings.binning = 2;
  EXPECT_EQ(detector_uniform(engine(), PatternVariant::Binned).error(), ErrorCode::PatternTooSmall);
  // Only the binned size is too small, 7 / 2 cut to 3; the full variant keeps its 7 × 7 and is
  // accepted under the same settings.
  EXPECT_TRUE(detector_uniform(engine(), PatternVariant::Full).ok());
  // The position does not check the size.
  EXPECT_TRUE(detector_frame(engine(), engine().geometry, PatternVariant::Binned).ok());
}

// A kernel appended to the module text writes, per pixel of each item, the
// ray and the mask test; both must match the host, which proves the DetP
// layout the host writes.
TEST_F(DetectorModelTest, KernelRayAndMaskMatchTheHostPerPixel) {
  install(2, 2, 13, 17);
  Geometry& g = engine().geometry;
  g.pc_x = 0.4;
  g.pc_y = 0.6;
  g.pc_z = 0.7;
  g.tilt_deg = 65;
  g.elevation_deg = 8;
  g.rotation[0] = 0.05;
  g.rotation[1] = -0.1;
  g.rotation[2] = 0.2;
  g.pixel_size_um = 40;
  engine().settings.mask_radius = 0.8;
  const DetectorModel model = detector_uniform(engine(), PatternVariant::Full).value();
  const uint32_t h = model.height, w = model.width, items = 3;

  // The probe is compiled together with the real module text, so it calls the same ray_of and
  // in_mask and reads the same uniform. Its output uses binding 40, apart from the uniform and the
  // poses at binding 2.
  const std::string text = std::string(shader_text(ShaderModuleId::Detector)) + R"(
@group(0) @binding(40) var<storage, read_write> probe_out: array<vec4<f32>>;
@compute @workgroup_size(64)
fn det_probe(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let i = flat_id(wid, li, dp.grid_x, 64u);
  let px = dp.pat_h * dp.pat_w;
  if (i >= dp.n_items * px) {
    return;
  }
  let b = i / px;
  let row = (i % px) / dp.pat_w;
  let col = i % dp.pat_w;
  var inside = 0.0;
  if (in_mask(row, col)) {
    inside = 1.0;
  }
  probe_out[i] = vec4<f32>(ray_of(b, row, col), inside);
}
)";
  Result<int32_t> pipeline = pipeline_for(session(), "test/det_probe", text, "det_probe");
  ASSERT_TRUE(pipeline.ok());

  // Eight floats per item. The first three hold the cell's position, which is the part the host
  // check below adds to the ray; item b uses map cell b.
  std::vector<float> poses(items * 8, 0.0f);
  for (uint32_t b = 0; b < items; ++b) {
    const std::array<float, 3> p = pattern_centre_shift(engine(), g, b, PatternVariant::Full).value();
    for (int i = 0; i < 3; ++i) poses[8 * b + i] = p[i];
    poses[8 * b + 3] = static_cast<float>(b);
    poses[8 * b + 4] = 1.0f;
  }
  // One vec4 per pixel of each item, 16 bytes: the ray in the first three floats and the mask flag
  // in the fourth.
  const uint64_t out_count = uint64_t{items} * h * w;
  BufferSlot pose_slot, out_slot;
  ensure_buffer(session(), pose_slot, poses.size() * 4);
  ensure_buffer(session(), out_slot, out_count * 16);
  write_buffer(session(), pose_slot.index, poses.data(), poses.size() * 4);

  DetP detp = detp_from_model(model);
  // The item count and grid width depend on the dispatch, so they are filled in here, before
  // push_uniform hands the struct over. The kernel needs both, to stop at the last pixel and to
  // turn a workgroup id into a flat index.
  detp.n_items = items;
  // Rounds up to whole groups of 64: 3 · 13 · 17 = 663 pixels need 11 groups, or 704 invocations.
  // The range check in the kernel drops the other 41, which would otherwise write past the
  // results.
  const DispatchGrid grid = fold_workgroups((out_count + 63) / 64);
  detp.grid_x = grid.grid_x;
  const BindEntry entries[] = {push_uniform(session(), &detp, sizeof detp), {2, pose_slot.index, 0, 0},
                               {40, out_slot.index, 0, 0}};
  record_dispatch(session(), pipeline.value(), grid.x, grid.y, entries, 3);
  std::vector<float> out(out_count * 4);
  schedule_readback(session(), out_slot.index, out.data(), out.size() * 4);
  // The dispatch and the readback are only queued until this call, so out holds nothing useful
  // before it succeeds.
  ASSERT_EQ(sync_gpu(session()), ErrorCode::None);

  uint32_t inside = 0;
  for (uint32_t b = 0; b < items; ++b) {
    for (uint32_t row = 0; row < h; ++row) {
      for (uint32_t col = 0; col < w; ++col) {
        const float* o = &out[4 * ((uint64_t{b} * h + row) * w + col)];
        double scale = 0;
        for (int i = 0; i < 3; ++i) {
          // The ray is c0 per row plus c1 per column plus the item's position. The host starts
          // from the same float vectors but adds them in doubles, so only the kernel's own
          // rounding remains as a difference.
          const double want = double{model.c0[i]} * row + double{model.c1[i]} * col + poses[8 * b + i];
          // The largest component met so far for this pixel. It widens the tolerance for a small
          // component that follows a large one.
          scale = std::max(scale, std::fabs(want));
          EXPECT_NEAR(o[i], want, 1e-5 * (1 + scale)) << b << " " << row << " " << col;
        }
        const double dr = row - double{model.mask[0]}, dc = col - double{model.mask[1]};
        // A pixel exactly on the circle counts as inside. The flag is compared exactly, so the
        // kernel must treat the edge in the same way.
        const bool want_inside = dr * dr + dc * dc <= model.mask[2];
        EXPECT_EQ(o[3], want_inside ? 1.0f : 0.0f) << b << " " << row << " " << col;
        inside += want_inside;
      }
    }
  }
  // Both kinds of pixel have to occur, or a mask that is always true or always false could pass
  // the loop unnoticed.
  EXPECT_GT(inside, 0u);
  EXPECT_LT(inside, out_count);
  release_buffer_slot(session(), pose_slot);
  release_buffer_slot(session(), out_slot);
}

}  // namespace
}  // namespace pm
