// Pattern simulation against an independent CPU projection in doubles, the
// orientation convention on real data, hostile inputs and chunking.
#include "prep/simulate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/random.h"
#include "gpu/test_engine.h"
#include "phase/quaternion.h"
#include "phase/symmetry.h"
#include "prep/batch.h"
#include "prep/sphere_reference.h"
#include "support/hdf5_fixtures.h"
#include "support/python_fixtures.h"
#include "support/sample_files.h"

namespace {

using namespace pm;
using pm_test::GpuTest;
using pm_test::Vec3;

// Scalar part first. as_floats writes the members in this order and random_orientations fills them
// by position, so reordering them would silently change every orientation.
struct Q {
  double w, x, y, z;
};

// q v q* in doubles.
Vec3 rotate(const Q& q, const Vec3& v) {
  // With t2 = 2 (u × v) the product expands to v + w t2 + u × t2, which spares two full quaternion
  // products. This equals a rotation for a quaternion of length 1; when x, y and z are 0, v comes
  // back as it is, whatever w is.
  const Vec3 u = {q.x, q.y, q.z};
  const Vec3 t = pm_test::cross(u, v);
  const Vec3 t2 = {2 * t[0], 2 * t[1], 2 * t[2]};
  return pm_test::add(pm_test::add(v, t2, q.w), pm_test::cross(u, t2));
}

// Quaternion product a ⊗ b. Passed to rotate, the result turns a vector by b first and then by a,
// so the order of the arguments decides on which side an operator acts.
Q hamilton(const Q& a, const Q& b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// Four independent normal draws scaled to length 1 are spread evenly over the unit quaternions,
// and so over all rotations. The braces draw in the order w, x, y, z, so a seed gives the same
// list on each run.
std::vector<Q> random_orientations(size_t n, uint64_t seed) {
  RandomGenerator rng = RandomGenerator::seeded(seed);
  std::vector<Q> out;
  for (size_t i = 0; i < n; ++i) {
    Q q{rng.normal(), rng.normal(), rng.normal(), rng.normal()};
    const double l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
    out.push_back({q.w / l, q.x / l, q.y / l, q.z / l});
  }
  return out;
}

// Flattens to four floats per orientation, w first, the layout in which the tests hand
// orientations to pm_simulate. The references keep the double values, so this rounding is part of
// the measured difference.
std::vector<float> as_floats(const std::vector<Q>& qs) {
  std::vector<float> out;
  for (const Q& q : qs) out.insert(out.end(), {float(q.w), float(q.x), float(q.y), float(q.z)});
  return out;
}

// The detector of a geometry for a map of rows × cols, stored patterns of
// stored_h × stored_w, reduced by factor f to h × w: the ray of every pixel
// of every cell, written out from the detector model's definition.
struct CpuDetector {
  // In the rotated frame, c0 is the step from one pixel row to the next, c1 the step from one
  // column to the next, and t the vector to the centre of pixel (0, 0) before the cell's shift.
  // All three are in pixels of the reduced grid.
  Vec3 c0, c1, t;
  double shift_scale = 0;  // 1 / (f p), 0 without a pixel size
  uint32_t rows = 1, cols = 1;
  double sx = -1, sy = -1, step_x = 1, step_y = 1;

  CpuDetector(const Geometry& g, uint32_t stored_h, uint32_t stored_w, double f, uint32_t map_rows,
              uint32_t map_cols, double scan_x_sign, double scan_y_sign) {
    const double phi = (g.elevation_deg - g.tilt_deg) * M_PI / 180;
    const double th = std::sqrt(g.rotation[0] * g.rotation[0] + g.rotation[1] * g.rotation[1] + g.rotation[2] * g.rotation[2]);
    // The rotation vector's length is its angle, and k turns the vector into the quaternion's
    // vector part. Below 1e-6 the series of sin(th / 2) / th, 1/2 - th² / 48, takes over, since a
    // zero rotation would otherwise divide 0 by 0.
    const double k = th < 1e-6 ? 0.5 - th * th / 48 : std::sin(th / 2) / th;
    const double w = std::cos(th / 2), x = k * g.rotation[0], y = k * g.rotation[1], z = k * g.rotation[2];
    const Vec3 r1 = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)};
    const Vec3 r2 = {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)};
    const Vec3 r3 = {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)};
    // The rows of m combine the rows of the rotation matrix with the turn by phi. With no rotation
    // and tilt 70, phi is -70 degrees, so the first row is (0.940, 0, 0.342), the second (0, 1, 0)
    // and the third (-0.342, 0, 0.940).
    Vec3 m[3];
    for (int i = 0; i < 3; ++i) {
      m[0][i] = std::cos(phi) * r3[i] - std::sin(phi) * r1[i];
      m[1][i] = r2[i];
      m[2][i] = -std::cos(phi) * r1[i] - std::sin(phi) * r3[i];
    }
    // The reduced size stays fractional: 100 stored rows at factor 1.5 give hb = 66.67 although
    // the grid has 66 rows. Rounding here would move the pattern centre and the detector distance.
    const double hb = stored_h / f, wb = stored_w / f;
    // Position of pixel (0, 0) relative to the pattern centre; the 0.5 aims at the middle of the
    // pixel. For 60 × 60 with a centre of 0.5, 0.5, 0.5 this is (-29.5, -29.5, 30). The distance
    // pc_z scales with the height, not with the width.
    const Vec3 local = {0.5 - g.pc_y * hb, 0.5 - g.pc_x * wb, g.pc_z * hb};
    for (int i = 0; i < 3; ++i) {
      c0[i] = m[i][0];
      c1[i] = m[i][1];
      t[i] = pm_test::dot(m[i], local);
    }
    // Turns micrometres on the sample into reduced pixels. Left at 0, it makes ray give the same
    // direction for each cell of the map.
    if (g.pixel_size_um > 0) shift_scale = 1 / (f * g.pixel_size_um);
    rows = map_rows;
    cols = map_cols;
    sx = scan_x_sign;
    sy = scan_y_sign;
    step_x = g.step_x_um;
    step_y = g.step_y_um;
  }

  // The ray is not normalised, so callers can still add fractions of c0 and c1 to it and normalise
  // afterwards.
  Vec3 ray(uint64_t cell, uint32_t row, uint32_t col) const {
    Vec3 tc = t;
    // Cells count row by row and shifts are measured from the middle of the map. In a 3 × 4 map
    // cell 5 is row 1, column 1, half a column before the middle; with sx = -1, step_x 150 and
    // pixel size 40, tc[1] falls by 0.5 · 150 / 40 = 1.875. A cell past the end just continues the
    // same formula.
    const double i = double(cell / cols), j = double(cell % cols);
    tc[0] -= (i - (rows - 1) / 2.0) * sy * step_y * shift_scale;
    tc[1] -= (j - (cols - 1) / 2.0) * sx * step_x * shift_scale;
    return pm_test::add(pm_test::add(tc, c0, row), c1, col);
  }
};

