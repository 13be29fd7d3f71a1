/*
 * Builds the colour key of a phase and draws it as an image. build_ipf_key fixes the class and
 * wedge, then for the two perfect schemes fills the sector and its operators, the frame around the
 * sector's centre and last the hue tables, which depend on the sector, frame and bounds.
 * ipf_key_image checks its arguments, builds a key and has draw_ipf_key map pixels back to
 * directions, test them against the key's region and colour them with ipf_color, so the image
 * shows what that function gives across the region.
 */
#include "results/ipf_key.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/engine.h"
#include "phase/symmetry.h"
#include "results/ipf_color.h"
#include "results/vec3_ops.h"
#include "scan/checked_size.h"

namespace pm {

using namespace vec;

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kThirdTurn = 2.0943951023931957;  // 2 pi / 3, the hue weights' spacing

// Rotation group numbers of the operator tables.
enum Group : uint32_t { G1 = 1, G2, G222, G4, G422, G3, G32, G6, G622, G23, G432 };

std::span<const Quat> ops(uint32_t group) { return symmetry_operators(group); }

// Unknown classes fall back to 1, which keeps the table lookups in range.
uint32_t valid_class(uint32_t c) { return c >= 1 && c <= 11 ? c : 1; }

}  // namespace

AzimuthRange sector_azimuth_range(uint32_t class_number, IpfColors scheme) {
  struct Row {
    double lo, hi;
    bool lower;
  };
  // Wedges of classes 1..9; classes 10 and 11 are the cubic regions.
  static constexpr Row kLaue[9] = {{0, kTwoPi, false},     {0, kPi, false},
                                   {0, kHalfPi, false},    {0, kHalfPi, false},
                                   {0, kPi / 4, false},    {0, 2.0943951023931953, false},
                                   {-kPi / 6, kPi / 6, false}, {0, kPi / 3, false},
                                   {0, kPi / 6, false}};
  // The lower flag is set for classes 1, 2, 4, 6 and 8: their rotation groups have no two-fold
  // axis in the plane to bring a downward direction up, so the sector takes in both hemispheres.
  static constexpr Row kRotation[9] = {{0, kTwoPi, true},      {0, kPi, true},
                                       {0, kPi, false},        {0, kHalfPi, true},
                                       {0, kHalfPi, false},    {kPi / 6, 2.6179938779914944, true},
                                       {0, 2.0943951023931953, false}, {0, kPi / 3, true},
                                       {0, kPi / 3, false}};
  const uint32_t c = valid_class(class_number);
  AzimuthRange r;
  if (c >= 10) {
    // Cubic regions are told apart by kind alone, so lo, hi and lower keep their defaults.
    r.kind = scheme == IpfColors::Perfect          ? (c == 10 ? SectorKind::CubicPair : SectorKind::CubicTriangle)
             : scheme == IpfColors::PerfectRotation ? (c == 10 ? SectorKind::CubicWedge : SectorKind::CubicPair)
                                                    : SectorKind::CubicTriangle;
    return r;
  }
  const Row& row = (scheme == IpfColors::PerfectRotation ? kRotation : kLaue)[c - 1];
  r.lo = row.lo;
  r.hi = row.hi;
  r.lower = row.lower;
  return r;
}

// The vertices may come in either rotational order and need not be unit vectors. With the normals
// turned inwards, a direction is inside exactly when its dot products with all three are
// non-negative.
IpfSector triangle_sector(Vec3 p0, Vec3 p1, Vec3 p2) {
  p0 = normalized(p0);
  p1 = normalized(p1);
  p2 = normalized(p2);
  const Vec3 p[3] = {p0, p1, p2};
  IpfSector s;
  for (int i = 0; i < 3; ++i) {
    Vec3 n = normalized(cross(p[i], p[(i + 1) % 3]));
    if (dot(n, p[(i + 2) % 3]) < 0) n = neg(n);  // point towards the opposite vertex
    s.normals[i] = n;
    s.vertices[i] = p[i];
  }
  s.edge_count = 3;
  s.vertex_count = 3;
  s.centre = normalized(add(add(p0, p1), p2));
  s.reference = p0;
  return s;
}

