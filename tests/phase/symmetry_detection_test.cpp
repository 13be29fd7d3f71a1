/*
 * Builds master patterns from analytic functions of known symmetry and checks which operators
 * detect_master_symmetry keeps. master_from() samples a function on both sheets and sets the Laue
 * class, whose rotations and their inversions are the candidates; the operators that hold end up
 * in the pattern itself. The Lambert tests cover the mapping between square and sphere, the
 * interpolation in master_value, and standardize, on which the synthetic masters depend.
 */
#include "phase/symmetry_detection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "phase/lambert.h"
#include "phase/quaternion.h"
#include "phase/symmetry.h"

namespace pm {
namespace {

// The side must be at least 2, since pixel positions are divided by side - 1. The operator list is
// left empty for detect_master_symmetry to fill.
MasterPattern master_from(const std::function<double(const Vec3&)>& f, uint32_t side,
                          uint8_t laue) {
  MasterPattern m;
  m.side = side;
  m.laue_class = laue;
  m.sheets.resize(2 * size_t{side} * side);
  for (int sheet = 0; sheet < 2; ++sheet) {
    for (uint32_t i = 0; i < side; ++i) {
      for (uint32_t j = 0; j < side; ++j) {
        const Vec3 d = lambert_inverse(2.0 * j / (side - 1) - 1, 2.0 * i / (side - 1) - 1, sheet == 0);
        m.sheets[sheet * side * side + i * side + j] = static_cast<float>(f(d));
      }
    }
  }
  // Scales both sheets together, so a difference between the hemispheres survives.
  standardize(m.sheets.data(), m.sheets.size());
  return m;
}

// With s = 1 this is the rotation, with s = -1 the rotation followed by inversion.
Matrix3 matrix_of(const Quat& q, double s) {
  double r[9];
  quat_to_matrix(q, r);
  Matrix3 m;
  for (int e = 0; e < 9; ++e) m[e] = s * r[e];
  return m;
}

// Unchanged by any swap or sign change of the axes, hence by every rotation of 432 and by its
// inverted partner.
double cubic(const Vec3& d) {
  return std::pow(d.x, 4) + std::pow(d.y, 4) + std::pow(d.z, 4) + 3 * std::pow(d.x * d.y * d.z, 2);
}

// Invariant under the rotations of 432, odd under inversion.
double chiral_cubic(const Vec3& d) {
  // A quarter turn about z flips the sign of both x*y*z and (x2 - y2) and leaves the product of
  // the other two factors as it is, so the value stays. Inversion flips only x*y*z, so the value
  // changes sign.
  const double x2 = d.x * d.x, y2 = d.y * d.y, z2 = d.z * d.z;
  return d.x * d.y * d.z * (x2 - y2) * (y2 - z2) * (z2 - x2);
}

TEST(SymmetryDetection, CentrosymmetricCubicMasterKeepsAll48InTableOrder) {
  MasterPattern m = master_from(cubic, 201, 11);
  ASSERT_EQ(detect_master_symmetry(m), ErrorCode::None);
  const auto table = symmetry_operators(11);
  ASSERT_EQ(m.operators.size(), 48u);
  // Each rotation is followed directly by its inversion: table entry 3 is found at 6 and 7. The
  // elements are compared exactly, not within a tolerance.
  for (size_t k = 0; k < table.size(); ++k) {
    const Matrix3 plus = matrix_of(table[k], 1), minus = matrix_of(table[k], -1);
    for (int e = 0; e < 9; ++e) {
      ASSERT_EQ(m.operators[2 * k][e], plus[e]) << k;
      ASSERT_EQ(m.operators[2 * k + 1][e], minus[e]) << k;
    }
  }
  // The same master gives the same operators again (fixed sample directions).
  MasterPattern again = master_from(cubic, 201, 11);
  ASSERT_EQ(detect_master_symmetry(again), ErrorCode::None);
  EXPECT_EQ(again.operators, m.operators);
}

TEST(SymmetryDetection, ChiralMasterKeepsOnlyTheRotations) {
  MasterPattern m = master_from(chiral_cubic, 201, 11);
  ASSERT_EQ(detect_master_symmetry(m), ErrorCode::None);
  const auto table = symmetry_operators(11);
  ASSERT_EQ(m.operators.size(), 24u);
  // Rejected inversions leave no gaps, so operator k is table entry k here and not at 2 * k.
  for (size_t k = 0; k < table.size(); ++k) EXPECT_EQ(m.operators[k], matrix_of(table[k], 1));
}

TEST(SymmetryDetection, LowerSymmetryAndConstantMasters) {
  // A master with only a four-fold about z and a mirror z -> -z, tried as
  // 4/mmm: the four rotations about z and their inversions pass, the in-plane
  // two-folds do not.
  auto tetragonal = [](const Vec3& d) {
    // The last term decides the result. A quarter turn about z keeps it, but the two-fold about x
    // turns y into -y and reverses its sign. Without it the in-plane two-folds would pass as well.
    return d.x * d.x * d.y * d.y + 0.3 * d.z * d.z + 0.2 * d.x * d.y * (d.x * d.x - d.y * d.y);
  };
  MasterPattern m = master_from(tetragonal, 201, 5);
  ASSERT_EQ(detect_master_symmetry(m), ErrorCode::None);
  EXPECT_EQ(m.operators.size(), 8u);
  const auto table = symmetry_operators(5);
  // The second condition keeps the index in range if the size check above has failed.
  for (size_t k = 0; k < 4 && k * 2 + 1 < m.operators.size(); ++k) {
    EXPECT_EQ(m.operators[2 * k], matrix_of(table[k], 1));
  }

  // Standardising a constant gives zeros, and with nothing to correlate not even the identity is
  // kept.
  MasterPattern flat = master_from([](const Vec3&) { return 3.0; }, 21, 11);
  ASSERT_EQ(detect_master_symmetry(flat), ErrorCode::None);
  EXPECT_TRUE(flat.operators.empty());
}

TEST(Lambert, InverseAndForwardAreConsistentAndMasterValueInterpolates) {
  for (uint32_t i = 0; i <= 20; ++i) {
    for (uint32_t j = 0; j <= 20; ++j) {
      const double u = j / 10.0 - 1, v = i / 10.0 - 1;
      for (bool north : {true, false}) {
        const Vec3 d = lambert_inverse(u, v, north);
        ASSERT_NEAR(d.x * d.x + d.y * d.y + d.z * d.z, 1.0, 1e-12);
        // At the pole the direction has no azimuth to recover, so the centre of the square is left
        // out of the round trip.
        if (std::fabs(d.z) >= 0.99999999999999) continue;
        double fu, fv;
        lambert_forward(d, &fu, &fv);
        ASSERT_NEAR(fu, u, 1e-9) << u << " " << v;
        ASSERT_NEAR(fv, v, 1e-9) << u << " " << v;
        // On the equator z is zero up to rounding, so its sign does not tell the sheet.
        if (std::fabs(d.z) > 1e-12) ASSERT_EQ(d.z < 0, !north);
      }
    }
  }
  // Equal areas: uniform directions fall evenly over the square.
  int quadrant_counts[4] = {0, 0, 0, 0};
  // Equal steps in z cut the hemisphere into bands of equal area, and a fixed turn in phi spreads
  // the points around them.
  for (int k = 0; k < 4000; ++k) {
    const double z = (k + 0.5) / 4000.0;
    const double phi = k * 2.399963229728653;
    const double r = std::sqrt(1 - z * z);
    double u, v;
    lambert_forward({r * std::cos(phi), r * std::sin(phi), z}, &u, &v);
    // Adds 1 for an outer u and 2 for an outer v: (0.7, 0.2) counts in class 1. Each class covers
    // a quarter of the square, so 4000 points should give about 1000.
    quadrant_counts[(std::fabs(u) > 0.5) + 2 * (std::fabs(v) > 0.5)]++;
  }
  for (int c : quadrant_counts) EXPECT_NEAR(c, 1000, 60);

  // master_value: a 3 x 3 sheet pair, centre pixel of the north sheet = 1.
  std::vector<float> sheets(18, 0.0f);
  // Index 4 is row 1, column 1 of the first sheet; the southern sheet starts at 9.
  sheets[4] = 1.0f;
  sheets[9 + 4] = -1.0f;
  EXPECT_EQ(master_value(sheets.data(), 3, {0, 0, 1}), 1.0);
  EXPECT_EQ(master_value(sheets.data(), 3, {0, 0, -1}), -1.0);
  sheets[5] = 5.0f;       // north, row 1, column 2: the direction +x
  sheets[9 + 5] = -5.0f;  // south
  EXPECT_NEAR(master_value(sheets.data(), 3, {1, 0, 0}), 5.0, 1e-9);
  EXPECT_NEAR(master_value(sheets.data(), 3, {1, 0, -0.0}), 5.0, 1e-9) << "negative zero reads north";
  // The smallest negative z switches to the southern sheet, where the same pixel holds -5.
  EXPECT_NEAR(master_value(sheets.data(), 3, {1, 0, -1e-9}), -5.0, 1e-6);
  // Half-way between the centre and +x on the north sheet.
  EXPECT_NEAR(master_value(sheets.data(), 3, lambert_inverse(0.5, 0, true)), 3.0, 1e-9);
}

TEST(Lambert, StandardizeTable) {
  std::vector<float> v = {1, 2, 3, 4};
  standardize(v.data(), v.size());
  // The mean is 2.5 and the mean squared deviation 1.25, so 1 becomes -1.5 / 1.1180 = -1.3416. The
  // divisor is n, not n - 1.
  EXPECT_NEAR(v[0], -1.3416407865, 1e-6);
  EXPECT_NEAR(v[3], 1.3416407865, 1e-6);
  // No spread must give zeros and not a division by zero.
  std::vector<float> flat = {5, 5, 5};
  standardize(flat.data(), flat.size());
  EXPECT_EQ(flat, (std::vector<float>{0, 0, 0}));
  // An empty range with a null pointer must be accepted.
  standardize(nullptr, 0);
}

}  // namespace
}  // namespace pm