// max and mean |a - b|.
std::pair<double, double> differences(const std::vector<float>& a, const std::vector<double>& b) {
  double worst = 0, sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(a[i] - b[i]);
    // std::max keeps worst when d is NaN, so a NaN pixel doesn't show in the maximum. It does turn
    // the sum and the mean into NaN, and the bound on the mean then fails.
    worst = std::max(worst, d);
    sum += d;
  }
  return {worst, sum / a.size()};
}

// Normalised cross-correlation of n values from each vector, starting at the offsets, so that one
// pattern can be picked out of a batch. Removing the means and dividing by both norms makes it
// blind to brightness and contrast. A constant window would give 0 / 0.
double ncc(const std::vector<float>& a, const std::vector<float>& b, size_t offset_a, size_t offset_b, size_t n) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += a[offset_a + i];
    mb += b[offset_b + i];
  }
  ma /= n;
  mb /= n;
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    const double x = a[offset_a + i] - ma, y = b[offset_b + i] - mb;
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  return ab / std::sqrt(aa * bb);
}

const char* const kNickelMaster = "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";

class Simulate : public GpuTest {
 protected:
  // The tests write settings and geometry straight into the engine, so each one starts from the
  // defaults here and TearDown puts them back, along with dropping the phases and the source.
  void SetUp() override {
    GpuTest::SetUp();
    engine().settings = Settings{};
    engine().geometry = Geometry{};
  }
  void TearDown() override {
    clear_phases(engine());
    pm_close_scan(handle());
    engine().settings = Settings{};
    engine().geometry = Geometry{};
  }

  bool add_phase(const std::string& path) { return pm_add_phase(handle(), path.data(), path.size()) >= 0; }