// Finds how far the arc from the centre along the unit tangent t runs before it meets an edge, or
// pi when it meets none. With the centre at +z, t = +x and an edge normal (-1, 0, 1) / sqrt(2),
// the meeting point is (1, 0, 1) / sqrt(2), 45 degrees away.
double sector_edge_distance(const IpfSector& sector, const Vec3& t) {
  const Vec3& c = sector.centre;
  const Vec3 w = cross(c, t);  // normal of the great circle through c along t
  double best = kPi;
  for (uint32_t e = 0; e < sector.edge_count; ++e) {
    // Where the edge's great circle meets the one through c along t.
    Vec3 p = cross(sector.normals[e], w);
    const double len = std::sqrt(dot(p, p));
    // The two great circles coincide, so there is no single meeting point.
    if (len < 1e-12) continue;
    p = scale(p, 1 / len);
    // Great circles meet in two opposite points; the one ahead along t is wanted.
    if (dot(p, t) < 0) p = neg(p);
    best = std::fmin(best, std::acos(clamp_num(dot(p, c), -1, 1)));
  }
  return best;
}

namespace {

// q and -q describe the same rotation, so the closer of the two comparisons decides.
bool same_rotation(const Quat& a, const Quat& b) {
  const double minus = std::fabs(a.w - b.w) + std::fabs(a.x - b.x) + std::fabs(a.y - b.y) +
                       std::fabs(a.z - b.z);
  const double plus = std::fabs(a.w + b.w) + std::fabs(a.x + b.x) + std::fabs(a.y + b.y) +
                      std::fabs(a.z + b.z);
  return std::fmin(minus, plus) < 1e-9;
}

// A sign of -1 follows the rotation with an inversion.
Matrix3 matrix_of(const Quat& q, double sign) {
  Matrix3 m;
  quat_to_matrix(q, m.data());
  for (double& v : m) v *= sign;
  return m;
}

void add_matrix(IpfKey& key, const Matrix3& m, uint8_t flag) {
  if (key.operator_count >= kMaxSectorOperators) return;
  key.operators[key.operator_count] = m;
  key.half[key.operator_count] = flag;
  ++key.operator_count;
}

// A lune of both hemispheres between the great circles of two edges through
// the poles.
IpfSector lune(const Vec3& n0, const Vec3& n1, const Vec3& centre) {
  IpfSector s;
  s.normals[0] = n0;
  s.normals[1] = n1;
  s.edge_count = 2;
  s.centre = centre;
  s.reference = {0, 0, 1};
  return s;
}

// Chooses the sector and the operators or sort that bring a direction into it. The flag passed
// with an operator becomes its half: 1 colours from a white centre, 0 from a black one. Where a
// larger group's operators are added with the smaller group skipped, the sector belongs to the
// larger group, and the flag tells apart directions that only the larger group would treat as
// equal.
void build_perfect(IpfKey& key, bool rotation) {
  const Vec3 pole{0, 0, 1}, x_axis{1, 0, 0};
  const std::span<const Quat> none;
  switch (key.class_number) {
    case 1: {
      IpfSector s;
      s.normals[0] = pole;
      s.edge_count = 1;
      key.sector = s;
      const Matrix3 identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
      add_matrix(key, identity, 1);
      // The rotation scheme mirrors downward directions up into the other half; the Laue scheme
      // inverts them and keeps the half, so opposite directions share a colour.
      if (rotation) {
        add_matrix(key, Matrix3{1, 0, 0, 0, 1, 0, 0, 0, -1}, 0);
      } else {
        add_matrix(key, Matrix3{-1, 0, 0, 0, -1, 0, 0, 0, -1}, 1);
      }
      break;
    }
    case 2:
    case 4:
    case 8: {
      const double deg = key.class_number == 2 ? 90 : key.class_number == 4 ? 45 : 30;
      const uint32_t g = key.class_number == 2 ? G2 : key.class_number == 4 ? G4 : G6;
      const uint32_t gg = key.class_number == 2 ? G222 : key.class_number == 4 ? G422 : G622;
      const double v = deg * kPi / 180;
      if (rotation) {
        // The normals bound azimuths from 0 to v, with no edge at the equator. A two-fold about an
        // in-plane axis followed by inversion is a mirror plane through the pole, so z keeps its
        // sign.
        key.sector = lune({0, 1, 0}, {std::sin(v), -std::cos(v), 0},
                          {std::cos(v / 2), std::sin(v / 2), 0});
        add_sector_operators(key, ops(g), none, 1, 1);
        add_sector_operators(key, ops(gg), ops(g), 0, -1);
      } else {
        key.sector = triangle_sector(pole, x_axis, {std::cos(v), std::sin(v), 0});
        add_sector_operators(key, ops(g), none, 1, 1);
        add_sector_operators(key, ops(g), none, 1, -1);
        add_sector_operators(key, ops(gg), ops(g), 0, 1);
        add_sector_operators(key, ops(gg), ops(g), 0, -1);
      }
      break;
    }
    case 3:
    case 5:
    case 9: {
      const Vec3 v2 = key.class_number == 3   ? Vec3{6.123233995736766e-17, 1, 0}
                      : key.class_number == 5 ? Vec3{0.7071067811865476, 0.7071067811865475, 0}
                                              : Vec3{0.8660254037844387, 0.49999999999999994, 0};
      const uint32_t g = key.class_number == 3 ? G222 : key.class_number == 5 ? G422 : G622;
      key.sector = triangle_sector(pole, x_axis, v2);
      add_sector_operators(key, ops(g), none, 1, 1);
      // An inverted direction is equivalent under the Laue scheme but moves to the other half
      // under the rotation scheme.
      add_sector_operators(key, ops(g), none, rotation ? 0 : 1, -1);
      break;
    }
    case 6: {
      if (rotation) {
        // These normals bound azimuths from 30 to 90 degrees.
        key.sector = lune({-0.49999999999999994, 0.8660254037844387, 0}, {1, -6.123233995736766e-17, 0},
                          {0.5000000000000001, 0.8660254037844386, 0});
        add_sector_operators(key, ops(G3), none, 1, 1);
        add_sector_operators(key, ops(G32), ops(G3), 0, -1);
      } else {
        key.sector = triangle_sector(pole, x_axis, {0.5000000000000001, 0.8660254037844386, 0});
        add_sector_operators(key, ops(G3), none, 1, 1);
        add_sector_operators(key, ops(G3), none, 1, -1);
        // The two-folds about the in-plane axes at 90, 150 and 30 degrees.
        const std::span<const Quat> t622 = ops(G622);
        const Quat twofolds[3] = {t622[11], t622[10], t622[9]};
        add_sector_operators(key, twofolds, none, 0, 1);
        add_sector_operators(key, twofolds, none, 0, -1);
      }
      break;
    }
    case 7: {
      if (rotation) {
        key.sector = triangle_sector(pole, x_axis, {0.5000000000000001, 0.8660254037844386, 0});
        add_sector_operators(key, ops(G32), none, 1, 1);
        add_sector_operators(key, ops(G622), ops(G32), 0, -1);
      } else {
        key.sector = triangle_sector(pole, x_axis, {0.8660254037844387, 0.49999999999999994, 0});
        add_sector_operators(key, ops(G32), none, 1, 1);
        add_sector_operators(key, ops(G32), none, 1, -1);
        add_sector_operators(key, ops(G622), ops(G32), 0, 1);
        add_sector_operators(key, ops(G622), ops(G32), 0, -1);
      }
      break;
    }
    case 10:
      if (rotation) {
        key.sector = triangle_sector(pole, {1, 1, 1}, {1, -1, 1});
        add_sector_operators(key, ops(G23), none, 1, 1);
        add_sector_operators(key, ops(G432), ops(G23), 0, -1);
      } else {
        key.sector = triangle_sector(pole, {1, 0, 1}, {1, 1, 1});
        // A sort mode replaces stored operators: sorting the absolute values reaches this triangle
        // directly, and mode 2 takes the half from the permutation's parity.
        key.cubic_sort = 2;
      }
      break;
    default:  // 11
      key.sector = triangle_sector(pole, {1, 0, 1}, {1, 1, 1});
      // Mode 3 also counts negative signs in the parity, whereas mode 1 always takes the white
      // half.
      key.cubic_sort = rotation ? 3 : 1;
      break;
  }
}

// wraps x into [-pi, pi)
double wrap_angle(double x) {
  double r = std::fmod(x + kPi, kTwoPi);
  // fmod keeps the sign of its first argument, so a negative remainder is lifted by a turn. x = 4
  // needs no lift and gives 0.858 - pi = -2.283.
  if (r < 0) r += kTwoPi;
  return r - kPi;
}

double hue_weight_term(double x) {
  const double w = wrap_angle(x);
  return std::exp(-(4.0 / 7.0) * w * w);
}

// Tabulates hue against azimuth for each subsector as a running integral of weight times edge
// distance, so hue moves faster where the sector is wide. The integral is normalised to run from k
// / n to (k + 1) / n, which makes neighbouring tables meet: with three subsectors the second
// covers hues 1/3 to 2/3.
void build_hue_tables(IpfKey& key) {
  const uint64_t n = key.subsector_count;
  for (uint64_t k = 0; k < n; ++k) {
    const double b0 = key.bounds[k], b1 = key.bounds[k + 1];
    std::array<double, kHueTableSize> cum{};
    for (size_t i = 1; i < kHueTableSize; ++i) {
      const double a = (static_cast<double>(i) - 0.5) / 256;
      const double beta = b0 + (b1 - b0) * a;
      // Three subsectors each get a third of the hue circle, whatever their angular width;
      // otherwise the azimuth itself is the hue angle.
      const double hue_angle = n == 3 ? (static_cast<double>(k) + a) * kThirdTurn : beta;
      const double weight = 0.5 + hue_weight_term(hue_angle) + hue_weight_term(hue_angle - kThirdTurn) +
                            hue_weight_term(hue_angle + kThirdTurn);
      const Vec3 t = add(scale(key.e1, std::cos(beta)), scale(key.e2, std::sin(beta)));
      cum[i] = cum[i - 1] + weight * sector_edge_distance(key.sector, t);
    }
    for (size_t j = 0; j < kHueTableSize; ++j) {
      key.hues[k][j] = static_cast<float>((cum[j] / cum[kHueTableSize - 1] + static_cast<double>(k)) /
                                          static_cast<double>(n));
    }
  }
}

}  // namespace

