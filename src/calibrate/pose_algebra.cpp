/*
 * Provides the congruence transform and the two small linear solvers of the pose fit. Both solvers
 * work on copies: they pivot by rows, eliminate below the diagonal and substitute backwards, and
 * they set ok last. A failed solve returns a default result, so callers must test ok and not read
 * the zero x as a solution.
 */
#include "calibrate/pose_algebra.h"

#include <cmath>
#include <utility>

namespace pm {

Mat7 multiply_7x7(const Mat7& a, const Mat7& t) {
  Mat7 x{};
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 7; ++j) {
      double s = 0;
      for (int k = 0; k < 7; ++k) s += a[i * 7 + k] * t[k * 7 + j];
      x[i * 7 + j] = s;
    }
  }
  Mat7 out{};
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 7; ++j) {
      double s = 0;
      // The transpose is taken by swapping the indices of t, so no transposed copy is made.
      for (int k = 0; k < 7; ++k) s += t[k * 7 + i] * x[k * 7 + j];
      out[i * 7 + j] = s;
    }
  }
  return out;
}

namespace {

constexpr double kTinyPivot = 1e-300;

void swap_rows(Mat3& m, Vec3d& b, int r0, int r1) {
  if (r0 == r1) return;
  for (int c = 0; c < 3; ++c) std::swap(m[r0 * 3 + c], m[r1 * 3 + c]);
  std::swap(b[r0], b[r1]);
}

// Needs a pivot already checked against kTinyPivot, since it divides by it. The right-hand side
// takes the same row operation, which keeps the solution unchanged.
void eliminate(Mat3& m, Vec3d& b, int pivot, int row) {
  const double f = m[row * 3 + pivot] / m[pivot * 3 + pivot];
  if (f == 0) return;
  for (int c = 0; c < 3; ++c) m[row * 3 + c] -= f * m[pivot * 3 + c];
  b[row] -= f * b[pivot];
}

}  // namespace

Solve3 solve_3x3(const Mat3& in, const Vec3d& rhs) {
  Mat3 m = in;
  Vec3d b = rhs;
  int p = std::fabs(m[3]) > std::fabs(m[0]) ? 1 : 0;
  // Strict comparisons keep the earlier row on a tie.
  if (std::fabs(m[6]) > std::fabs(m[p * 3])) p = 2;
  // Written as !(x >= tiny) so that a NaN pivot fails too.
  if (!(std::fabs(m[p * 3]) >= kTinyPivot)) return {};
  swap_rows(m, b, 0, p);
  eliminate(m, b, 0, 1);
  eliminate(m, b, 0, 2);
  p = std::fabs(m[7]) > std::fabs(m[4]) ? 2 : 1;
  if (!(std::fabs(m[p * 3 + 1]) >= kTinyPivot)) return {};
  swap_rows(m, b, 1, p);
  eliminate(m, b, 1, 2);
  // The last pivot has no row left to swap with, so a tiny value here means the matrix is singular
  // to working precision.
  if (!(std::fabs(m[8]) >= kTinyPivot)) return {};
  Solve3 out;
  out.x[2] = b[2] / m[8];
  out.x[1] = (b[1] - m[5] * out.x[2]) / m[4];
  out.x[0] = (b[0] - m[1] * out.x[1] - m[2] * out.x[2]) / m[0];
  out.ok = true;
  return out;
}

Solve7 solve_7x7(const Mat7& in, const std::array<double, 7>& rhs) {
  Mat7 m = in;
  std::array<double, 7> b = rhs;
  for (int c = 0; c < 7; ++c) {
    int p = c;
    for (int r = c + 1; r < 7; ++r)
      if (std::fabs(m[r * 7 + c]) > std::fabs(m[p * 7 + c])) p = r;
    if (!(std::fabs(m[p * 7 + c]) >= kTinyPivot)) return {};
    if (p != c) {
      for (int k = 0; k < 7; ++k) std::swap(m[c * 7 + k], m[p * 7 + k]);
      std::swap(b[c], b[p]);
    }
    for (int r = c + 1; r < 7; ++r) {
      const double f = m[r * 7 + c] / m[c * 7 + c];
      if (f == 0) continue;
      // Columns left of c are already zero in both rows, so the update starts at c.
      for (int k = c; k < 7; ++k) m[r * 7 + k] -= f * m[c * 7 + k];
      b[r] -= f * b[c];
    }
  }
  Solve7 out;
  // Runs upwards because row r needs the unknowns after it; the last row has one unknown left.
  for (int r = 6; r >= 0; --r) {
    double v = b[r];
    for (int k = r + 1; k < 7; ++k) v -= m[r * 7 + k] * out.x[k];
    out.x[r] = v / m[r * 7 + r];
  }
  out.ok = true;
  return out;
}

}  // namespace pm