  // The patterns are all zero because the simulations here take only the map shape and the pattern
  // size from the source. ASSERT_EQ needs a function returning void, and its failure leaves this
  // helper but not the test that called it.
  void set_source(uint32_t rows, uint32_t cols, uint32_t h, uint32_t w) {
    std::vector<float> zeros(size_t{rows} * cols * h * w, 0.0f);
    ASSERT_EQ(pm_set_patterns(handle(), zeros.data(), zeros.size() * 4, 2, rows, cols, h, w), 0);
  }

  // `pixels` is the size of one output pattern at the requested resolution, which the caller has
  // to work out; a wrong value makes the length check of pm_simulate fail. The call is checked
  // with EXPECT because this function returns a value, so after a failure the test goes on with
  // what is in `out`.
  std::vector<float> simulate(uint32_t phase, const std::vector<uint64_t>& cells, const std::vector<float>& q,
                              uint32_t full_res, size_t pixels) {
    std::vector<float> out(cells.size() * pixels);
    EXPECT_EQ(pm_simulate(handle(), phase, cells.data(), q.data(), cells.size(), full_res, out.data(), out.size()), 0)
        << take_error();
    return out;
  }
};

struct ProjectionCase {
  const char* what;
  uint32_t stored_h, stored_w;
  double binning;
  uint32_t full_res;
  uint32_t h, w;  // the variant's size
  Geometry geometry;
  int32_t scan_x_sign, scan_y_sign;
};

// Fills Geometry by position, so the arguments have to follow the order of its members. With the
// default pixel size of 0 the steps have no effect in CpuDetector.
Geometry geometry(double x, double y, double z, double tilt, double elevation = 0, Vec3 r = {0, 0, 0},
                  double pixel = 0, double step_x = 1, double step_y = 1) {
  return Geometry{x, y, z, tilt, elevation, {r[0], r[1], r[2]}, pixel, step_x, step_y};
}

