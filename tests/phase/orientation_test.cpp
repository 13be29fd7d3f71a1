#include "phase/orientation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/random.h"
#include "phase/symmetry.h"

namespace pm {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kDeg = kPi / 180;

std::vector<Quat> so3_sample(size_t n) {
  RandomGenerator g = RandomGenerator::seeded(99);
  std::vector<Quat> out;
  out.reserve(n);
  while (out.size() < n) {
    Quat q{g.normal(), g.normal(), g.normal(), g.normal()};
    const double n2 = norm2(q);
    if (n2 < 1e-6) continue;
    const double k = 1 / std::sqrt(n2);
    out.push_back({q.w * k, q.x * k, q.y * k, q.z * k});
  }
  return out;
}

Quat axis_angle(double ax, double ay, double az, double degrees) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  const double half = degrees * kDeg / 2;
  const double s = std::sin(half) / n;
  return {std::cos(half), ax * s, ay * s, az * s};
}

bool same_rotation(const Quat& a, const Quat& b, double tol) {
  const double dot = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
  return std::fabs(std::fabs(dot) - 1.0) < tol;
}

// Largest disorientation of each rotation group, degrees.
constexpr double kMaxAngle[] = {180, 180, 120, 180, 98.42, 180, 104.48, 180, 93.84, 90, 62.80};

TEST(Orientation, InvariantsOverDenseSampleInEveryRotationGroup) {
  const std::vector<Quat> sample = so3_sample(6000);
  for (uint32_t g = 1; g <= 11; ++g) {
    SCOPED_TRACE("rotation group " + std::to_string(g));
    const auto ops = symmetry_operators(g);
    double largest = 0;
    for (size_t i = 0; i < sample.size(); ++i) {
      const Quat& q = sample[i];
      const Quat r = reduce_to_fundamental_zone(q, g);
      ASSERT_NEAR(norm2(r), 1.0, 1e-12);
      ASSERT_GE(r.w, 0.0);
      // Inside the fundamental zone: no operator brings w higher.
      for (const Quat& o : ops) ASSERT_LE(std::fabs((o * r).w), r.w + 1e-9);
      // Equivalent to the input.
      bool equivalent = false;
      for (const Quat& o : ops) equivalent = equivalent || same_rotation(o * q, r, 1e-12);
      ASSERT_TRUE(equivalent);
      ASSERT_NEAR(disorientation_angle(q, r, g), 0.0, 1e-6);
      // Reducing again changes nothing.
      const Quat again = reduce_to_fundamental_zone(r, g);
      ASSERT_TRUE(same_rotation(again, r, 1e-14));

      const Quat& other = sample[(i * 7 + 1) % sample.size()];
      const double a = disorientation_angle(q, other, g);
      ASSERT_NEAR(a, disorientation_angle(other, q, g), 1e-9);
      ASSERT_GE(a, 0.0);
      ASSERT_LE(a, kMaxAngle[g - 1] * kDeg + 1e-6);
      // Invariant under symmetric equivalents of either side.
      const Quat& o = ops[i % ops.size()];
      ASSERT_NEAR(disorientation_angle(o * q, other, g), a, 1e-9);
      ASSERT_NEAR(disorientation_angle(q, o * q, g), 0.0, 1e-6);
      largest = std::max(largest, a);
    }
    // The sample comes close to the group's largest disorientation.
    EXPECT_GT(largest, (kMaxAngle[g - 1] - 8) * kDeg);
  }
}

TEST(Orientation, HandComputedReductions) {
  const double s = 0.7071067811865476;
  // 90 degrees about z in "432": the -90 degree four-fold gives w = 1.
  Quat r = reduce_to_fundamental_zone({s, 0, 0, s}, 11);
  EXPECT_NEAR(r.w, 1.0, 1e-15);
  EXPECT_NEAR(r.z, 0.0, 1e-15);
  // 60 degrees about z in "622" reduces to the identity.
  r = reduce_to_fundamental_zone(axis_angle(0, 0, 1, 60), 9);
  EXPECT_NEAR(r.w, 1.0, 1e-15);
  // 100 degrees about z in "4" becomes 10 degrees.
  r = reduce_to_fundamental_zone(axis_angle(0, 0, 1, 100), 4);
  EXPECT_NEAR(2 * std::acos(r.w) / kDeg, 10.0, 1e-9);
  EXPECT_GT(r.z, 0.0);
  // Group 1 only normalises with a positive w; zero stays zero.
  r = reduce_to_fundamental_zone({-2, 0, 0, 0}, 1);
  EXPECT_EQ(r.w, 1.0);
  r = reduce_to_fundamental_zone({0, 0, 0, 0}, 11);
  EXPECT_EQ(norm2(r), 0.0);
}

