// Host-side phase work: the symmetry detection of a large master, and the
// throughput of fundamental-zone reduction and disorientation in "432".
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/random.h"
#include "phase/lambert.h"
#include "phase/orientation.h"
#include "phase/symmetry_detection.h"

using namespace pm;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Works in two stages: it builds a synthetic cubic master and times one symmetry detection, then
// times reduction and disorientation over one shared set of random quaternions. A detection error
// exits with 1 before the throughput figures.
int main() {
  const uint32_t side = 1001;
  MasterPattern m;
  m.side = side;
  m.laue_class = 11;
  m.sheets.resize(2 * size_t{side} * side);
  for (int sheet = 0; sheet < 2; ++sheet) {
    for (uint32_t i = 0; i < side; ++i) {
      for (uint32_t j = 0; j < side; ++j) {
        // Maps grid indices to the square from -1 to 1: with side 1001, j = 0 gives -1, 500 gives
        // 0 and 1000 gives 1.
        const Vec3 d = lambert_inverse(2.0 * j / (side - 1) - 1, 2.0 * i / (side - 1) - 1, sheet == 0);
        // The sum of fourth powers is unchanged by swapping axes or flipping signs, so the pattern
        // has m-3m symmetry: 1 along an axis, 1/3 along a body diagonal.
        m.sheets[sheet * size_t{side} * side + size_t{i} * side + j] =
            static_cast<float>(std::pow(d.x, 4) + std::pow(d.y, 4) + std::pow(d.z, 4));
      }
    }
  }
  standardize(m.sheets.data(), m.sheets.size());
  auto t0 = std::chrono::steady_clock::now();
  if (detect_master_symmetry(m) != ErrorCode::None) return 1;
  std::printf("symmetry detection, m-3m, side %u: %.3f ms, %zu operators\n", side,
              1e3 * seconds_since(t0), m.operators.size());

  RandomGenerator g = RandomGenerator::seeded(1);
  std::vector<Quat> qs(1 << 20);
  for (Quat& q : qs) q = {g.normal(), g.normal(), g.normal(), g.normal()};

  t0 = std::chrono::steady_clock::now();
  // Summing the results and printing the sum keeps the compiler from dropping the timed calls.
  double sink = 0;
  for (const Quat& q : qs) sink += reduce_to_fundamental_zone(q, 11).w;
  const double reduce_s = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  for (size_t i = 1; i < qs.size(); ++i) sink += disorientation_angle(qs[i - 1], qs[i], 11);
  const double dis_s = seconds_since(t0);
  std::printf("reduce (432): %.1f M orientations/s\n", qs.size() / reduce_s / 1e6);
  std::printf("disorientation (432): %.1f M pairs/s\n", qs.size() / dis_s / 1e6);
  std::printf("(checksum %.3f)\n", sink);
  return 0;
}