TEST_F(Simulate, MatchesTheProjectionInDoubles) {
  PM_SAMPLE(master, kNickelMaster);
  ASSERT_TRUE(add_phase(master)) << take_error();
  const Geometry nickel = geometry(0.42513885, 0.21336699, 0.50070692, 70);
  const ProjectionCase cases[] = {
      {"centre 0.5, tilt 70", 60, 60, 1, 0, 60, 60, geometry(0.5, 0.5, 0.5, 70), -1, -1},
      {"nickel centre", 60, 60, 1, 0, 60, 60, nickel, -1, -1},
      {"tilt 60", 60, 60, 1, 0, 60, 60, geometry(0.5, 0.5, 0.5, 60), -1, -1},
      {"tilt 75", 60, 60, 1, 0, 60, 60, geometry(0.45, 0.3, 0.6, 75), -1, -1},
      {"elevation and rotation", 60, 60, 1, 0, 60, 60, geometry(0.5, 0.4, 0.55, 70, 8, {0.01, -0.02, 0.015}), -1, -1},
      {"48 x 80", 48, 80, 1, 0, 48, 80, nickel, -1, -1},
      {"binning 2", 120, 120, 2, 0, 60, 60, nickel, -1, -1},
      {"binning 1.5: Hb 66.67, grid 66", 100, 100, 1.5, 0, 66, 66, nickel, -1, -1},
      {"full resolution at binning 2", 120, 120, 2, 1, 120, 120, nickel, -1, -1},
      {"full-resolution flag at binning 1", 60, 60, 1, 1, 60, 60, nickel, -1, -1},
      {"pixel size and steps", 60, 60, 1, 0, 60, 60, geometry(0.5, 0.3, 0.5, 70, 0, {0, 0, 0}, 40, 150, 100), -1, -1},
      {"scan signs +1", 60, 60, 1, 0, 60, 60, geometry(0.5, 0.3, 0.5, 70, 0, {0, 0, 0}, 40, 150, 100), 1, 1},
  };
  const std::vector<Q> qs = random_orientations(3, 7);
  const std::vector<uint64_t> cells = {0, 5, 11};  // corners and the middle of a 3 × 4 map
  for (const ProjectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    set_source(3, 4, c.stored_h, c.stored_w);
    // Without smoothing, the simulation can be held against the raw sheets. The filtered master
    // gets its own comparison after the loop.
    engine().settings.master_smooth = 0;
    engine().settings.binning = c.binning;
    engine().settings.scan_x_sign = c.scan_x_sign;
    engine().settings.scan_y_sign = c.scan_y_sign;
    engine().geometry = c.geometry;
    const size_t pixels = size_t{c.h} * c.w;
    const std::vector<float> got = simulate(0, cells, as_floats(qs), c.full_res, pixels);
    // The flag matters when the patterns are binned: 120 × 120 at binning 2 is then compared at
    // factor 1 on the stored grid instead of at factor 2 on 60 × 60. At binning 1 the factor is 1
    // either way.
    const bool full = c.full_res != 0 && c.binning != 1;
    const CpuDetector det(c.geometry, c.stored_h, c.stored_w, full ? 1 : c.binning, 3, 4, c.scan_x_sign,
                          c.scan_y_sign);
    const std::vector<float>& sheets = engine().phases[0].sheets;
    std::vector<double> expected;
    // Cells outermost, then rows, then columns: the order of the values in the simulated output,
    // which `differences` compares index by index.
    for (size_t i = 0; i < cells.size(); ++i) {
      for (uint32_t row = 0; row < c.h; ++row) {
        for (uint32_t col = 0; col < c.w; ++col) {
          const Vec3 d = rotate(qs[i], pm_test::normalized(det.ray(cells[i], row, col)));
          expected.push_back(pm_test::sheet_at(sheets, 401, d));
        }
      }
    }
    const auto [worst, mean] = differences(got, expected);
    EXPECT_LE(worst, 0.02);
    // The mean bound catches small errors spread over the image. An offset of 0.005 in each pixel
    // would pass the limit of 0.02 above and fail here.
    EXPECT_LE(mean, 1e-3);
  }
  // At the default smoothing, against the filtered master's host copy.
  engine().settings = Settings{};
  // The detector built below uses factor 1 and scan signs of -1, so this part relies on the
  // default settings having these values.
  engine().geometry = nickel;
  set_source(3, 4, 60, 60);
  const std::vector<float> got = simulate(0, cells, as_floats(qs), 0, 3600);
  const std::vector<float>& filtered = engine().phases[0].masters[0].host;
  // If the filter had changed nothing, the comparison below would pass without testing the
  // smoothing at all.
  ASSERT_NE(filtered, engine().phases[0].sheets);
  const CpuDetector det(nickel, 60, 60, 1, 3, 4, -1, -1);
  std::vector<double> expected;
  for (size_t i = 0; i < cells.size(); ++i) {
    for (uint32_t p = 0; p < 3600; ++p) {
      expected.push_back(pm_test::sheet_at(filtered, 401, rotate(qs[i], pm_test::normalized(det.ray(cells[i], p / 60, p % 60)))));
    }
  }
  const auto [worst, mean] = differences(got, expected);
  EXPECT_LE(worst, 0.02);
  EXPECT_LE(mean, 1e-3);
}

