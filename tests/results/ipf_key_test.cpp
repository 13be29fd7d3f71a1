// IPF colour key images: every region kind, both hemispheres, the box, each
// pixel against ipf_color of its own direction, named corner and edge pixels,
// map cells that point at key pixels, and the failures.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "pallomir.h"
#include "results/ipf_color.h"
#include "results/ipf_key.h"
#include "support/sample_files.h"

namespace pm {
namespace {

using Px = std::array<uint8_t, 4>;
constexpr Px kClear{0, 0, 0, 0};

uint32_t float_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

std::string take_error(Engine& e) {
  const std::string text(e.error_text, e.error_len);
  e.error_len = 0;
  return text;
}

// The region a key shows, tested on its own terms.
enum class Region { CubicTriangle, CubicPair, CubicWedge, Wedge };

bool inside(Region region, double lo, double hi, bool both_hemispheres, const Vec3& d) {
  const double e = 1e-9;
  switch (region) {
    case Region::CubicTriangle: return d.y >= -e && d.x >= d.y - e && d.z >= d.x - e;
    case Region::CubicPair: return d.x >= -e && d.y >= -e && d.z >= d.x - e && d.z >= d.y - e;
    case Region::CubicWedge: return d.x >= std::fabs(d.y) - e && d.z >= std::fabs(d.y) - e;
    case Region::Wedge: break;
  }
  if (d.z < -e && !both_hemispheres) return false;
  if (d.x * d.x + d.y * d.y < 1e-18) return true;
  double phi = std::atan2(d.y, d.x);
  while (phi < lo - e) phi += 2 * M_PI;
  return phi <= hi + e;
}

struct KeyCase {
  const char* what;
  uint8_t laue, rotation;
  IpfColors scheme;
  uint32_t size;
  bool lower;
  Region region;
  double box[4];   // the drawn box, as the image is laid out from it
  double lo, hi;   // the wedge in radians (NaN in degrees unless Region::Wedge)
  bool both_hemispheres;
  struct Named {
    uint32_t row, col;
    Px px;
  } named[6];
};

constexpr double kT8 = 0.41421356237309503;  // tan(pi / 8)
constexpr double kT6 = 0.36602540378443865;  // stereographic y of (1, 1, 1)

std::vector<KeyCase> key_cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double s45 = std::sin(M_PI / 4);
  return {
      {"classic m-3m", 11, 11, IpfColors::Classic, 101, false, Region::CubicTriangle,
       {0, 0, kT8, kT6}, nan, nan, false,
       // the pole (red), (1, 0, 1) at the right end of the bottom row (green),
       // the top corners and the left edge above the pole are outside.
       {{100, 0, {255, 0, 0, 255}}, {100, 100, {0, 255, 0, 255}}, {0, 0, kClear}, {0, 100, kClear},
        {50, 0, kClear}, {99, 0, kClear}}},
      {"perfect m-3", 10, 10, IpfColors::Perfect, 40, false, Region::CubicPair, {0, 0, kT8, kT8}, nan, nan,
       false,
       // the pole is a vertex: on the boundary (lightness 1/2) at hue 0;
       // the top-right corner is past z = x.
       {{39, 0, {255, 0, 0, 255}}, {0, 39, kClear}, {39, 0, {255, 0, 0, 255}}, {0, 39, kClear},
        {39, 0, {255, 0, 0, 255}}, {0, 39, kClear}}},
      {"perfect_rotation 23", 10, 10, IpfColors::PerfectRotation, 41, false, Region::CubicWedge,
       {0, -kT6, 1, kT6}, nan, nan, false,
       {{0, 0, kClear}, {40, 0, kClear}, {0, 40, kClear}, {40, 40, kClear}, {0, 0, kClear}, {0, 0, kClear}}},
      {"classic -3m", 7, 7, IpfColors::Classic, 65, false, Region::Wedge, {0, -0.5, 1, 0.5}, -M_PI / 6,
       M_PI / 6, false,
       // the pole mid-way up the left edge; (1, 0, 0) mid-way up the right
       // edge is at f = 1/2; the corners lie outside.
       {{32, 0, {255, 0, 0, 255}}, {32, 64, {0, 255, 255, 255}}, {0, 0, kClear}, {64, 0, kClear},
        {0, 64, kClear}, {64, 64, kClear}}},
      {"perfect_rotation 1 upper", 1, 1, IpfColors::PerfectRotation, 65, false, Region::Wedge, {-1, -1, 1, 1},
       0, 2 * M_PI, true,
       // the centre is the pole at lightness 1 (0.875 with gamma 0.25); the
       // edge midpoints lie on the unit circle and are drawn; corners are not.
       {{32, 32, {223, 223, 223, 255}}, {0, 0, kClear}, {64, 64, kClear}, {0, 64, kClear},
        {64, 0, kClear}, {0, 0, kClear}}},
      {"perfect_rotation 1 lower", 1, 1, IpfColors::PerfectRotation, 65, true, Region::Wedge, {-1, -1, 1, 1},
       0, 2 * M_PI, true,
       // the centre is the south pole, half flag 0: lightness 0, 0.125 grey.
       {{32, 32, {32, 32, 32, 255}}, {0, 0, kClear}, {64, 64, kClear}, {0, 64, kClear},
        {64, 0, kClear}, {0, 0, kClear}}},
      {"classic m-3m lower", 11, 11, IpfColors::Classic, 16, true, Region::CubicTriangle, {0, 0, 0, 0}, nan,
       nan, false, {{0, 0, kClear}, {15, 0, kClear}, {0, 15, kClear}, {15, 15, kClear}, {0, 0, kClear},
                    {0, 0, kClear}}},
      {"classic -3m lower", 7, 7, IpfColors::Classic, 16, true, Region::Wedge, {0, 0, 0, 0}, -M_PI / 6,
       M_PI / 6, false, {{0, 0, kClear}, {15, 0, kClear}, {0, 15, kClear}, {15, 15, kClear}, {0, 0, kClear},
                         {0, 0, kClear}}},
      {"classic 4/mmm", 5, 5, IpfColors::Classic, 50, false, Region::Wedge, {0, 0, 1, s45}, 0, M_PI / 4,
       false,
       // the pole bottom left; (1, 0, 0) bottom right is green; the top
       // left is at 90 degrees and the top right off the disc.
       {{49, 0, {255, 0, 0, 255}}, {49, 49, {0, 255, 0, 255}}, {0, 0, kClear}, {0, 49, kClear},
        {49, 0, {255, 0, 0, 255}}, {49, 49, {0, 255, 0, 255}}}},
  };
}

class KeyImage : public ::testing::Test {
 protected:
  // The phase of a case, on an engine with the case's scheme.
  uint32_t phase_for(const KeyCase& c) {
    e_.settings.ipf_colors = c.scheme;
    Phase p;
    p.laue_class = c.laue;
    p.rotation_group = c.rotation;
    e_.phases = {p};
    return 0;
  }
  Engine e_;
};

void check_image(const KeyCase& c, const IpfKey& key, const std::vector<uint8_t>& img) {
  const uint32_t n = c.size;
  const double u = std::fmax(c.box[2] - c.box[0], c.box[3] - c.box[1]);
  uint64_t drawn = 0;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < n; ++j) {
      Px got;
      std::memcpy(got.data(), &img[4 * (uint64_t{i} * n + j)], 4);
      Px want = kClear;
      if (u > 0) {
        const double s = (n - 1) / u;
        const double x = c.box[0] + j / s, y = c.box[1] + (n - 1 - i) / s;
        const double r2 = x * x + y * y;
        if (r2 <= 1) {
          Vec3 d{2 * x / (1 + r2), 2 * y / (1 + r2), (1 - r2) / (1 + r2)};
          if (c.lower) d.z = -d.z;
          if (inside(c.region, c.lo, c.hi, c.both_hemispheres, d)) {
            const Rgb col = ipf_color(key, d);
            want = {channel_byte(col[0]), channel_byte(col[1]), channel_byte(col[2]), 255};
          }
        }
      }
      drawn += want[3] != 0;
      ASSERT_EQ(got, want) << c.what << " row " << i << " column " << j;
    }
  }
  if (u > 0) {
    EXPECT_GT(drawn, uint64_t{n}) << c.what;
  }
}