void add_sector_operators(IpfKey& key, std::span<const Quat> quats, std::span<const Quat> skip,
                          uint8_t flag, double sign) {
  for (const Quat& q : quats) {
    const Quat nq = normalized_positive(q);
    bool skipped = false;
    for (const Quat& s : skip) {
      if (same_rotation(nq, normalized_positive(s))) {
        skipped = true;
        break;
      }
    }
    if (!skipped) add_matrix(key, matrix_of(q, sign), flag);
  }
}

void build_ipf_key(IpfKey& key, IpfColors scheme, double lightness, double gray,
                   uint8_t laue_class, uint8_t rotation_group) {
  key = IpfKey{};
  const bool rotation = scheme == IpfColors::PerfectRotation;
  key.class_number = static_cast<uint8_t>(valid_class(rotation ? rotation_group : laue_class));
  key.scheme = static_cast<uint8_t>(scheme);
  key.lightness = lightness;
  key.gray = gray;
  const AzimuthRange range = sector_azimuth_range(key.class_number, scheme);
  key.lo = range.lo;
  key.hi = range.hi;
  key.sector_kind = range.kind;
  key.flags = range.lower ? kKeyCoversLower : 0;
  // The other schemes work from the class and wedge alone and need no sector.
  if (scheme != IpfColors::Perfect && !rotation) return;

  build_perfect(key, rotation);

  const Vec3& c = key.sector.centre;
  // e1 points from the centre towards the reference and e2 is a quarter turn on; sector_color
  // measures its azimuth in this same frame, so the bounds and tables apply to it.
  key.e1 = normalized(tangent(key.sector.reference, c));
  key.e2 = cross(c, key.e1);

  if (key.sector.vertex_count == 3) {
    double a1 = frame_angle(key.sector.vertices[1], key.e1, key.e2);
    double a2 = frame_angle(key.sector.vertices[2], key.e1, key.e2);
    // Flipping e2 reverses the sense of the angles so that the bounds ascend, as the subsector
    // search requires; the angles must be measured again afterwards.
    if (a1 > a2) {
      key.e2 = neg(key.e2);
      a1 = frame_angle(key.sector.vertices[1], key.e1, key.e2);
      a2 = frame_angle(key.sector.vertices[2], key.e1, key.e2);
    }
    key.bounds = {0, a1, a2, kTwoPi};
    key.subsector_count = 3;
  }
  build_hue_tables(key);
}