// Coarse detector pixels: a real pixel integrates the master over its area,
// and the default smoothing of the filtered master (0.3 of a variant pixel,
// about a box of one pixel) must stand in for that. The reference averages
// 8 × 8 rays over each pixel's area on the raw master. A blur worked out for
// another pixel angle (the stored detector's instead of the binned one's, or
// none) leaves the simulation aliased, well below the reference; the
// unsmoothed row shows how far.
TEST_F(Simulate, SmoothingStandsInForIntegrationOverCoarsePixels) {
  PM_SAMPLE(master, kNickelMaster);
  ASSERT_TRUE(add_phase(master)) << take_error();
  struct Case {
    const char* what;
    uint32_t stored;  // stored side, reduced to 20 x 20
    double binning;
    double master_smooth;
    bool matches;  // mean NCC with the integrated reference at least 0.93
  };
  const Case cases[] = {
      {"20 x 20 stored", 20, 1, 0.3, true},
      {"60 x 60 binned by 3", 60, 3, 0.3, true},
      {"20 x 20 unsmoothed", 20, 1, 0, false},
  };
  const std::vector<Q> qs = random_orientations(24, 5);
  // All orientations sit on the single cell of a 1 × 1 map, which is its own middle, so no shift
  // enters.
  const std::vector<uint64_t> cells(qs.size(), 0);
  const std::vector<float>& raw = engine().phases[0].sheets;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_source(1, 1, c.stored, c.stored);
    engine().settings.binning = c.binning;
    engine().settings.master_smooth = c.master_smooth;
    const std::vector<float> got = simulate(0, cells, as_floats(qs), 0, 400);
    // SetUp left the default geometry in place, and the reference reads it from the engine so that
    // both sides use the same one.
    const CpuDetector det(engine().geometry, c.stored, c.stored, c.binning, 1, 1, -1, -1);
    std::vector<float> integrated;
    for (const Q& q : qs) {
      for (uint32_t p = 0; p < 400; ++p) {
        double sum = 0;
        for (int a = 0; a < 8; ++a) {
          for (int b = 0; b < 8; ++b) {
            // The offsets run from -0.4375 to 0.4375 of a pixel in steps of 0.125, centred on the
            // pixel. They are added before normalising, so the 64 points are evenly spaced on the
            // detector plane rather than in angle.
            const Vec3 u = pm_test::add(pm_test::add(det.ray(0, p / 20, p % 20), det.c0, (a + 0.5) / 8 - 0.5), det.c1,
                                        (b + 0.5) / 8 - 0.5);
            sum += pm_test::sheet_at(raw, 401, rotate(q, pm_test::normalized(u)));
          }
        }
        integrated.push_back(static_cast<float>(sum / 64));
      }
    }
    double mean = 0;
    for (size_t i = 0; i < qs.size(); ++i) mean += ncc(got, integrated, 400 * i, 400 * i, 400) / qs.size();
    std::printf("%s: mean NCC with the integrated raw master %.3f\n", c.what, mean);
    // The row without smoothing has to stay below 0.85. This shows that the measure can tell an
    // aliased simulation from an integrated one, so that reaching 0.93 means something.
    if (c.matches) {
      EXPECT_GE(mean, 0.93);
    } else {
      EXPECT_LT(mean, 0.85);
    }
  }
}

// The nickel master is unchanged by transposing its sheets or swapping its
// hemispheres; an asymmetric function is not, and is compared with itself.
TEST_F(Simulate, AsymmetricMasterMatchesItsFunction) {
  const std::string dir = pm::testing::python_fixture_dir("sim_masters.py");
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(add_phase(dir + "/analytic.h5")) << take_error();
  // The master in the fixture has to hold this same function. Its unequal weights for the three
  // axes, the mixed product and the sine make a swapped axis or hemisphere change the values.
  auto f = [](const Vec3& d) {
    return 0.8 * d[0] + 0.3 * d[1] + 0.5 * d[2] + 0.4 * d[0] * d[1] + 0.6 * std::sin(2 * d[1] + d[2]);
  };
  // The loader standardises over both sheets.
  double sum = 0, squares = 0;
  // Mean and deviation run over both sheets together, 2 · 201 · 201 = 80802 pixels, and the
  // deviation divides by that count, not by one less.
  const uint32_t side = 201, count = 2 * side * side;
  for (uint32_t t = 0; t < count; ++t) sum += f(pm_test::pixel_dir(t, side));
  const double mean = sum / count;
  for (uint32_t t = 0; t < count; ++t) squares += std::pow(f(pm_test::pixel_dir(t, side)) - mean, 2);
  const double sd = std::sqrt(squares / count);

  set_source(2, 2, 40, 50);
  engine().settings.master_smooth = 0;
  // A pattern that isn't square, an off-centre pattern centre and a rotation about all three axes
  // keep mistakes in rows, columns or signs from cancelling out. The pixel size is 0, so cell 1
  // gets no shift.
  engine().geometry = geometry(0.45, 0.35, 0.6, 70, 5, {0.02, 0.01, -0.03});
  const std::vector<Q> qs = random_orientations(6, 11);
  const std::vector<uint64_t> cells(qs.size(), 1);
  const std::vector<float> got = simulate(0, cells, as_floats(qs), 0, 2000);
  const CpuDetector det(engine().geometry, 40, 50, 1, 2, 2, -1, -1);
  std::vector<double> expected;
  for (size_t i = 0; i < qs.size(); ++i) {
    for (uint32_t p = 0; p < 2000; ++p) {
      // The reference evaluates the function itself, not the sampled sheets, so the error of
      // interpolating the master counts towards the bounds below.
      expected.push_back((f(rotate(qs[i], pm_test::normalized(det.ray(1, p / 50, p % 50)))) - mean) / sd);
    }
  }
  const auto [worst, average] = differences(got, expected);
  EXPECT_LE(worst, 0.02);
  EXPECT_LE(average, 1e-3);
}

