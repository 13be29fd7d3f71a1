// Quaternions (w, x, y, z) in 64-bit floats, Hamilton product.
#pragma once

#include <cmath>

namespace pm {

struct Quat {
  double w = 1, x = 0, y = 0, z = 0;
};

inline Quat operator*(const Quat& a, const Quat& b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
          a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

inline Quat conj(const Quat& q) { return {q.w, -q.x, -q.y, -q.z}; }

inline double norm2(const Quat& q) { return q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z; }

// Unit quaternion with w >= 0 (a w of -0 counts as not negative); a zero
// quaternion stays zero.
inline Quat normalized_positive(const Quat& q) {
  const double n2 = norm2(q);
  if (n2 == 0) return q;
  const double s = (q.w < 0 ? -1.0 : 1.0) / std::sqrt(n2);
  return {q.w * s, q.x * s, q.y * s, q.z * s};
}

// Row-major rotation matrix of a unit quaternion, acting on column vectors.
inline void quat_to_matrix(const Quat& q, double m[9]) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  m[0] = 1 - 2 * (y * y + z * z);
  m[1] = 2 * (x * y - w * z);
  m[2] = 2 * (x * z + w * y);
  m[3] = 2 * (x * y + w * z);
  m[4] = 1 - 2 * (x * x + z * z);
  m[5] = 2 * (y * z - w * x);
  m[6] = 2 * (x * z - w * y);
  m[7] = 2 * (y * z + w * x);
  m[8] = 1 - 2 * (x * x + y * y);
}

}  // namespace pm
