// The 3 × 3 solver and the 7 × 7 congruence of the pose fit's elimination.
#include <gtest/gtest.h>

#include <cmath>

#include "calibrate/pose_algebra.h"
#include "engine/random.h"

namespace pm {
namespace {

struct SolveCase {
  const char* name;
  Mat3 m;
  Vec3d b;
  bool ok;
  Vec3d x;
};

TEST(Solve3x3, PivotsAndFailures) {
  const SolveCase cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {2, -3, 5}, true, {2, -3, 5}},
      {"zero_first_column", {0, 1, 2, 0, 3, 4, 0, 5, 6}, {1, 1, 1}, false, {0, 0, 0}},
      {"swap_first_rows", {0, 1, 0, 1, 0, 0, 0, 0, 1}, {7, 8, 9}, true, {8, 7, 9}},
      {"singular_last_pivot", {1, 2, 3, 2, 4, 7, 3, 6, 10}, {1, 1, 1}, false, {0, 0, 0}},
      {"nan_entry", {NAN, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 1, 1}, false, {0, 0, 0}},
  };
  for (const SolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Solve3 s = solve_3x3(c.m, c.b);
    EXPECT_EQ(s.ok, c.ok);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.x[i], c.x[i], 1e-12);
  }
}

// Random well-conditioned systems against a residual check in doubles.
TEST(Solve3x3, RandomSystemsHaveSmallResiduals) {
  RandomGenerator rng = RandomGenerator::seeded(20261219);
  for (int t = 0; t < 200; ++t) {
    Mat3 m;
    Vec3d b;
    for (double& v : m) v = 2 * rng.uniform() - 1;
    for (int i = 0; i < 3; ++i) m[i * 4] += 3;  // diagonally dominant
    for (double& v : b) v = 2 * rng.uniform() - 1;
    const Solve3 s = solve_3x3(m, b);
    ASSERT_TRUE(s.ok);
    for (int i = 0; i < 3; ++i) {
      const double r = m[i * 3] * s.x[0] + m[i * 3 + 1] * s.x[1] + m[i * 3 + 2] * s.x[2] - b[i];
      EXPECT_NEAR(r, 0, 1e-13);
    }
  }
}

TEST(Multiply7x7, CongruenceMatchesAReference) {
  RandomGenerator rng = RandomGenerator::seeded(7);
  Mat7 a, t, id{};
  for (double& v : a) v = rng.uniform() - 0.5;
  for (double& v : t) v = rng.uniform() - 0.5;
  for (int i = 0; i < 7; ++i) id[i * 8] = 1;
  const Mat7 same = multiply_7x7(a, id);
  for (int i = 0; i < 49; ++i) EXPECT_EQ(same[i], a[i]);
  const Mat7 got = multiply_7x7(a, t);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 7; ++j) {
      long double ref = 0;
      for (int k = 0; k < 7; ++k)
        for (int l = 0; l < 7; ++l) ref += (long double)t[k * 7 + i] * a[k * 7 + l] * t[l * 7 + j];
      EXPECT_NEAR(got[i * 7 + j], static_cast<double>(ref), 1e-14);
    }
  }
}

}  // namespace
}  // namespace pm
