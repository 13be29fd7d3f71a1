// The dictionary's cubochoric grid on the host: counts, the fundamental
// zone, coverage of orientation space and a fixed order.
#include "index/dictionary_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/random.h"
#include "phase/orientation.h"
#include "phase/symmetry.h"

namespace {

using namespace pm;

constexpr uint32_t kCubic = 11;  // "432"

Quat entry(const std::vector<float>& d, size_t i) { return {d[4 * i], d[4 * i + 1], d[4 * i + 2], d[4 * i + 3]}; }

struct CountCase {
  uint32_t group;
  uint32_t n;
  size_t count;
};

TEST(DictionaryGrid, CountsOfGroupsAndGrids) {
  // Opposite faces of the closed cube are the same 180-degree rotations, so
  // the cubic count is (2N)^3 / 24 plus the kept boundary points.
  const CountCase cases[] = {{1, 2, 125}, {kCubic, 30, 9077}, {kCubic, 45, 30443}};
  for (const CountCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "group " << c.group << " grid " << c.n);
    Result<std::vector<float>> d = build_dictionary_grid(c.group, c.n);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d.value().size(), 4 * c.count);
  }
  Result<std::vector<float>> one = build_dictionary_grid(1, 2);
  ASSERT_TRUE(one.ok());
  bool identity = false;
  for (size_t i = 0; i < 125; ++i) {
    const Quat q = entry(one.value(), i);
    identity = identity || (q.w == 1 && q.x == 0 && q.y == 0 && q.z == 0);
  }
  EXPECT_TRUE(identity);
}

TEST(DictionaryGrid, EntriesAreUnitAndInTheZone) {
  Result<std::vector<float>> d = build_dictionary_grid(kCubic, 30);
  ASSERT_TRUE(d.ok());
  for (size_t i = 0; i < d.value().size() / 4; ++i) {
    const Quat q = entry(d.value(), i);
    ASSERT_NEAR(norm2(q), 1.0, 1e-6) << i;
    ASSERT_GE(q.w, 0) << i;
    // Reduction keeps the entry's angle (a boundary entry may come back as its twin).
    const Quat r = reduce_to_fundamental_zone(q, kCubic);
    ASSERT_NEAR(r.w, q.w, 1e-6) << i;
  }
}

TEST(DictionaryGrid, SameOrderEveryBuild) {
  Result<std::vector<float>> a = build_dictionary_grid(kCubic, 12);
  Result<std::vector<float>> b = build_dictionary_grid(kCubic, 12);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
  // Shuffled: the first entries are not the grid's first corner points.
  EXPECT_NE(entry(a.value(), 0).w, entry(a.value(), 1).w);
}

// Share of random orientations with an entry within s radians: the entries
// and their symmetric copies, both signs, sorted by x, so each query only
// looks at copies whose x is close enough to be within s.
double coverage(uint32_t n, size_t samples) {
  Result<std::vector<float>> d = build_dictionary_grid(kCubic, n);
  EXPECT_TRUE(d.ok());
  const auto ops = symmetry_operators(kCubic);
  std::vector<Quat> copies;
  for (size_t i = 0; i < d.value().size() / 4; ++i) {
    const Quat q = entry(d.value(), i);
    for (const Quat& o : ops) {
      const Quat c = o * q;
      copies.push_back(c);
      copies.push_back({-c.w, -c.x, -c.y, -c.z});
    }
  }
  std::sort(copies.begin(), copies.end(), [](const Quat& a, const Quat& b) { return a.x < b.x; });
  const double s = std::pow(M_PI, 2.0 / 3.0) / n;
  const double window = 2 * std::sin(s / 4);  // largest component difference within s
  const double cos_half = std::cos(s / 2);
  RandomGenerator rng = RandomGenerator::seeded(1234);
  size_t covered = 0;
  for (size_t k = 0; k < samples; ++k) {
    Quat q{rng.normal(), rng.normal(), rng.normal(), rng.normal()};
    const double l = std::sqrt(norm2(q));
    q = {q.w / l, q.x / l, q.y / l, q.z / l};
    auto lo = std::lower_bound(copies.begin(), copies.end(), q.x - window,
                               [](const Quat& a, double x) { return a.x < x; });
    bool found = false;
    for (auto it = lo; it != copies.end() && it->x <= q.x + window && !found; ++it) {
      found = it->w * q.w + it->x * q.x + it->y * q.y + it->z * q.z >= cos_half;
    }
    covered += found;
  }
  return double(covered) / samples;
}

TEST(DictionaryGrid, CoversOrientationSpace) {
  // A wrong semi-edge or pyramid leaves holes far larger than these misses.
  EXPECT_GE(coverage(30, 3000), 0.99);
  EXPECT_GE(coverage(45, 3000), 0.995);
}

}  // namespace
