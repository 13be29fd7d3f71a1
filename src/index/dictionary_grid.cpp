/*
 * Builds a shuffled list of orientations that covers one symmetry zone of the rotation space
 * evenly. Each point of a regular cube grid is mapped into a ball, then to a unit quaternion, and
 * kept if no symmetry operator brings it closer to the identity. The kept quaternions are finally
 * shuffled with a fixed generator state, so the same group and grid size give the same order each
 * time.
 */
#include "index/dictionary_grid.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <span>

#include "engine/random.h"
#include "phase/symmetry.h"

namespace pm {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The point of the ball of the pyramid coordinates (X, Y, Z), Z the largest.
void pyramid_to_ball(double X, double Y, double Z, double& l1, double& l2, double& l3) {
  const double sigma = std::pow(kPi, 1.0 / 6.0) / std::pow(6.0, 1.0 / 6.0);
  X *= sigma;
  Y *= sigma;
  Z *= sigma;
  // On the axis the quotients below would be 0 / 0. Z itself is not zero, because the caller
  // handles the cube's centre.
  if (X == 0 && Y == 0) {
    l1 = 0;
    l2 = 0;
    l3 = std::sqrt(6.0 / kPi) * Z;
    return;
  }
  const double kappa =
      std::pow(2.0, 0.25) * std::cbrt(3.0 * kPi / 4.0) / (std::pow(kPi, 5.0 / 6.0) * 0.5 / std::pow(6.0, 1.0 / 6.0));
  const double root2 = std::sqrt(2.0);
  double t1, t2;
  // Dividing by the larger coordinate keeps the angle within ±π/12, so the root below stays well
  // above zero.
  if (std::fabs(Y) <= std::fabs(X)) {
    const double a = kPi / 12.0 * Y / X;
    const double cs = std::cos(a), sn = std::sin(a);
    const double q = kappa * X / std::sqrt(root2 - cs);
    t1 = (root2 * cs - 1) * q;
    t2 = root2 * sn * q;
  } else {
    const double a = kPi / 12.0 * X / Y;
    const double cs = std::cos(a), sn = std::sin(a);
    const double q = kappa * Y / std::sqrt(root2 - cs);
    t1 = root2 * sn * q;
    t2 = (root2 * cs - 1) * q;
  }
  const double r2 = t1 * t1 + t2 * t2;
  // The result lies at distance √(6/π)·|Z| from the centre, so each cube shell maps to a sphere.
  // The max absorbs rounding below zero.
  const double f = std::sqrt(std::max(1 - kPi * r2 / (24 * Z * Z), 0.0));
  l1 = t1 * f;
  l2 = t2 * f;
  l3 = std::sqrt(6.0 / kPi) * Z - std::sqrt(kPi) * r2 / (std::sqrt(24.0) * Z);
}

}  // namespace

Quat cubochoric_to_quaternion(double cx, double cy, double cz) {
  double h[3] = {0, 0, 0};
  if (cx != 0 || cy != 0 || cz != 0) {
    const double ax = std::fabs(cx), ay = std::fabs(cy), az = std::fabs(cz);
    double l1, l2, l3;
    // The coordinates are rotated cyclically until the largest comes last, and the result is
    // rotated back. Ties go to x, then y.
    if (ax >= ay && ax >= az) {
      pyramid_to_ball(cy, cz, cx, l1, l2, l3);
      h[0] = l3, h[1] = l1, h[2] = l2;
    } else if (ay >= az) {
      pyramid_to_ball(cz, cx, cy, l1, l2, l3);
      h[0] = l2, h[1] = l3, h[2] = l1;
    } else {
      pyramid_to_ball(cx, cy, cz, l1, l2, l3);
      h[0] = l1, h[1] = l2, h[2] = l3;
    }
  }
  const double l = std::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
  // Near the centre the rotation is the identity; returning here also avoids dividing by l below.
  if (l < 1e-12) return Quat{1, 0, 0, 0};
  // Homochoric inverse: 3/4 (omega - sin omega) = l^3, by Newton's method.
  const double target = l * l * l;
  // For small angles the left side is about omega³ / 8, so 2l is a close first guess.
  double omega = std::min(2 * l, kPi);
  for (int step = 0; step < 50; ++step) {
    const double derivative = 0.75 * (1 - std::cos(omega));
    // The derivative vanishes at omega = 0. The negated test also stops on NaN.
    if (!(derivative >= 1e-300)) break;
    const double delta = (0.75 * (omega - std::sin(omega)) - target) / derivative;
    omega = std::clamp(omega - delta, 0.0, kPi);
    if (std::fabs(delta) < 1e-15) break;
  }
  const double s = std::sin(omega / 2) / l;
  return normalized_positive(Quat{std::cos(omega / 2), s * h[0], s * h[1], s * h[2]});
}

bool in_fundamental_zone(const Quat& q, uint32_t rotation_group) {
  const std::span<const Quat> ops = symmetry_operators(rotation_group);
  // Starts at 1 to skip the identity. Only the scalar part of each product is needed, and its
  // absolute value, since q and -q are the same rotation.
  for (size_t i = 1; i < ops.size(); ++i) {
    const Quat& o = ops[i];
    const double w = o.w * q.w - o.x * q.x - o.y * q.y - o.z * q.z;
    if (std::fabs(w) > q.w + 1e-9) return false;
  }
  return true;
}

Result<std::vector<float>> build_dictionary_grid(uint32_t rotation_group, uint32_t n) {
  std::vector<float> out;
  const int32_t N = static_cast<int32_t>(n);
  const double step = N > 0 ? kCubochoricSemiEdge / N : 0.0;
  try {
    // 2N + 1 points per axis: N = 1 tries 27 points before the zone test.
    for (int32_t x = -N; x <= N; ++x) {
      for (int32_t y = -N; y <= N; ++y) {
        for (int32_t z = -N; z <= N; ++z) {
          const Quat q = cubochoric_to_quaternion(x * step, y * step, z * step);
          if (!in_fundamental_zone(q, rotation_group)) continue;
          out.insert(out.end(), {static_cast<float>(q.w), static_cast<float>(q.x), static_cast<float>(q.y),
                                 static_cast<float>(q.z)});
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  RandomGenerator rng =
      RandomGenerator::from_state(0x4ab18755d07436d5, 0xefa538458894546d, 0xdfd52044fa34c573, 0x15457e81c85e5cf0);
  uint64_t k = out.size() / 4;
  // Fisher-Yates from the end, swapping whole quaternions of four floats. An empty list or a
  // single entry skips the loop.
  while (k > 1) {
    const uint64_t j = rng.below(k);
    --k;
    for (int c = 0; c < 4; ++c) std::swap(out[4 * k + c], out[4 * j + c]);
  }
  return out;
}

}  // namespace pm
