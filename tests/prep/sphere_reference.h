// CPU references in doubles for the master-sphere and projection kernels:
// the equal-area square map both ways, sheet lookups and the sheet pixels'
// directions.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace pm_test {

using Vec3 = std::array<double, 3>;

inline Vec3 normalized(Vec3 v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 add(const Vec3& a, const Vec3& b, double k = 1) { return {a[0] + k * b[0], a[1] + k * b[1], a[2] + k * b[2]}; }

// Square coordinates in [-1, 1]^2 of a unit vector's own hemisphere.
inline std::array<double, 2> sphere_to_square(const Vec3& v) {
  const double ax = std::fabs(v[0]), ay = std::fabs(v[1]);
  const double r = std::sqrt(std::max(M_PI / 2 * (ax * ax + ay * ay) / (1 + std::fabs(v[2])), 0.0));
  double u = r, w = r;
  if (ax >= ay) {
    w = (4 * r / M_PI) * std::atan2(ay, std::max(ax, 1e-30));
  } else {
    u = (4 * r / M_PI) * std::atan2(ax, std::max(ay, 1e-30));
  }
  const double sc = 1 / std::sqrt(M_PI / 2);
  return {v[0] < 0 ? -u * sc : u * sc, v[1] < 0 ? -w * sc : w * sc};
}

inline Vec3 square_to_sphere(double px, double py, bool south) {
  const double a = std::sqrt(M_PI / 2);
  const double xa = std::fabs(px) * a, ya = std::fabs(py) * a;
  const double xn = std::max(xa, ya), yn = std::min(xa, ya);
  Vec3 d = {0, 0, 1};
  if (xn > 0) {
    const double r = (2 * xn / M_PI) * std::sqrt(std::max(M_PI - xn * xn, 0.0));
    const double angle = M_PI * yn / (4 * xn);
    double hx = r * std::cos(angle), hy = r * std::sin(angle);
    if (xa < ya) std::swap(hx, hy);
    d = normalized({px < 0 ? -hx : hx, py < 0 ? -hy : hy, 1 - 2 * xn * xn / M_PI});
  }
  if (south) d[2] = -d[2];
  return d;
}

inline Vec3 pixel_dir(uint32_t t, uint32_t side) {
  const uint32_t plane = side * side, i = t % plane;
  const double s = 2.0 / (side - 1);
  return square_to_sphere((i % side) * s - 1, (i / side) * s - 1, t >= plane);
}

// Bilinear lookup of 2 side^2 sheets in direction v.
inline double sheet_at(const std::vector<float>& m, uint32_t side, const Vec3& v) {
  const auto s = sphere_to_square(v);
  const double last = side - 1;
  const double fj = std::clamp((s[0] + 1) * 0.5 * last, 0.0, last);
  const double fi = std::clamp((s[1] + 1) * 0.5 * last, 0.0, last);
  const uint32_t c0 = std::min(static_cast<uint32_t>(fj), side - 2);
  const uint32_t r0 = std::min(static_cast<uint32_t>(fi), side - 2);
  size_t b = static_cast<size_t>(r0) * side + c0 + (v[2] < 0 ? static_cast<size_t>(side) * side : 0);
  const double fx = fj - c0, fy = fi - r0;
  const double top = m[b] + (m[b + 1] - m[b]) * fx;
  const double bottom = m[b + side] + (m[b + side + 1] - m[b + side]) * fx;
  return top + (bottom - top) * fy;
}

// Sheets of 2 side^2 values of f at every pixel's direction.
template <class F>
std::vector<float> sheets_of(uint32_t side, F f) {
  std::vector<float> m(2 * static_cast<size_t>(side) * side);
  for (uint32_t t = 0; t < m.size(); ++t) m[t] = static_cast<float>(f(pixel_dir(t, side)));
  return m;
}

// The tangent pair of a direction used by the blur and gradient kernels.
inline void tangents(const Vec3& d, Vec3& e1, Vec3& e2) {
  const Vec3 reference = std::fabs(d[0]) > 0.8 ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
  e1 = normalized(cross(d, reference));
  e2 = cross(d, e1);
}

}  // namespace pm_test