TEST_F(KeyImage, EveryRegionKind) {
  for (const KeyCase& c : key_cases()) {
    const uint32_t phase = phase_for(c);
    std::vector<uint8_t> img(4 * uint64_t{c.size} * c.size, 0xEE);
    PmIpfKeyBox box;
    ASSERT_EQ(pm_ipf_key(handle_from(&e_), phase, c.size, c.lower ? 1 : 0, img.data(), img.size(), &box), 0)
        << c.what << ": " << take_error(e_);
    EXPECT_EQ(box.xmin, static_cast<float>(c.box[0])) << c.what;
    EXPECT_EQ(box.ymin, static_cast<float>(c.box[1])) << c.what;
    EXPECT_EQ(box.xmax, static_cast<float>(c.box[2])) << c.what;
    EXPECT_EQ(box.ymax, static_cast<float>(c.box[3])) << c.what;
    if (c.region == Region::Wedge) {
      EXPECT_EQ(box.lo, static_cast<float>(c.lo * 57.29577951308232)) << c.what;
      EXPECT_EQ(box.hi, static_cast<float>(c.hi * 57.29577951308232)) << c.what;
    } else {
      // The positive quiet NaN without payload.
      EXPECT_EQ(float_bits(box.lo), 0x7fc00000u) << c.what;
      EXPECT_EQ(float_bits(box.hi), 0x7fc00000u) << c.what;
    }
    IpfKey key;
    build_ipf_key(key, e_, phase);
    check_image(c, key, img);
    for (const auto& named : c.named) {
      Px got;
      std::memcpy(got.data(), &img[4 * (uint64_t{named.row} * c.size + named.col)], 4);
      EXPECT_EQ(got, named.px) << c.what << " row " << named.row << " column " << named.col;
    }
  }
}

