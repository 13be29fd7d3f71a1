/*
 * Picks among symmetry-equivalent quaternions by their scalar part, since a larger |w| means a
 * smaller rotation, and converts quaternions to Euler angles.
 */
#include "phase/orientation.h"

#include <cmath>

#include "phase/symmetry.h"

namespace pm {

Quat reduce_to_fundamental_zone(const Quat& q, uint32_t rotation_group) {
  Quat best = normalized_positive(q);
  const auto ops = symmetry_operators(rotation_group);
  // Entry 0 is taken to be the identity, which q itself already covers.
  for (size_t i = 1; i < ops.size(); ++i) {
    const Quat candidate = normalized_positive(ops[i] * q);
    if (candidate.w > best.w + 1e-12) best = candidate;
  }
  return best;
}

double disorientation_angle(const Quat& q1, const Quat& q2, uint32_t rotation_group) {
  const Quat dq = q1 * conj(q2);
  Quat best = dq;
  // One loop is enough: w of a * dq * b equals w of (b * a) * dq, and b * a is again in the group.
  for (const Quat& o : symmetry_operators(rotation_group)) {
    const Quat p = o * dq;
    if (std::fabs(p.w) > std::fabs(best.w)) best = p;
  }
  // atan2 cancels a common length, so unnormalised inputs work.
  return 2.0 * std::atan2(std::sqrt(best.x * best.x + best.y * best.y + best.z * best.z),
                          std::fabs(best.w));
}

Euler quaternion_to_euler(const Quat& input) {
  const Quat q = normalized_positive(input);
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  const double g = w * w + z * z;
  const double h = x * x + y * y;
  const double chi = std::sqrt(g * h);
  Euler e;
  if (!(chi < 1e-14)) {
    e.phi1 = std::atan2((x * z - w * y) / chi, (-w * x - y * z) / chi);
    e.Phi = std::atan2(2 * chi, g - h);
    e.phi2 = std::atan2((w * y + x * z) / chi, (y * z - w * x) / chi);
  } else if (h <= g) {
    e.phi1 = std::atan2(-2 * w * z, w * w - z * z);
    e.Phi = 0;
    e.phi2 = 0;
  } else {
    e.phi1 = std::atan2(2 * x * y, x * x - y * y);
    e.Phi = 3.141592653589793;
    e.phi2 = 0;
  }
  constexpr double kTwoPi = 6.283185307179586;
  if (e.phi1 < 0) e.phi1 += kTwoPi;
  if (e.phi2 < 0) e.phi2 += kTwoPi;
  return e;
}

}  // namespace pm
