// The 3 × 3 solver and the 7 × 7 congruence of the pose fit's elimination.
#include <gtest/gtest.h>

#include <cmath>

#include "calibrate/pose_algebra.h"
#include "engine/random.h"

namespace pm {
namespace {

// Checks the small linear solvers and the matrix product behind the pose fit. The solvers must
// return x with m·x = b, or report ok as false when the matrix is singular or holds a NaN.
// Matrices are flat and row-major, so entry (r, c) of an n × n matrix sits at r * n + c. Fixed
// systems pin down row swaps and failures, while random ones are judged by putting x back into the
// equations.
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
    // Failed rows are compared as well: their expected x is zero, so a solver that leaves
    // half-eliminated values beside a false ok does not pass.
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
    // Indices 0, 4 and 8 are the diagonal. With draws between 0 and 1 it ends up at 2 or more,
    // against at most 1 for each other entry.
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
  // Against the identity each sum keeps one term, an entry of a times 1, so the comparison can be
  // exact.
  const Mat7 same = multiply_7x7(a, id);
  for (int i = 0; i < 49; ++i) EXPECT_EQ(same[i], a[i]);
  const Mat7 got = multiply_7x7(a, t);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 7; ++j) {
      long double ref = 0;
      // Entry (i, j) of tᵀ·a·t: the left factor is read at k * 7 + i, which transposes it. As t is
      // not symmetric, a product with the transpose on the wrong side shows up.
      for (int k = 0; k < 7; ++k)
        for (int l = 0; l < 7; ++l) ref += (long double)t[k * 7 + i] * a[k * 7 + l] * t[l * 7 + j];
      EXPECT_NEAR(got[i * 7 + j], static_cast<double>(ref), 1e-14);
    }
  }
}

// Random well-conditioned 7 × 7 systems against a residual check, a
// permutation that needs every pivot swap, and singular or NaN systems.
TEST(Solve7x7, RandomSystemsPivotsAndFailures) {
  RandomGenerator rng = RandomGenerator::seeded(1219);
  for (int t = 0; t < 100; ++t) {
    Mat7 m;
    std::array<double, 7> b;
    for (double& v : m) v = 2 * rng.uniform() - 1;
    for (int i = 0; i < 7; ++i) m[i * 8] += 5;
    for (double& v : b) v = 2 * rng.uniform() - 1;
    const Solve7 s = solve_7x7(m, b);
    ASSERT_TRUE(s.ok);
    for (int i = 0; i < 7; ++i) {
      long double r = -b[i];
      for (int k = 0; k < 7; ++k) r += (long double)m[i * 7 + k] * s.x[k];
      EXPECT_NEAR(static_cast<double>(r), 0, 1e-13);
    }
  }
  // Row i holds a 1 in column 6 - i: x is b reversed.
  Mat7 p{};
  std::array<double, 7> b{1, 2, 3, 4, 5, 6, 7};
  // Row 0 sets p[6] and row 1 sets p[12]. The entries are only 0 and 1, so x comes out as exactly
  // 7, 6, ... 1.
  for (int i = 0; i < 7; ++i) p[i * 7 + 6 - i] = 1;
  const Solve7 s = solve_7x7(p, b);
  ASSERT_TRUE(s.ok);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s.x[i], b[6 - i]);

  Mat7 singular{};
  for (int i = 0; i < 6; ++i) singular[i * 8] = 1;  // last pivot 0
  EXPECT_FALSE(solve_7x7(singular, b).ok);
  Mat7 with_nan = p;
  // Row 0, column 3: unlike nan_entry above, this NaN lies outside the first column.
  with_nan[3] = NAN;
  const Solve7 n = solve_7x7(with_nan, b);
  EXPECT_FALSE(n.ok);
  for (double v : n.x) EXPECT_EQ(v, 0.0);
}

}  // namespace
}  // namespace pm
