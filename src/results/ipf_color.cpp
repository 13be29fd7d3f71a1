/*
 * Turns a unit crystal direction into a colour by one of three routes that ipf_color picks from
 * the key's scheme. The classic route folds the direction by symmetry and weighs three corners.
 * The hue route uses closed formulas or a hue triangle and falls back to the classic one for the
 * remaining classes. The last route reduces the direction with the key's own operators or a sort
 * and reads its hue tables, so the key must have been filled by build_ipf_key first.
 */
#include "results/ipf_color.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "phase/symmetry.h"
#include "results/vec3_ops.h"

namespace pm {

using namespace vec;

namespace {

constexpr double kHalfPi = 1.5707963267948966;

// Each channel sqrt(value / max), white when every channel is 0.
Rgb final_channels(double a, double b, double c) {
  // Dividing by the largest value puts one channel at 1: (0.25, 0.5, 0) becomes (0.707, 1, 0).
  const double m = std::max(a, std::max(b, c));
  if (m <= 0) return {1, 1, 1};
  return {static_cast<float>(std::sqrt(a / m)), static_cast<float>(std::sqrt(b / m)),
          static_cast<float>(std::sqrt(c / m))};
}

Rgb to_rgb(const std::array<double, 3>& c) {
  return {static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])};
}

// The sector and operators of the hue triangles of classes 3, 5, 9 and 11.
struct HueTriangle {
  IpfSector sector;
  uint32_t group;
};

const HueTriangle* hue_triangle(uint32_t laue_class) {
  static const HueTriangle kTriangles[4] = {
      {triangle_sector({0, 0, 1}, {1, 0, 0}, {0, 1, 0}), 3},
      {triangle_sector({0, 0, 1}, {1, 0, 0}, {0.7071067811865476, 0.7071067811865476, 0}), 5},
      {triangle_sector({0, 0, 1}, {1, 0, 0}, {0.8660254037844386, 0.5, 0}), 9},
      {triangle_sector({0, 0, 1}, {0.7071067811865476, 0, 0.7071067811865476},
                       {0.5773502691896257, 0.5773502691896257, 0.5773502691896257}),
       11},
  };
  switch (laue_class) {
    case 3: return &kTriangles[0];
    case 5: return &kTriangles[1];
    case 9: return &kTriangles[2];
    case 11: return &kTriangles[3];
    default: return nullptr;
  }
}

// Negative when v lies outside the sector, since the edge normals point inwards; a sector without
// edges gives infinity.
double smallest_edge_dot(const IpfSector& s, const Vec3& v) {
  double d = INFINITY;
  for (uint32_t e = 0; e < s.edge_count; ++e) d = std::fmin(d, dot(s.normals[e], v));
  return d;
}

Rgb hue_triangle_color(const HueTriangle& tri, Vec3 v) {
  const IpfSector& s = tri.sector;
  for (const Quat& q : symmetry_operators(tri.group)) {
    const Vec3 r = rotate_by(q, v);
    // The small tolerance admits directions on a sector edge that rounding puts just outside.
    // Testing the negated direction as well adds the inversion to the rotations.
    if (smallest_edge_dot(s, r) > -1e-9) {
      v = r;
      break;
    }
    if (smallest_edge_dot(s, neg(r)) > -1e-9) {
      v = neg(r);
      break;
    }
  }
  const Vec3& c = s.centre;
  const double X = std::acos(clamp_num(dot(v, c), -1, 1));
  // The centre has no direction towards an edge, so it is answered as white before the tangent is
  // normalised.
  if (X < 1e-9) return {1, 1, 1};
  const Vec3 p = normalized(tangent(v, c));
  const double frac = clamp_num(X / sector_edge_distance(s, p), 0, 1);
  const Vec3 e1 = normalized(tangent({0, 0, 1}, c));
  const Vec3 e2 = cross(c, e1);
  double alpha = frame_angle(p, e1, e2);
  double a1 = frame_angle(s.vertices[1], e1, e2);
  double a2 = frame_angle(s.vertices[2], e1, e2);
  // The corners may run the other way round; mirroring all three angles restores ascending order,
  // which the interpolation below needs.
  if (a1 > a2) {
    a1 = kTwoPi - a1;
    alpha = kTwoPi - alpha;
    a2 = kTwoPi - a2;
  }
  double g;
  // g runs through 0, 1, 2 and 3 from corner to corner, so the corners are red, green and blue. An
  // alpha halfway between a1 and a2 gives g = 1.5 and hue 0.5, cyan.
  if (a1 >= alpha) {
    g = alpha / a1;
  } else if (alpha <= a2) {
    g = 1 + (alpha - a1) / (a2 - a1);
  } else {
    g = 2 + (alpha - a2) / (kTwoPi - a2);
  }
  return to_rgb(hsl_to_rgb(g / 3, 1 - frac / 2));
}

