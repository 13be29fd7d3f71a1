// Small 3-vector operations of the IPF colouring, in 64-bit floats.
#pragma once

#include <cmath>

#include "phase/lambert.h"
#include "phase/master_pattern.h"

namespace pm::vec {

inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline Vec3 add(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 scale(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 neg(const Vec3& a) { return {-a.x, -a.y, -a.z}; }

// a / |a| when |a|^2 > 0, else a unchanged.
inline Vec3 normalized(const Vec3& a) {
  const double n2 = dot(a, a);
  return n2 > 0 ? scale(a, 1 / std::sqrt(n2)) : a;
}

// The component of v across the unit vector c: v - c (c . v).
inline Vec3 tangent(const Vec3& v, const Vec3& c) { return sub(v, scale(c, dot(c, v))); }

inline Vec3 apply(const Matrix3& m, const Vec3& v) {
  return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
          m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

// Number-preferring clamp: a NaN becomes hi.
inline double clamp_num(double v, double lo, double hi) { return std::fmax(std::fmin(v, hi), lo); }

// The angle of a in the frame (e1, e2), in [0, 2 pi).
inline double frame_angle(const Vec3& a, const Vec3& e1, const Vec3& e2) {
  double t = std::atan2(dot(e2, a), dot(e1, a));
  if (t < 0) t += 6.283185307179586;
  return t;
}

}  // namespace pm::vec