// Crystal symmetry acts on the crystal side: o ⊗ q is the same orientation
// as q, q ⊗ o in general is not.
TEST_F(Simulate, SymmetryOperatorsActOnTheLeft) {
  PM_SAMPLE(master, kNickelMaster);
  ASSERT_TRUE(add_phase(master)) << take_error();
  set_source(1, 1, 60, 60);
  engine().geometry = geometry(0.42513885, 0.21336699, 0.50070692, 70);
  const Q q = random_orientations(1, 3)[0];
  // Entry 0 of both lists is q itself, the pattern that all the others are compared with.
  std::vector<Q> left = {q}, right = {q};
  for (const Quat& o : symmetry_operators(11)) {
    const Q oq = {o.w, o.x, o.y, o.z};
    left.push_back(hamilton(oq, q));
    right.push_back(hamilton(q, oq));
  }
  // q and the 24 operators.
  ASSERT_EQ(left.size(), 25u);
  const std::vector<uint64_t> cells(left.size(), 0);
  const std::vector<float> a = simulate(0, cells, as_floats(left), 0, 3600);
  const std::vector<float> b = simulate(0, cells, as_floats(right), 0, 3600);
  int right_differs = 0;
  for (size_t i = 1; i < left.size(); ++i) {
    EXPECT_GE(ncc(a, a, 0, 3600 * i, 3600), 0.99) << i;
    if (ncc(b, b, 0, 3600 * i, 3600) < 0.99) ++right_differs;
  }
  // Not all 24 can differ: the identity is among the operators and gives q back from either side.
  EXPECT_GE(right_differs, 20);
}

// The nine nickel patterns, prepared, against simulations at the
// orientations their file states (Bunge radians, inverted into the
// sample-to-crystal convention) at the opened pattern centre.
TEST_F(Simulate, RealPatternsMatchTheirStatedOrientations) {
  PM_SAMPLE(master, kNickelMaster);
  PM_SAMPLE(scan, "kikuchipy_h5ebsd/patterns.h5");
  ASSERT_TRUE(add_phase(master)) << take_error();
  ASSERT_EQ(pm_open_scan(handle(), scan.data(), scan.size()), 0) << take_error();
  const std::string json = R"({"static_background":"file"})";
  ASSERT_EQ(pm_configure(handle(), json.data(), json.size()), 0);
  std::vector<uint64_t> cells = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t variant = 0;
  ASSERT_EQ(prepare_batch(engine(), cells.data(), cells.size(), &variant, 1, true, false), ErrorCode::None);
  std::vector<float> prepared(9 * 3600);
  // The readback is only queued here. `prepared` holds the patterns once sync_gpu has returned, so
  // it must keep its size and place until then.
  schedule_readback(session(), engine().prep.variants[0].prepared.index, prepared.data(), prepared.size() * 4);
  ASSERT_EQ(sync_gpu(session()), ErrorCode::None);

  double euler[3][9];
  {
    pm::testing::OpenedH5 file(scan);
    ASSERT_EQ(file.open_error, ErrorCode::None);
    const char* names[] = {"phi1", "Phi", "phi2"};
    for (int a = 0; a < 3; ++a) {
      const uint64_t object = file.path(std::string("Scan 1/EBSD/CrystalMap/crystal_map/data/") + names[a]);
      Result<uint64_t> read = hdf5_read_f64(file.h5, object, euler[a], 9);
      ASSERT_TRUE(read.ok());
      ASSERT_EQ(read.value(), 9u);
    }
  }
  std::vector<Q> truth;
  for (int c = 0; c < 9; ++c) {
    // The three angles as a quaternion are (cos half cos sigma, sin half cos delta, sin half sin
    // delta, cos half sin sigma); negating the last three parts inverts the rotation. For phi1 =
    // 90 degrees and the others 0 this gives (0.707, 0, 0, -0.707), a turn of -90 degrees about z.
    const double sigma = (euler[0][c] + euler[2][c]) / 2, delta = (euler[0][c] - euler[2][c]) / 2;
    const double half = euler[1][c] / 2;
    truth.push_back({std::cos(half) * std::cos(sigma), -std::sin(half) * std::cos(delta),
                     -std::sin(half) * std::sin(delta), -std::cos(half) * std::sin(sigma)});
  }
  // NCC over the detector mask (radius 30 about the centre).
  auto masked_ncc = [](const float* a, const float* b) {
    std::vector<float> x, y;
    for (int p = 0; p < 3600; ++p) {
      // p / 60 is a whole-number division giving the row, and 29.5 is the middle of 60 pixels. The
      // corner p = 0 has a squared distance of 1740.5 and is skipped. The kept pixels are copied
      // out so that the means in ncc cover them alone.
      const double dr = p / 60 - 29.5, dc = p % 60 - 29.5;
      if (dr * dr + dc * dc > 900) continue;
      x.push_back(a[p]);
      y.push_back(b[p]);
    }
    return ncc(x, y, 0, 0, x.size());
  };
  const std::vector<float> sims = simulate(0, cells, as_floats(truth), 0, 3600);
  const std::vector<Q> random = random_orientations(50, 2024);
  std::string report;
  for (int c = 0; c < 9; ++c) {
    const double at_truth = masked_ncc(&prepared[3600 * c], &sims[3600 * c]);
    // The same 50 orientations are simulated at cell c itself, so they share its pattern centre
    // with the simulation at the stated orientation and differ from it in orientation alone.
    const std::vector<float> others = simulate(0, std::vector<uint64_t>(50, c), as_floats(random), 0, 3600);
    double best_random = -1;
    for (int r = 0; r < 50; ++r) best_random = std::max(best_random, masked_ncc(&prepared[3600 * c], &others[3600 * r]));
    EXPECT_GE(at_truth, 0.30) << c;
    // The margin over the best random guess guards against a score that comes from features common
    // to many orientations, which the fixed limit of 0.30 wouldn't reveal.
    EXPECT_GE(at_truth, best_random + 0.2) << c;
    report += " " + std::to_string(at_truth).substr(0, 5) + "/" + std::to_string(best_random).substr(0, 5);
  }
  std::printf("NCC at the stated orientation / best of 50 random:%s\n", report.c_str());
}

