// The library's one pseudo-random generator: xoshiro256++ seeded through
// SplitMix64, with uniform, bounded-integer and standard normal draws. A given
// seed or fixed state always yields the same sequence.
#pragma once

#include <cstdint>

namespace pm {

struct RandomGenerator {
  uint64_t s[4] = {0, 0, 0, 0};

  // State from a 64-bit seed, the four words drawn from SplitMix64.
  static RandomGenerator seeded(uint64_t seed);
  // State given word by word.
  static RandomGenerator from_state(uint64_t s0, uint64_t s1, uint64_t s2, uint64_t s3);

  // One xoshiro256++ output.
  uint64_t next();
  // A double in [0, 1) using every bit of precision down to 2^-1074.
  double uniform();
  // An integer in [0, k), k >= 1, without modulo bias.
  uint64_t below(uint64_t k);
  // A standard normal deviate (ziggurat, 256 layers).
  double normal();
};

// The ziggurat layer tables, x[0..256] and f[0..256] (for tests and reuse).
struct ZigguratTables {
  double x[257];
  double f[257];
};
const ZigguratTables& ziggurat_tables();

}  // namespace pm