// The tetragonal key of a real master file: its Laue class comes from the
// file's space group (140, 4/mmm).
TEST_F(KeyImage, TetragonalMasterFromFile) {
  PM_SAMPLE(path, "emsoft_ebsd_master_pattern/master_patterns.h5");
  ASSERT_EQ(pm_add_phase(handle_from(&e_), path.data(), path.size()), 0) << take_error(e_);
  ASSERT_EQ(e_.phases[0].laue_class, 5);
  const KeyCase c = key_cases().back();
  std::vector<uint8_t> img(4 * c.size * c.size);
  PmIpfKeyBox box;
  ASSERT_EQ(pm_ipf_key(handle_from(&e_), 0, c.size, 0, img.data(), img.size(), &box), 0);
  EXPECT_EQ(box.lo, 0.0f);
  EXPECT_EQ(box.hi, 45.0f);
  EXPECT_EQ(box.ymax, static_cast<float>(c.box[3]));
  IpfKey key;
  build_ipf_key(key, e_, 0);
  check_image(c, key, img);
}

// A map cell whose sample Z axis points at a key pixel's direction paints
// that pixel's colour.
TEST_F(KeyImage, MapCellsPointingAtKeyPixelsMatchThem) {
  for (const KeyCase& c : key_cases()) {
    const std::string what = c.what;
    if (what != "classic m-3m" && what.rfind("perfect_rotation 1", 0) != 0) continue;
    const uint32_t size = what == "classic m-3m" ? c.size : 33;
    phase_for(c);
    std::vector<uint8_t> img(4 * size * size);
    PmIpfKeyBox box;
    ASSERT_EQ(pm_ipf_key(handle_from(&e_), 0, size, c.lower, img.data(), img.size(), &box), 0);
    const double u = std::fmax(c.box[2] - c.box[0], c.box[3] - c.box[1]);
    const double s = (size - 1) / u;
    std::vector<uint64_t> pixels;
    std::vector<std::array<float, 4>> quats;
    for (uint32_t i = 0; i < size; ++i) {
      for (uint32_t j = 0; j < size; ++j) {
        if (img[4 * (uint64_t{i} * size + j) + 3] == 0) continue;
        const double x = c.box[0] + j / s, y = c.box[1] + (size - 1 - i) / s;
        const double r2 = x * x + y * y;
        Vec3 d{2 * x / (1 + r2), 2 * y / (1 + r2), (1 - r2) / (1 + r2)};
        if (c.lower) d.z = -d.z;
        // The turn of Z onto d about Z x d.
        const double ax = -d.y, ay = d.x, sn = std::sqrt(ax * ax + ay * ay);
        std::array<float, 4> q{1, 0, 0, 0};
        if (sn > 1e-12) {
          const double half = std::atan2(sn, d.z) / 2;
          q = {static_cast<float>(std::cos(half)), static_cast<float>(std::sin(half) * ax / sn),
               static_cast<float>(std::sin(half) * ay / sn), 0};
        } else if (d.z < 0) {
          q = {0, 1, 0, 0};
        }
        pixels.push_back(uint64_t{i} * size + j);
        quats.push_back(q);
      }
    }
    ASSERT_GT(pixels.size(), 100u) << what;
    ASSERT_EQ(alloc_cell_results(e_.cell_results, pixels.size()), ErrorCode::None);
    for (size_t k = 0; k < pixels.size(); ++k) {
      std::memcpy(&e_.cell_results.orientation[4 * k], quats[k].data(), 16);
      e_.cell_results.phase[k] = 0;
    }
    std::vector<uint8_t> map(4 * pixels.size());
    ASSERT_EQ(pm_map(handle_from(&e_), 2, map.data(), map.size()), 0);
    for (size_t k = 0; k < pixels.size(); ++k) {
      for (int ch = 0; ch < 4; ++ch) {
        ASSERT_NEAR(map[4 * k + ch], img[4 * pixels[k] + ch], 1) << what << " pixel " << pixels[k];
      }
    }
  }
}

