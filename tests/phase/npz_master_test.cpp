/*
 * Loads master patterns stored as .npz archives and checks that their samples are spread correctly
 * over the northern and southern sheets. The fixture script supplies the files, load() turns one
 * into a MasterPattern, and correlation_with() compares the result with an analytic function
 * evaluated at the direction of each pixel. Further tests cover the choice of side and symmetry
 * numbers, malformed archives, and the Laue class derived from a set of operator matrices.
 */
#include "phase/npz_master.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "phase/lambert.h"
#include "phase/symmetry.h"
#include "support/python_fixtures.h"

namespace pm {
namespace {

// Even powers make the value independent of the signs and the order of x, y and z, so all 48
// operators of m-3m leave it unchanged. It is 1 along [1 0 0] and 1/3 + 1/9 = 4/9 along [1 1 1].
double cubic(const Vec3& d) {
  return std::pow(d.x, 4) + std::pow(d.y, 4) + std::pow(d.z, 4) + 3 * std::pow(d.x * d.y * d.z, 2);
}

// Correlation of a loaded pair of sheets with a function sampled on the grid.
double correlation_with(const MasterPattern& m, const std::function<double(const Vec3&)>& f) {
  // Correlation ignores offset and positive scale, so standardised sheets can be compared with the
  // raw values of f.
  const uint32_t s = m.side;
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  const size_t n = 2 * static_cast<size_t>(s) * s;
  for (int sheet = 0; sheet < 2; ++sheet) {
    for (uint32_t i = 0; i < s; ++i) {
      for (uint32_t j = 0; j < s; ++j) {
        // Maps column j to the first and row i to the second square coordinate, both from -1 to 1.
        // With s = 81, index 0 gives -1, 40 gives 0 and 80 gives 1. Sheet 0 is the northern one.
        const Vec3 d = lambert_inverse(2.0 * j / (s - 1) - 1, 2.0 * i / (s - 1) - 1, sheet == 0);
        const double a = m.sheets[sheet * s * s + i * s + j], b = f(d);
        sa += a;
        sb += b;
        saa += a * a;
        sbb += b * b;
        sab += a * b;
      }
    }
  }
  // This is n times the covariance. The two variances below carry the same factor, so it cancels
  // in the quotient.
  const double cov = sab - sa * sb / n;
  return cov / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

class NpzMaster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = pm::testing::python_fixture_dir("npz_masters.py"); }
  void SetUp() override { ASSERT_FALSE(dir_.empty()) << "fixture script failed"; }