TEST_F(Simulate, HostileInputsAreRefusedBeforeAnyGpuWork) {
  const std::string dir = pm::testing::python_fixture_dir("sim_masters.py");
  ASSERT_TRUE(add_phase(dir + "/analytic.h5")) << take_error();
  const std::vector<uint64_t> cells = {0, 1};
  const std::vector<float> q = {1, 0, 0, 0, 1, 0, 0, 0};
  struct Case {
    const char* what;
    bool source;
    double binning;
    uint32_t phase;
    uint64_t n;
    bool null_cells, null_q, null_out;
    int64_t length_change;
    const char* error;
  };
  // The two wrapping rows are picked so that wrapped arithmetic looks right. For n = 2^62 + 2, 4 n
  // wraps to 8, the length of q, and 3600 n wraps to 7200, the length of `out`. For n = 2^60, 3600
  // n is 225 · 2^64 and wraps to 0, which is then the length passed.
  const Case cases[] = {
      {"phase past the count", true, 1, 1, 2, false, false, false, 0, "simulate: NoSuchPhase"},
      {"no source", false, 1, 0, 2, false, false, false, 0, "simulate: NoScan"},
      {"binned below 4 x 4", true, 16, 0, 2, false, false, false, 0, "simulate: PatternTooSmall"},
      {"output one float short", true, 1, 0, 2, false, false, false, -1, "simulate: BadLength"},
      {"output one float long", true, 1, 0, 2, false, false, false, 1, "simulate: BadLength"},
      {"4 n wraps", true, 1, 0, (uint64_t{1} << 62) + 2, false, false, false, 0, "simulate: BadLength"},
      {"n H W wraps", true, 1, 0, uint64_t{1} << 60, false, false, false, 0, "simulate: BadLength"},
      {"null cells", true, 1, 0, 2, true, false, false, 0, "simulate: BadLength"},
      {"null orientations", true, 1, 0, 2, false, true, false, 0, "simulate: BadLength"},
      {"null output", true, 1, 0, 2, false, false, true, 0, "simulate: BadLength"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row sets its source afresh, because the one from the row before would otherwise still
    // be loaded when the row without a source runs.
    if (c.source) {
      set_source(1, 2, 60, 60);
    } else {
      pm_close_scan(handle());
    }
    engine().settings.binning = c.binning;
    // The value 5 marks untouched memory; the last check of the loop compares the whole buffer
    // with it to show that a refused call wrote nothing.
    std::vector<float> out(7200, 5.0f);
    // The length that would match n patterns of 60 × 60, wrapped like the caller's.
    const uint64_t length = c.n * 3600 + c.length_change;
    const uint32_t generation = engine().phases[0].masters[0].generation;
    // Zeroed right before the call so that work done while setting the source isn't counted.
    session().counts = GpuCounts{};
    EXPECT_EQ(pm_simulate(handle(), c.phase, c.null_cells ? nullptr : cells.data(), c.null_q ? nullptr : q.data(), c.n,
                          0, c.null_out ? nullptr : out.data(), length),
              -1);
    EXPECT_EQ(take_error(), c.error);
    EXPECT_EQ(session().counts.dispatches, 0u);
    EXPECT_EQ(session().counts.syncs, 0u);
    EXPECT_EQ(engine().phases[0].masters[0].generation, generation);
    EXPECT_EQ(out, std::vector<float>(7200, 5.0f));
  }
  engine().settings.binning = 1;
  set_source(1, 2, 60, 60);
  // With n = 0 there is nothing to read or write, so null pointers are accepted here, while the
  // rows above have them refused for n = 2.
  EXPECT_EQ(pm_simulate(handle(), 0, nullptr, nullptr, 0, 0, nullptr, 0), 0);
}

TEST_F(Simulate, UnusualOrientationsAndCellsAreSimulatedAsGiven) {
  const std::string dir = pm::testing::python_fixture_dir("sim_masters.py");
  ASSERT_TRUE(add_phase(dir + "/analytic.h5")) << take_error();
  set_source(2, 2, 30, 30);
  // Without a pixel size the shift would be 0 and the cell past the map would give the same
  // pattern as cell 0.
  engine().geometry.pixel_size_um = 50;
  // A zero quaternion and one of length 2 along w turn nothing (q v q* with
  // no vector part); NaN reads inside the master; a cell past the map gets an
  // extrapolated shift.
  const std::vector<uint64_t> cells = {0, 0, 0, 0, 9};
  const std::vector<float> q = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, NAN, NAN, NAN, NAN, 1, 0, 0, 0};
  std::vector<float> out = simulate(0, cells, q, 0, 900);
  for (size_t p = 0; p < 900; ++p) {
    // Exact equality holds because the identity, the zero quaternion and the one of length 2 all
    // lack a vector part. The NaN pattern at index 3 has to be simulated without an error, but its
    // values are not compared.
    ASSERT_EQ(out[900 + p], out[p]) << p;
    ASSERT_EQ(out[1800 + p], out[p]) << p;
  }
  // Offset 3600 is pattern 4, which has the same orientation as pattern 0, so the difference can
  // only come from the shift of its cell.
  EXPECT_NE(std::memcmp(out.data(), out.data() + 3600, 900 * 4), 0);
}

