// The IPF colour key of one phase: everything the IPF colouring needs under
// the current colour settings (scheme, lightness, grey blend, the region the
// key image shows and, for the perfect schemes, a fundamental sector with the
// operators that bring any direction into it, a tangent frame at its centre,
// sub-sectors and tabulated hues), and the key image drawn from it.
//
// Directions are crystal-frame unit vectors in 64-bit floats. The key is a
// plain record without allocation.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/error.h"
#include "engine/settings.h"
#include "phase/lambert.h"
#include "phase/master_pattern.h"
#include "phase/quaternion.h"

namespace pm {

struct Engine;

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;

// The region of directions the key image shows.
enum class SectorKind : uint8_t {
  CubicTriangle = 0,    // y >= 0, x >= y, z >= x
  CubicPair = 1,        // x >= 0, y >= 0, z >= x, z >= y (two cubic triangles)
  CubicWedge = 2,       // x >= |y|, z >= |y|
  AzimuthWedge = 3,     // lo <= azimuth <= hi, upper hemisphere unless the lower bit is set
};

inline constexpr uint8_t kKeyCoversLower = 1;  // bit of IpfKey::flags

// A spherical region bounded by great circles: v is inside when n . v >= 0
// for every inward edge normal n.
struct IpfSector {
  std::array<Vec3, 3> normals{};
  uint32_t edge_count = 0;
  std::array<Vec3, 3> vertices{};
  uint32_t vertex_count = 0;
  Vec3 centre{0, 0, 1};
  Vec3 reference{1, 0, 0};  // the first vertex of a triangle
};

inline constexpr size_t kHueTableSize = 257;
using HueTable = std::array<float, kHueTableSize>;  // hues in turns
inline constexpr size_t kMaxSectorOperators = 48;

struct IpfKey {
  double lightness = 0;  // lambda
  double gray = 0;       // gamma
  double lo = 0, hi = 0;  // azimuth wedge, radians
  SectorKind sector_kind = SectorKind::AzimuthWedge;
  uint8_t flags = 0;
  IpfSector sector;
  std::array<Matrix3, kMaxSectorOperators> operators{};  // v' = M v, sign included
  std::array<uint8_t, kMaxSectorOperators> half{};       // half flag per operator
  uint64_t operator_count = 0;
  Vec3 e1{1, 0, 0}, e2{0, 1, 0};  // tangent axes at the sector centre
  std::array<double, 4> bounds{0, kTwoPi, 0, 0};  // sub-sector bounds, ascending
  uint64_t subsector_count = 1;                    // 1 or 3
  std::array<HueTable, 3> hues{};
  uint8_t class_number = 1;  // LaueClass, or RotationGroup for perfect_rotation
  uint8_t scheme = 0;        // IpfColors
  uint8_t cubic_sort = 0;    // 0 none, 1 m-3m, 2 m-3, 3 432
};

struct AzimuthRange {
  double lo = 0, hi = 0;
  SectorKind kind = SectorKind::AzimuthWedge;
  bool lower = false;  // the key image also covers the lower hemisphere
};

// The wedge and region of a class under a scheme. A class outside 1..11 is
// taken as class 1.
AzimuthRange sector_azimuth_range(uint32_t class_number, IpfColors scheme);

// The triangle with vertices p0, p1, p2 (normalised here), inward normals.
IpfSector triangle_sector(Vec3 p0, Vec3 p1, Vec3 p2);

// Angle from the sector centre to its boundary along the unit tangent t at
// the centre; pi for a sector without edges.
double sector_edge_distance(const IpfSector& sector, const Vec3& t);

// Appends sign x the matrix of each quaternion not in `skip` (compared up to
// the sign of the quaternion), with the half flag `flag`.
void add_sector_operators(IpfKey& key, std::span<const Quat> quats, std::span<const Quat> skip,
                          uint8_t flag, double sign);

// The key of a phase with these symmetry numbers under these colour settings.
void build_ipf_key(IpfKey& key, IpfColors scheme, double lightness, double gray,
                   uint8_t laue_class, uint8_t rotation_group);

// The key of phase `phase` under the engine's settings; the index is not
// checked.
void build_ipf_key(IpfKey& key, const Engine& engine, uint32_t phase);

// The drawn box in the stereographic plane and the wedge, as handed to the host.
struct IpfKeyBoxValues {
  float xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  float lo_deg = 0, hi_deg = 0;  // NaN unless the region is an azimuth wedge
};

// Draws the key image (size x size RGBA, row 0 at the top) of the upper or
// lower hemisphere into out, which holds size * size * 4 bytes, and returns
// the box. size is at least 2.
IpfKeyBoxValues draw_ipf_key(const IpfKey& key, uint32_t size, bool lower, uint8_t* out);

// The direction a key pixel shows: the inverse stereographic projection of
// (x, y), with z negated for the lower hemisphere.
Vec3 inverse_stereographic(double x, double y, bool lower);

// pm_ipf_key: NoSuchPhase, BadLength (also a null image or box); writes
// nothing on failure.
[[nodiscard]] ErrorCode ipf_key_image(const Engine& engine, uint32_t phase, uint32_t size,
                                      bool lower, uint8_t* out, uint64_t out_bytes,
                                      IpfKeyBoxValues* box);

}  // namespace pm