TEST_F(KeyImage, FailuresWriteNothing) {
  e_.phases.resize(1);
  std::vector<uint8_t> img(64, 0x77);
  PmIpfKeyBox box;
  std::memset(&box, 0x66, sizeof box);
  PmEngine* h = handle_from(&e_);
  struct Case {
    uint32_t phase, size;
    uint64_t bytes;
    bool null_image, null_box;
    const char* error;
  } const cases[] = {
      {1, 4, 64, false, false, "ipf_key: NoSuchPhase"},
      {1, 1, 4, false, false, "ipf_key: NoSuchPhase"},
      {0, 1, 4, false, false, "ipf_key: BadLength"},
      {0, 0, 0, false, false, "ipf_key: BadLength"},
      {0, 4, 63, false, false, "ipf_key: BadLength"},
      {0, 4, 65, false, false, "ipf_key: BadLength"},
      // size x size x 4 wraps to 0 in 64 bits for size 2^31.
      {0, 1u << 31, 0, false, false, "ipf_key: BadLength"},
      {0, UINT32_MAX, (uint64_t{UINT32_MAX} * UINT32_MAX) * 4, false, false, "ipf_key: BadLength"},
      {0, 4, 64, true, false, "ipf_key: BadLength"},
      {0, 4, 64, false, true, "ipf_key: BadLength"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pm_ipf_key(h, c.phase, c.size, 0, c.null_image ? nullptr : img.data(), c.bytes,
                         c.null_box ? nullptr : &box),
              -1)
        << c.error << " size " << c.size;
    EXPECT_EQ(take_error(e_), c.error) << "size " << c.size;
  }
  for (uint8_t b : img) ASSERT_EQ(b, 0x77);
  const auto* raw = reinterpret_cast<const uint8_t*>(&box);
  for (size_t i = 0; i < sizeof box; ++i) ASSERT_EQ(raw[i], 0x66);
}

}  // namespace
}  // namespace pm