void build_ipf_key(IpfKey& key, const Engine& engine, uint32_t phase) {
  const Phase& p = engine.phases[phase];
  const Settings& s = engine.settings;
  build_ipf_key(key, s.ipf_colors, s.ipf_lightness, s.ipf_gray, p.laue_class, p.rotation_group);
}

// The origin maps to the pole and the unit circle to the equator; (0.41421, 0) gives (0.7071, 0,
// 0.7071).
Vec3 inverse_stereographic(double x, double y, bool lower) {
  const double r2 = x * x + y * y;
  Vec3 d{2 * x / (1 + r2), 2 * y / (1 + r2), (1 - r2) / (1 + r2)};
  if (lower) d.z = -d.z;
  return d;
}

namespace {

struct Box {
  double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
};

Box key_box(const IpfKey& key) {
  switch (key.sector_kind) {
    // The limits are projected corners: 0.41421 belongs to (1, 0, 1) and 0.36603 to (1, 1, 1).
    case SectorKind::CubicTriangle: return {0, 0, 0.41421356237309503, 0.36602540378443865};
    case SectorKind::CubicPair: return {0, 0, 0.41421356237309503, 0.41421356237309503};
    case SectorKind::CubicWedge: return {0, -0.36602540378443865, 1, 0.36602540378443865};
    case SectorKind::AzimuthWedge: break;
  }
  Box b;  // holds the origin
  auto hold = [&b](double x, double y) {
    b.xmin = std::fmin(b.xmin, x);
    b.ymin = std::fmin(b.ymin, y);
    b.xmax = std::fmax(b.xmax, x);
    b.ymax = std::fmax(b.ymax, y);
  };
  hold(std::cos(key.lo), std::sin(key.lo));
  hold(std::cos(key.hi), std::sin(key.hi));
  // Where the arc passes a multiple of 90 degrees it can reach further than its ends: a wedge from
  // 0 to 120 degrees ends at y = 0.866, but passing 90 degrees lifts ymax to 1.
  for (double m = std::ceil(key.lo / kHalfPi - 1e-9); m * kHalfPi <= key.hi + 1e-9; m += 1) {
    hold(std::round(std::cos(m * kHalfPi)), std::round(std::sin(m * kHalfPi)));
  }
  return b;
}

bool in_region(const IpfKey& key, const Vec3& d) {
  constexpr double tol = 1e-9;
  switch (key.sector_kind) {
    case SectorKind::CubicTriangle: return d.y >= -tol && d.x >= d.y - tol && d.z >= d.x - tol;
    case SectorKind::CubicPair: return d.x >= -tol && d.y >= -tol && d.z >= d.x - tol && d.z >= d.y - tol;
    case SectorKind::CubicWedge: return d.x >= std::fabs(d.y) - tol && d.z >= std::fabs(d.y) - tol;
    case SectorKind::AzimuthWedge: break;
  }
  if (!(d.z >= -tol) && !(key.flags & kKeyCoversLower)) return false;
  if (d.x * d.x + d.y * d.y < 1e-18) return true;  // the pole
  double phi = std::atan2(d.y, d.x);
  while (phi < key.lo - tol) phi += kTwoPi;
  return phi <= key.hi + tol;
}

}  // namespace