  // The file is closed whether or not the load succeeded. Callers use the returned pattern
  // afterwards.
  static Result<MasterPattern> load(const std::string& name) {
    Result<CachedFile> f = open_cached(dir_ + "/" + name);
    if (!f.ok()) return f.error();
    CachedFile file = f.take();
    Result<MasterPattern> m = load_npz_master(file);
    close_cached(file);
    return m;
  }
  static std::string dir_;
};
std::string NpzMaster::dir_;

TEST_F(NpzMaster, UnfoldsTheSectorIntoBothSheetsAndReadsTheMetadata) {
  // Both archives must pass the same checks, so the way the members are stored may not affect the
  // result.
  for (const char* name : {"Ni.npz", "Ni_deflated.npz"}) {
    SCOPED_TRACE(name);
    Result<MasterPattern> r = load(name);
    ASSERT_TRUE(r.ok()) << error_name(r.error());
    const MasterPattern& m = r.value();
    EXPECT_EQ(m.side, 81u);
    EXPECT_EQ(m.sheets.size(), 2u * 81 * 81);
    EXPECT_EQ(m.space_group, 225u);
    EXPECT_EQ(m.point_group, 32u);
    EXPECT_EQ(m.laue_class, 11);
    EXPECT_EQ(m.rotation_group, 11);
    EXPECT_EQ(m.voltage, 20.0);
    EXPECT_STREQ(m.source, "vendrel");
    EXPECT_TRUE(m.name.empty());
    EXPECT_TRUE(m.operators.empty());
    EXPECT_GT(correlation_with(m, cubic), 0.995);
    // Standardised over both sheets together.
    double sum = 0, sq = 0;
    // Sums in double over both sheets at once. With a mean near 0, the mean square is the
    // variance, which must be 1.
    for (float v : m.sheets) {
      sum += v;
      sq += double(v) * v;
    }
    EXPECT_NEAR(sum / m.sheets.size(), 0.0, 1e-5);
    EXPECT_NEAR(sq / m.sheets.size(), 1.0, 1e-4);
  }
}

TEST_F(NpzMaster, SectorShapesHalfWidthAndSymmetryNumbers) {
  // A side of 0 means that the loop does not check it. The rotation group has no column because it
  // must equal the Laue class in all these files.
  struct Case {
    const char* file;
    uint32_t side, point_group, space_group;
    uint8_t laue;
  };
  // The side is twice the half width plus one: 20 gives 41 and 40 gives 81. In the pg_num row,
  // point group 29 gives Laue class 10, whereas space group 225 would give point group 32 and
  // class 11, so the row shows which number decides.
  const Case cases[] = {
      {"no_meta.npz", 0, 0, 0, 11},          // side from the samples (checked below)
      {"small_halfw.npz", 41, 0, 0, 11},     // samples past +-20 dropped
      {"operators_only.npz", 81, 0, 0, 11},  // 48 operators: 24 distinct rotations
      {"pg_num.npz", 81, 29, 225, 10},       // pg_num wins over the space group
      {"sector_2d.npz", 81, 0, 0, 11},
      {"sector_3d.npz", 81, 0, 0, 11},
      {"integrated.npz", 81, 0, 0, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<MasterPattern> r = load(c.file);
    ASSERT_TRUE(r.ok()) << error_name(r.error());
    const MasterPattern& m = r.value();
    if (c.side) EXPECT_EQ(m.side, c.side);
    EXPECT_EQ(m.point_group, c.point_group);
    EXPECT_EQ(m.space_group, c.space_group);
    EXPECT_EQ(m.laue_class, c.laue);
    EXPECT_EQ(m.rotation_group, c.laue);
    // The correlation is checked only at full width.
    if (c.side == 81) EXPECT_GT(correlation_with(m, cubic), 0.995);
  }
  // Without halfw the side follows the largest sample offset (the sector
  // reaches the sheet edge along [1 0 1]: offset 40 at most).
  Result<MasterPattern> r = load("no_meta.npz");
  ASSERT_TRUE(r.ok());
  // A side of 2h + 1 is odd for any offset h. The bounds below mean that h is above 20 and at most
  // 40.
  EXPECT_EQ(r.value().side % 2, 1u);
  EXPECT_LE(r.value().side, 81u);
  EXPECT_GT(r.value().side, 41u);
}

TEST_F(NpzMaster, SouthernSheetComesFromNorthernSamplesUnlessItHasItsOwn) {
  // Weights each axis differently and changes sign under inversion, so swapped axes or exchanged
  // hemispheres would lower the correlation.
  auto tilt = [](const Vec3& d) { return d.x + 2 * d.y + 0.5 * d.z; };
  Result<MasterPattern> north = load("north_only.npz");
  ASSERT_TRUE(north.ok()) << error_name(north.error());
  const MasterPattern& n = north.value();
  const size_t plane = size_t{n.side} * n.side;
  // Only the identity is applied; southern pixels read the northern sheet at
  // the same square position, so both sheets are equal.
  for (size_t p = 0; p < plane; ++p) ASSERT_EQ(n.sheets[p], n.sheets[plane + p]) << p;

  // Here the southern samples differ from the northern ones, so copying the northern sheet would
  // fail the check.
  Result<MasterPattern> both = load("both_hemispheres.npz");
  ASSERT_TRUE(both.ok()) << error_name(both.error());
  EXPECT_GT(correlation_with(both.value(), tilt), 0.9999);
}

TEST_F(NpzMaster, MalformedMastersAreRefused) {
  struct Case {
    const char* file;
    ErrorCode error;
  };
  // Most rows are archives with missing, short or inconsistent content. Two have other codes: a
  // metadata type the reader does not take, and a half width whose sheets cannot be allocated,
  // which must come back as an error code.
  const Case cases[] = {
      {"missing_fundamental_sector.npz", ErrorCode::NotAMasterPattern},
      {"missing_fundamental_kij.npz", ErrorCode::NotAMasterPattern},
      {"missing_pg_operators.npz", ErrorCode::NotAMasterPattern},
      {"missing_fs_normals.npz", ErrorCode::NotAMasterPattern},
      {"sector_3d_bad.npz", ErrorCode::NotAMasterPattern},
      {"kij_short.npz", ErrorCode::NotAMasterPattern},
      {"ops_short.npz", ErrorCode::NotAMasterPattern},
      {"meta_unicode.npz", ErrorCode::UnsupportedNpy},
      {"huge_halfw.npz", ErrorCode::OutOfMemory},
      {"zero_halfw.npz", ErrorCode::NotAMasterPattern},  // 1 x 1 sheets
      {"sparse_halfw.npz", ErrorCode::NotAMasterPattern},
      {"far_sample.npz", ErrorCode::NotAMasterPattern},
      {"many_operators.npz", ErrorCode::NotAMasterPattern},
  };
  for (const Case& c : cases) {
    Result<MasterPattern> r = load(c.file);
    EXPECT_EQ(r.error(), c.error) << c.file << ": " << error_name(r.error());
  }
}

TEST(NpzMasterLaue, ClassFromOperatorSets) {
  // Build each rotation group's matrices from the quaternion tables, with
  // their improper partners, and classify them.
  auto matrices = [](uint32_t group, bool with_inversion) {
    // Rotations come in table order, each followed by its negative when with_inversion is set.
    // Group 11 thus gives 24 or 48 matrices.
    std::vector<Matrix3> out;
    for (const Quat& q : symmetry_operators(group)) {
      const double w = q.w, x = q.x, y = q.y, z = q.z;
      // Row-major matrix of a unit quaternion. For 90 degrees about z, w and z are both sqrt(1/2),
      // and the first row becomes 0, -1, 0.
      Matrix3 m = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),
                   2 * (x * y + w * z),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                   2 * (x * z - w * y),     2 * (y * z + w * x), 1 - 2 * (x * x + y * y)};
      out.push_back(m);
      if (with_inversion) {
        // Negating m in place is fine here because push_back has already stored a copy of the
        // rotation.
        for (double& e : m) e = -e;
        out.push_back(m);
      }
    }
    return out;
  };
  // Laue classes share the numbers of the rotation groups, so g is the expected answer with and
  // without the improper partners.
  for (uint32_t g = 1; g <= 11; ++g) {
    EXPECT_EQ(laue_class_of_operators(matrices(g, false)), g) << g;
    EXPECT_EQ(laue_class_of_operators(matrices(g, true)), g) << g;
  }
  // An empty set gives the same class as the identity alone.
  EXPECT_EQ(laue_class_of_operators({}), 1);
}

}  // namespace
}  // namespace pm