TEST_F(Simulate, ChunksByTheBindingLimitGiveTheSameBytes) {
  const std::string dir = pm::testing::python_fixture_dir("sim_masters.py");
  ASSERT_TRUE(add_phase(dir + "/analytic.h5")) << take_error();
  set_source(3, 3, 20, 30);
  engine().geometry.pixel_size_um = 30;
  const std::vector<Q> qs = random_orientations(10, 5);
  std::vector<uint64_t> cells;
  // Cells and orientations both vary along the batch, so a chunk that started reading at the wrong
  // place would change the output.
  for (size_t i = 0; i < qs.size(); ++i) cells.push_back(i % 9);
  const std::vector<float> whole = simulate(0, cells, as_floats(qs), 0, 600);
  const uint64_t limit = session().limits.max_storage_buffer_binding_size;
  // One pattern takes 600 · 4 = 2400 bytes, so 7300 bytes hold three (7200) but not four (9600).
  // Ten patterns then need 3 + 3 + 3 + 1, the four dispatches expected below.
  session().limits.max_storage_buffer_binding_size = 3 * 600 * 4 + 100;  // three patterns a dispatch
  session().counts = GpuCounts{};
  const std::vector<float> chunked = simulate(0, cells, as_floats(qs), 0, 600);
  const GpuCounts counts = session().counts;
  // TearDown resets settings and geometry but not the limits, so the old value has to be put back
  // here.
  session().limits.max_storage_buffer_binding_size = limit;
  EXPECT_EQ(counts.dispatches, 4u);
  EXPECT_EQ(std::memcmp(whole.data(), chunked.data(), whole.size() * 4), 0);
}

}  // namespace
