// The small dense linear algebra of the pose fit's block elimination.
#pragma once

#include <array>

namespace pm {

using Mat7 = std::array<double, 49>;  // row-major
using Mat3 = std::array<double, 9>;   // row-major
using Vec3d = std::array<double, 3>;

// Tᵀ·A·T, formed as X = A·T, then Tᵀ·X.
Mat7 multiply_7x7(const Mat7& a, const Mat7& t);

struct Solve3 {
  Vec3d x{0, 0, 0};
  bool ok = false;
};

// M·x = b by Gaussian elimination with partial pivoting; a pivot below
// 1e-300 in magnitude fails with x = 0.
Solve3 solve_3x3(const Mat3& m, const Vec3d& b);

struct Solve7 {
  std::array<double, 7> x{};
  bool ok = false;
};

// M·x = b by Gaussian elimination with partial pivoting (the first row of
// largest magnitude from the diagonal down); a pivot below 1e-300 in
// magnitude, or not a number, fails with x = 0.
Solve7 solve_7x7(const Mat7& m, const std::array<double, 7>& b);

}  // namespace pm