Rgb hue_color(const IpfKey& key, const Vec3& d) {
  const uint32_t c = key.class_number;
  if (c == 2 || c == 4 || c == 8) {
    // The hue circle repeats fold times about the axis: class 4 at azimuth 45 degrees gives h = 4
    // / 8 = 0.5. Lightness falls from 1 at the poles to 0.5 at the equator.
    const double fold = c == 2 ? 2 : c == 4 ? 4 : 6;
    const double theta = std::acos(std::fmin(std::fabs(d.z), 1));
    const double h = fold * std::atan2(d.y, d.x) / kTwoPi;
    const double l = 1 - std::fmin(theta / kHalfPi, 1) / 2;
    return to_rgb(hsl_to_rgb(h - std::floor(h), l));
  }
  if (const HueTriangle* tri = hue_triangle(c)) return hue_triangle_color(*tri, d);
  return classic_ipf_color(d, c);
}

// Brings d into the key's sector; returns the reduced direction and sets
// `half` to the half flag of the operator (or sort) that did it.
Vec3 reduce_into_sector(const IpfKey& key, const Vec3& d, bool& half) {
  if (key.cubic_sort != 0) {
    const double ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
    // A fixed three-comparison network; the exclusive or of its results is
    // 1 exactly when the permutation to (mid, min, max) is even.
    const bool r1 = ax > ay;
    const double hi1 = r1 ? ax : ay, lo1 = r1 ? ay : ax;
    const bool r2 = hi1 > az;
    const double top = r2 ? hi1 : az, rest = r2 ? az : hi1;
    const bool r3 = lo1 > rest;
    const double mid = r3 ? lo1 : rest, low = r3 ? rest : lo1;
    const bool even = r1 ^ r2 ^ r3;
    if (key.cubic_sort == 1) {
      half = true;
    } else if (key.cubic_sort == 2) {
      half = even;
    } else {
      const int negatives = (d.x < 0) + (d.y < 0) + (d.z < 0);
      // A negative component costs one reflection, so an odd number of them swaps the halves.
      half = even ^ (negatives & 1);
    }
    // For d = (0.2, -0.9, 0.4) this gives (0.4, 0.2, 0.9), with even true.
    return {mid, low, top};
  }
  if (key.operator_count == 0) {
    half = true;
    return d;
  }
  Vec3 best = apply(key.operators[0], d);
  uint64_t best_op = 0;
  if (key.sector.edge_count > 0) {
    double best_d = smallest_edge_dot(key.sector, best);
    // Stops at the first operator that lands inside; if rounding keeps every one outside, the
    // nearest miss is kept.
    for (uint64_t i = 1; i < key.operator_count && !(best_d >= 0); ++i) {
      const Vec3 v = apply(key.operators[i], d);
      const double dd = smallest_edge_dot(key.sector, v);
      if (dd > best_d) {
        best_d = dd;
        best = v;
        best_op = i;
      }
    }
  }
  half = key.half[best_op] != 0;
  return best;
}

