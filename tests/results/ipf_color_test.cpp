// IPF colours: against the independent reference of tests/fixtures/
// ipf_reference.py (through ipf_color and through pm_map), the colours the
// schemes are defined by, and invariants over random directions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/engine.h"
#include "engine/random.h"
#include "pallomir.h"
#include "phase/symmetry.h"
#include "results/ipf_color.h"
#include "results/ipf_key.h"
#include "support/python_fixtures.h"

namespace pm {
namespace {

struct RefCase {
  int scheme = 0, cls = 0;
  double lightness = 0, gray = 0;
  Vec3 d;
  int rgb[3] = {};
  float q[4] = {};
  int map_rgb[3] = {};
};

std::vector<RefCase> load_reference() {
  const std::string dir = pm::testing::python_fixture_dir("ipf_reference.py");
  std::vector<RefCase> cases;
  if (dir.empty()) return cases;
  std::ifstream in(dir + "/ipf_cases.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string tok[17];
    for (std::string& t : tok) s >> t;
    RefCase c;
    c.scheme = std::atoi(tok[0].c_str());
    c.cls = std::atoi(tok[1].c_str());
    c.lightness = std::strtod(tok[2].c_str(), nullptr);
    c.gray = std::strtod(tok[3].c_str(), nullptr);
    c.d = {std::strtod(tok[4].c_str(), nullptr), std::strtod(tok[5].c_str(), nullptr),
           std::strtod(tok[6].c_str(), nullptr)};
    for (int i = 0; i < 3; ++i) c.rgb[i] = std::atoi(tok[7 + i].c_str());
    for (int i = 0; i < 4; ++i) c.q[i] = static_cast<float>(std::strtod(tok[10 + i].c_str(), nullptr));
    for (int i = 0; i < 3; ++i) c.map_rgb[i] = std::atoi(tok[14 + i].c_str());
    cases.push_back(c);
  }
  return cases;
}

IpfKey key_for(int scheme, int cls, double lightness = 0.25, double gray = 0.25) {
  IpfKey key;
  build_ipf_key(key, static_cast<IpfColors>(scheme), lightness, gray, static_cast<uint8_t>(cls),
                static_cast<uint8_t>(cls));
  return key;
}

std::array<int, 3> bytes_of(const Rgb& c) { return {channel_byte(c[0]), channel_byte(c[1]), channel_byte(c[2])}; }

int max_diff(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  int m = 0;
  for (int i = 0; i < 3; ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

TEST(IpfColor, AgreesWithReferenceDirectlyAndThroughMaps) {
  const std::vector<RefCase> cases = load_reference();
  ASSERT_GT(cases.size(), 1000u) << "the reference script gave no cases";

  // Through ipf_color: every scheme x class x point, two (lambda, gamma) pairs.
  std::map<std::tuple<int, int, double, double>, IpfKey> keys;
  for (const RefCase& c : cases) {
    const auto at = std::make_tuple(c.scheme, c.cls, c.lightness, c.gray);
    if (!keys.count(at)) keys[at] = key_for(c.scheme, c.cls, c.lightness, c.gray);
    const IpfKey& key = keys[at];
    const std::array<int, 3> got = bytes_of(ipf_color(key, c.d));
    EXPECT_LE(max_diff(got, {c.rgb[0], c.rgb[1], c.rgb[2]}), 1)
        << "scheme " << c.scheme << " class " << c.cls << " lambda " << c.lightness << " d (" << c.d.x
        << ", " << c.d.y << ", " << c.d.z << ") got " << got[0] << " " << got[1] << " " << got[2]
        << " want " << c.rgb[0] << " " << c.rgb[1] << " " << c.rgb[2];
  }

  // Through pm_map: one map per scheme and (lambda, gamma), one phase per
  // class, each cell turning the sample Z axis onto its direction.
  std::map<std::tuple<int, double, double>, std::vector<const RefCase*>> maps;
  for (const RefCase& c : cases) maps[{c.scheme, c.lightness, c.gray}].push_back(&c);
  for (const auto& [what, list] : maps) {
    Engine engine;
    engine.settings.ipf_colors = static_cast<IpfColors>(std::get<0>(what));
    engine.settings.ipf_lightness = std::get<1>(what);
    engine.settings.ipf_gray = std::get<2>(what);
    for (uint8_t cls = 1; cls <= 11; ++cls) {
      Phase p;
      p.laue_class = cls;
      p.rotation_group = cls;
      engine.phases.push_back(p);
    }
    ASSERT_EQ(alloc_cell_results(engine.cell_results, list.size()), ErrorCode::None);
    for (size_t i = 0; i < list.size(); ++i) {
      engine.cell_results.phase[i] = list[i]->cls - 1;
      for (int k = 0; k < 4; ++k) engine.cell_results.orientation[4 * i + k] = list[i]->q[k];
    }
    std::vector<uint8_t> px(4 * list.size());
    ASSERT_EQ(pm_map(handle_from(&engine), 2, px.data(), px.size()), 0);
    for (size_t i = 0; i < list.size(); ++i) {
      const RefCase& c = *list[i];
      const std::array<int, 3> got{px[4 * i], px[4 * i + 1], px[4 * i + 2]};
      EXPECT_LE(max_diff(got, {c.map_rgb[0], c.map_rgb[1], c.map_rgb[2]}), 1)
          << "map scheme " << c.scheme << " class " << c.cls << " q (" << c.q[0] << ", " << c.q[1] << ", "
          << c.q[2] << ", " << c.q[3] << ")";
      EXPECT_EQ(px[4 * i + 3], 255);
    }
  }
}

// The colours each scheme is defined by, as 32-bit channel values.
TEST(IpfColor, DefiningColours) {
  const double r2 = std::sqrt(0.5), r3 = 1 / std::sqrt(3.0);
  const double c30 = std::cos(-M_PI / 6), s30 = std::sin(-M_PI / 6);
  struct Case {
    int scheme, cls;
    double lightness, gray;
    Vec3 d;
    Rgb want;
  } const cases[] = {
      {0, 11, 0.25, 0.25, {0, 0, 1}, {1, 0, 0}},
      {0, 11, 0.25, 0.25, {r2, 0, r2}, {0, 1, 0}},
      {0, 11, 0.25, 0.25, {r3, r3, r3}, {0, 0, 1}},
      {0, 11, 0.25, 0.25, {0, 0, 0}, {1, 1, 1}},
      {0, 1, 0.25, 0.25, {0, 0, 1}, {1, 0, 0}},
      {0, 1, 0.25, 0.25, {1, 0, 0}, {0, 1, 0}},
      {0, 1, 0.25, 0.25, {-1, 0, 0}, {0, 1, 1}},
      // Azimuth exactly -30 degrees is the wedge's start (f = 0) in -3m.
      {0, 7, 0.25, 0.25, {c30, s30, 0}, {0, 1, 0}},
      // Hue wheels: the poles are white, (1, 0, 0) pure red.
      {1, 2, 0.25, 0.25, {0, 0, 1}, {1, 1, 1}},
      {1, 4, 0.25, 0.25, {0, 0, -1}, {1, 1, 1}},
      {1, 8, 0.25, 0.25, {1, 0, 0}, {1, 0, 0}},
      // Hue triangles: white centre, vertices at hues 0, 1/3, 2/3.
      {1, 3, 0.25, 0.25, {r3, r3, r3}, {1, 1, 1}},
      {1, 3, 0.25, 0.25, {0, 0, 1}, {1, 0, 0}},
      {1, 3, 0.25, 0.25, {1, 0, 0}, {0, 1, 0}},
      {1, 3, 0.25, 0.25, {0, 1, 0}, {0, 0, 1}},
      {1, 11, 0.25, 0.25, {r2, 0, r2}, {0, 1, 0}},
      // perfect_rotation class 1: the south pole has half flag 0, so black
      // (gamma 0) or mid grey (gamma 1).
      {3, 1, 0.25, 0.0, {0, 0, -1}, {0, 0, 0}},
      {3, 1, 0.25, 1.0, {0, 0, -1}, {0.5, 0.5, 0.5}},
      {3, 1, 0.25, 1.0, {0, 0, 1}, {0.5, 0.5, 0.5}},
      // On the equator (s = 1, lightness 1/2) gamma changes nothing: hue 0 is red.
      {3, 1, 0.25, 1.0, {1, 0, 0}, {1, 0, 0}},
  };
  // The sector centre of perfect m-3m (half flag set, lightness 1) is white,
  // blended towards grey by gamma: 0.875 at gamma 0.25.
  const IpfKey cubic = key_for(2, 11, 0.25, 0.0);
  EXPECT_EQ(bytes_of(ipf_color(cubic, cubic.sector.centre)), (std::array<int, 3>{255, 255, 255}));
  EXPECT_EQ(bytes_of(ipf_color(key_for(2, 11), cubic.sector.centre)), (std::array<int, 3>{223, 223, 223}));
  for (const Case& c : cases) {
    const Rgb got = ipf_color(key_for(c.scheme, c.cls, c.lightness, c.gray), c.d);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(got[i], c.want[i], 2e-6) << "scheme " << c.scheme << " class " << c.cls << " channel " << i
                                           << " d (" << c.d.x << ", " << c.d.y << ", " << c.d.z << ")";
    }
  }
}

TEST(IpfKey, HueTablesRunOverTheirShareOfTheTurn) {
  const IpfKey two = key_for(2, 2);
  ASSERT_EQ(two.subsector_count, 3u);
  EXPECT_EQ(two.bounds[0], 0);
  EXPECT_LT(two.bounds[1], two.bounds[2]);
  EXPECT_EQ(two.bounds[3], kTwoPi);
  const IpfKey one = key_for(2, 1);
  ASSERT_EQ(one.subsector_count, 1u);
  for (const IpfKey* key : {&two, &one}) {
    const uint64_t n = key->subsector_count;
    for (uint64_t k = 0; k < n; ++k) {
      const HueTable& t = key->hues[k];
      EXPECT_EQ(t[0], static_cast<float>(static_cast<double>(k) / n));
      EXPECT_EQ(t[256], static_cast<float>(static_cast<double>(k + 1) / n));
      for (size_t j = 1; j < t.size(); ++j) ASSERT_GE(t[j], t[j - 1]) << k << " " << j;
    }
  }
}

Vec3 random_direction(RandomGenerator& rng) {
  for (;;) {
    const Vec3 v{rng.normal(), rng.normal(), rng.normal()};
    const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (n > 1e-6) return {v.x / n, v.y / n, v.z / n};
  }
}

// Each colour stays within 1 count under every operator of the scheme's
// group: the Laue group (rotations and their negatives), or the rotation
// group alone for perfect_rotation.
TEST(IpfColor, InvariantUnderTheSchemesGroup) {
  RandomGenerator rng = RandomGenerator::seeded(14);
  for (int scheme = 0; scheme < 4; ++scheme) {
    for (int cls = 1; cls <= 11; ++cls) {
      const IpfKey key = key_for(scheme, cls);
      for (int n = 0; n < 40; ++n) {
        const Vec3 d = random_direction(rng);
        const std::array<int, 3> base = bytes_of(ipf_color(key, d));
        for (const Quat& q : symmetry_operators(static_cast<uint32_t>(cls))) {
          double m[9];
          quat_to_matrix(q, m);
          const Vec3 r{m[0] * d.x + m[1] * d.y + m[2] * d.z, m[3] * d.x + m[4] * d.y + m[5] * d.z,
                       m[6] * d.x + m[7] * d.y + m[8] * d.z};
          ASSERT_LE(max_diff(bytes_of(ipf_color(key, r)), base), 1)
              << "scheme " << scheme << " class " << cls << " operator (" << q.w << ", " << q.x << ", " << q.y
              << ", " << q.z << ")";
          if (scheme != 3) {
            ASSERT_LE(max_diff(bytes_of(ipf_color(key, {-r.x, -r.y, -r.z})), base), 1)
                << "scheme " << scheme << " class " << cls << " inverted operator";
          }
        }
      }
    }
  }
}

// The perfect schemes have no seams: directions 1e-5 rad apart differ by at
// most 2 counts.
TEST(IpfColor, PerfectSchemesAreContinuous) {
  RandomGenerator rng = RandomGenerator::seeded(1405);
  for (int scheme = 2; scheme < 4; ++scheme) {
    for (int cls = 1; cls <= 11; ++cls) {
      const IpfKey key = key_for(scheme, cls);
      for (int n = 0; n < 400; ++n) {
        const Vec3 d = random_direction(rng);
        const Vec3 a = random_direction(rng);
        // A unit vector across d, then a step of 1e-5 rad along it.
        const double k = a.x * d.x + a.y * d.y + a.z * d.z;
        Vec3 t{a.x - k * d.x, a.y - k * d.y, a.z - k * d.z};
        const double tn = std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
        if (tn < 1e-3) continue;
        const double c = std::cos(1e-5), s = std::sin(1e-5) / tn;
        const Vec3 e{c * d.x + s * t.x, c * d.y + s * t.y, c * d.z + s * t.z};
        ASSERT_LE(max_diff(bytes_of(ipf_color(key, d)), bytes_of(ipf_color(key, e))), 2)
            << "scheme " << scheme << " class " << cls << " at (" << d.x << ", " << d.y << ", " << d.z << ")";
      }
    }
  }
}

}  // namespace
}  // namespace pm