TEST(Orientation, ReductionTieKeepsTheEarlierCandidate) {
  // In "2", (a, 0, 0, b) and its partner (b, 0, 0, -a) compete on w.
  const double a = 0.6;
  Quat near_tie{a, 0, 0, a + 4e-13};  // partner's w exceeds by < 1e-12
  Quat r = reduce_to_fundamental_zone(near_tie, 2);
  EXPECT_GT(r.z, 0.0) << "the input stays";
  Quat clear_win{a, 0, 0, a + 4e-11};
  r = reduce_to_fundamental_zone(clear_win, 2);
  EXPECT_LT(r.z, 0.0) << "the two-fold partner wins";
}

TEST(Orientation, HandComputedDisorientations) {
  struct Case {
    Quat q1, q2;
    uint32_t group;
    double degrees;
  };
  const Quat id{1, 0, 0, 0};
  const Case cases[] = {
      {id, {0, 0, 0, 1}, 1, 180},                    // half turn, no symmetry
      {id, {0, 0, 0, 1}, 3, 0},                      // the two-fold of "222"
      {id, {0, 0, 0, 1}, 6, 60},                     // "3": 180 - 120
      {id, axis_angle(0, 0, 1, 45), 11, 45},         // cubic, midway between four-folds
      {id, axis_angle(1, 1, 1, 60), 11, 60},         // the cubic twin (sigma 3)
      {id, axis_angle(1, 1, 1, 60), 10, 60},         // also 60 in "23"
      {id, axis_angle(1, 1, 1, 120), 10, 0},         // a three-fold of "23"
      {id, axis_angle(0, 0, 1, 30), 9, 30},          // hexagonal, midway between six-folds
      {id, axis_angle(0, 0, 1, 90), 8, 30},          // "6": 90 - 60
      {id, axis_angle(1, 0, 0, 90), 9, 90},          // two-fold about a does not shorten it
      {axis_angle(0, 0, 1, 20), axis_angle(0, 0, 1, -20), 4, 40},
      {{2, 0, 0, 0}, {0.5, 0, 0, 0}, 11, 0},         // scale does not matter
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 11, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(disorientation_angle(c.q1, c.q2, c.group) / kDeg, c.degrees, 1e-6)
        << "group " << c.group << " expected " << c.degrees;
  }
}

TEST(Orientation, EulerAnglesOfSpecialRotations) {
  Euler e = quaternion_to_euler({1, 0, 0, 0});
  EXPECT_EQ(e.phi1, 0.0);
  EXPECT_TRUE(std::signbit(e.phi1)) << "negative zero is left as it is";
  EXPECT_EQ(e.Phi, 0.0);
  EXPECT_EQ(e.phi2, 0.0);

  e = quaternion_to_euler({0, 1, 0, 0});
  EXPECT_EQ(e.phi1, 0.0);
  EXPECT_EQ(e.Phi, kPi);
  EXPECT_EQ(e.phi2, 0.0);

  e = quaternion_to_euler({0, 0, 0, 1});
  EXPECT_NEAR(e.phi1, kPi, 1e-15);
  EXPECT_EQ(e.Phi, 0.0);

  // 90 degrees about z: phi1 = -pi/2, reported as 3pi/2.
  e = quaternion_to_euler({0.7071067811865476, 0, 0, 0.7071067811865476});
  EXPECT_NEAR(e.phi1, 1.5 * kPi, 1e-15);

  // A negative w is flipped first.
  e = quaternion_to_euler({-1, 0, 0, 0});
  EXPECT_EQ(e.Phi, 0.0);
}

TEST(Orientation, EulerAnglesRoundTripBungeQuaternions) {
  // Bunge angles to a quaternion (passive convention), then back.
  RandomGenerator g = RandomGenerator::seeded(5);
  for (int i = 0; i < 2000; ++i) {
    const double phi1 = 2 * kPi * g.uniform();
    const double Phi = 0.01 + (kPi - 0.02) * g.uniform();
    const double phi2 = 2 * kPi * g.uniform();
    const double sigma = (phi1 + phi2) / 2, delta = (phi1 - phi2) / 2;
    Quat q{std::cos(Phi / 2) * std::cos(sigma), -std::sin(Phi / 2) * std::cos(delta),
           -std::sin(Phi / 2) * std::sin(delta), -std::cos(Phi / 2) * std::sin(sigma)};
    const Euler e = quaternion_to_euler(q);
    ASSERT_NEAR(e.Phi, Phi, 1e-9);
    auto wrapped = [](double a, double b) {
      double d = std::fmod(std::fabs(a - b), 2 * kPi);
      return std::min(d, 2 * kPi - d);
    };
    ASSERT_LT(wrapped(e.phi1, phi1), 1e-9) << i;
    ASSERT_LT(wrapped(e.phi2, phi2), 1e-9) << i;
    ASSERT_GE(e.phi1, 0.0);
    ASSERT_LT(e.phi1, 2 * kPi);
    ASSERT_GE(e.phi2, 0.0);
    ASSERT_LT(e.phi2, 2 * kPi);
  }
}

}  // namespace
}  // namespace pm