IpfKeyBoxValues draw_ipf_key(const IpfKey& key, uint32_t size, bool lower, uint8_t* out) {
  Box b = key_box(key);
  // A lower image of a region confined to the upper hemisphere is left transparent, with a box of
  // zeros.
  const bool drawn = !lower || (key.sector_kind == SectorKind::AzimuthWedge && (key.flags & kKeyCoversLower));
  if (!drawn) b = Box{};

  IpfKeyBoxValues v;
  v.xmin = static_cast<float>(b.xmin);
  v.ymin = static_cast<float>(b.ymin);
  v.xmax = static_cast<float>(b.xmax);
  v.ymax = static_cast<float>(b.ymax);
  if (key.sector_kind == SectorKind::AzimuthWedge) {
    v.lo_deg = static_cast<float>(key.lo * 57.29577951308232);
    v.hi_deg = static_cast<float>(key.hi * 57.29577951308232);
  } else {
    v.lo_deg = v.hi_deg = std::numeric_limits<float>::quiet_NaN();
  }

  const uint64_t n = uint64_t{size} * size;
  std::memset(out, 0, n * 4);
  const double u = std::fmax(b.xmax - b.xmin, b.ymax - b.ymin);
  if (!(u > 0)) return v;
  // size - 1 steps lie between the outer pixels, so size must be at least 2, which ipf_key_image
  // checks. With 101 pixels over a width of 1, s is 100.
  const double s = static_cast<double>(size - 1) / u;
  for (uint64_t i = 0; i < size; ++i) {
    const double y = b.ymin + static_cast<double>(size - 1 - i) / s;
    for (uint64_t j = 0; j < size; ++j) {
      const double x = b.xmin + static_cast<double>(j) / s;
      if (x * x + y * y > 1) continue;
      const Vec3 d = inverse_stereographic(x, y, lower);
      if (!in_region(key, d)) continue;
      const Rgb c = ipf_color(key, d);
      uint8_t* px = out + 4 * (i * size + j);
      px[0] = channel_byte(c[0]);
      px[1] = channel_byte(c[1]);
      px[2] = channel_byte(c[2]);
      px[3] = 255;
    }
  }
  return v;
}

ErrorCode ipf_key_image(const Engine& engine, uint32_t phase, uint32_t size, bool lower,
                        uint8_t* out, uint64_t out_bytes, IpfKeyBoxValues* box) {
  // Checked before build_ipf_key, which indexes the phase without a test.
  if (phase >= engine.phases.size()) return ErrorCode::NoSuchPhase;
  IpfKey key;
  build_ipf_key(key, engine, phase);
  // size x size x 4 can wrap for large sizes; an overflow is a length no
  // buffer can match.
  const std::optional<uint64_t> bytes = checked_mul(uint64_t{size} * size, 4);
  if (size < 2 || !bytes || out_bytes != *bytes) return ErrorCode::BadLength;
  if (out == nullptr || box == nullptr) return ErrorCode::BadLength;
  *box = draw_ipf_key(key, size, lower, out);
  return ErrorCode::None;
}

}  // namespace pm