Rgb sector_color(const IpfKey& key, const Vec3& d) {
  bool half = true;
  const Vec3 v = reduce_into_sector(key, d, half);
  const Vec3& c = key.sector.centre;
  const double X = std::acos(clamp_num(dot(v, c), -1, 1));
  double I = 0, J = 0;
  if (X > 1e-9) {
    const Vec3 p = normalized(tangent(v, c));
    I = clamp_num(X / sector_edge_distance(key.sector, p), 0, 1) / 2;
    double beta = std::atan2(dot(p, key.e2), dot(p, key.e1));
    if (beta < 0) beta += kTwoPi;
    const uint64_t n = key.subsector_count;
    uint64_t k = n - 1;
    for (uint64_t j = 0; j + 1 < n; ++j) {
      if (beta < key.bounds[j + 1]) {
        k = j;
        break;
      }
    }
    const double b0 = key.bounds[k], b1 = key.bounds[k + 1];
    const double T = clamp_num((beta - b0) / (b1 - b0), 0, 1) * 256;
    // The cap at 255 keeps i + 1 at 256 or below when T is exactly 256; f is then 1 and entry 256
    // is taken whole.
    const double fl = std::fmin(std::floor(T), 255);
    const size_t i = static_cast<size_t>(fl);
    const double f = T - fl;
    const HueTable& table = key.hues[k];
    J = f * table[i + 1] + (1 - f) * table[i];
  }
  const double Y = half ? 1 - I : I;
  const double sn = std::sin(kPi * Y / 2);
  const double l = key.lightness * Y + (1 - key.lightness) * sn * sn;
  const std::array<double, 3> rgb = hsl_to_rgb(J, l);
  // With gray 0.5, white has M = 0.5 and becomes 0.75, while full colours at l = 0.5 are
  // unchanged.
  const double M = 1 - 2 * key.gray * std::fabs(l - 0.5);
  Rgb out;
  for (int i = 0; i < 3; ++i) out[i] = static_cast<float>((1 - M) / 2 + M * rgb[i]);
  return out;
}

}  // namespace

Vec3 rotate_by(const Quat& q, const Vec3& v) {
  const Vec3 u{q.x, q.y, q.z};
  const Vec3 t = scale(cross(u, v), 2);
  return add(add(v, scale(t, q.w)), cross(u, t));
}

std::array<double, 3> hsl_to_rgb(double h, double l) {
  const double h6 = (h - std::floor(h)) * 6;
  const double c = 1 - std::fabs(2 * l - 1);
  const double x = c * (1 - std::fabs(std::fmod(h6, 2) - 1));
  const double m = l - c / 2;
  if (h6 < 1) return {m + c, m + x, m};
  if (h6 < 2) return {m + x, m + c, m};
  if (h6 < 3) return {m, m + c, m + x};
  if (h6 < 4) return {m, m + x, m + c};
  if (h6 < 5) return {m + x, m, m + c};
  return {m + c, m, m + x};
}

Rgb classic_ipf_color(const Vec3& d, uint32_t laue_class) {
  if (laue_class == 10 || laue_class == 11) {
    // max >= mid >= min by three compare-and-swaps (defined for NaN too).
    double hi = std::fabs(d.x), mid = std::fabs(d.y), lo = std::fabs(d.z);
    if (hi < mid) std::swap(hi, mid);
    if (mid < lo) std::swap(mid, lo);
    if (hi < mid) std::swap(hi, mid);
    // Directions along an axis, a face diagonal and a body diagonal come out red, green and blue.
    return final_channels(hi - mid, mid - lo, lo * 1.7320508075688772);
  }
  const AzimuthRange range = sector_azimuth_range(laue_class, IpfColors::Classic);
  const double lo = range.lo, hi = range.hi;
  static constexpr uint32_t kGroupOfClass[10] = {1, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const uint32_t group = kGroupOfClass[laue_class >= 1 && laue_class <= 9 ? laue_class : 1];
  bool have = false;
  double best_phi = 0, best_z = 0;
  // Of the equivalent directions, turned to the upper hemisphere, the one with the smallest
  // azimuth at or above lo is kept.
  for (const Quat& q : symmetry_operators(group)) {
    Vec3 r = rotate_by(q, d);
    if (r.z < 0) r = neg(r);
    double phi = std::atan2(r.y, r.x);
    while (phi < lo - 1e-9) phi += kTwoPi;
    if (!have || phi < best_phi) {
      have = true;
      best_phi = phi;
      best_z = r.z;
    }
  }
  const double theta = std::acos(clamp_num(best_z, -1, 1));
  const double t = std::fmin(theta / kHalfPi, 1);
  const double f = clamp_num((best_phi - lo) / (hi - lo), 0, 1);
  // The pole is red, the equator green at lo and blue at hi.
  return final_channels(1 - t, t * (1 - f), t * f);
}

Rgb ipf_color(const IpfKey& key, const Vec3& d) {
  switch (key.scheme) {
    case 0: return classic_ipf_color(d, key.class_number);
    case 1: return hue_color(key, d);
    default: return sector_color(key, d);
  }
}

uint8_t channel_byte(float c) {
  const float v = std::fmax(std::fmin(c, 1.0f), 0.0f) * 255.0f;
  return static_cast<uint8_t>(std::round(v));
}

}  // namespace pm
