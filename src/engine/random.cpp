/*
 * Produces pseudo-random numbers from four 64-bit words of state. next() advances the state by the
 * xoshiro256++ step, and the uniform, bounded and normal draws are built on it. These draws may
 * use up more than one output, so repeating a sequence takes the same start state and the same
 * calls in the same order.
 */
#include "engine/random.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace pm {

namespace {

inline uint64_t rotl(uint64_t w, int k) { return (w << k) | (w >> (64 - k)); }

double from_bits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

constexpr double kZigR = 3.6541528853610088;
constexpr double kZigV = 0.00492867323399;

double density(double x) { return std::exp(-0.5 * x * x); }

// The layers have equal area kZigV, and their edges shrink from kZigR to 0. x[0] exceeds kZigR
// because the base layer's area includes the tail.
ZigguratTables build_tables() {
  ZigguratTables t{};
  t.x[0] = kZigV / density(kZigR);
  t.x[1] = kZigR;
  for (int i = 1; i <= 254; ++i) {
    t.x[i + 1] = std::sqrt(-2.0 * std::log(density(t.x[i]) + kZigV / t.x[i]));
  }
  t.x[256] = 0.0;
  for (int i = 0; i <= 256; ++i) t.f[i] = density(t.x[i]);
  return t;
}

}  // namespace

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = build_tables();
  return tables;
}

RandomGenerator RandomGenerator::seeded(uint64_t seed) {
  RandomGenerator g;
  uint64_t x = seed;
  for (uint64_t& word : g.s) {
    // SplitMix64 steps give four distinct inputs to a one-to-one mix, so the state cannot be all
    // zero, which next() could never leave.
    x += 0x9e3779b97f4a7c15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    word = z ^ (z >> 31);
  }
  return g;
}

RandomGenerator RandomGenerator::from_state(uint64_t s0, uint64_t s1, uint64_t s2, uint64_t s3) {
  RandomGenerator g;
  g.s[0] = s0;
  g.s[1] = s1;
  g.s[2] = s2;
  g.s[3] = s3;
  return g;
}

uint64_t RandomGenerator::next() {
  const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
  const uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

double RandomGenerator::uniform() {
  const uint64_t x = next();
  // The count of leading zeros picks the exponent: none gives [0.5, 1), one gives [0.25, 0.5), and
  // so on, each half as likely as the one before.
  uint64_t lead = static_cast<uint64_t>(std::countl_zero(x));
  if (lead >= 12) {
    // The exponent needs more bits than this output supplies: keep drawing.
    lead = 12;
    for (;;) {
      if (lead > 1021) {
        lead = 1022;
        break;
      }
      const uint64_t y = next();
      lead += static_cast<uint64_t>(std::countl_zero(y));  // 64 for y == 0
      if (y != 0) break;
    }
    if (lead > 1022) lead = 1022;
  }
  const uint64_t exponent = 1022 - lead;
  return from_bits((exponent << 52) | (x & ((uint64_t{1} << 52) - 1)));
}

uint64_t RandomGenerator::below(uint64_t k) {
  __extension__ typedef unsigned __int128 u128;
  u128 m = static_cast<u128>(next()) * k;
  uint64_t l = static_cast<uint64_t>(m);
  if (l < k) {
    // This is 2^64 mod k. Redrawing when the low half falls below it makes each result equally
    // likely, and the l < k test avoids the division when it is not needed.
    const uint64_t t = (0 - k) % k;
    while (l < t) {
      m = static_cast<u128>(next()) * k;
      l = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

double RandomGenerator::normal() {
  const ZigguratTables& z = ziggurat_tables();
  for (;;) {
    const uint64_t b = next();
    const unsigned i = static_cast<unsigned>(b & 0xff);
    // The bits form a double in [2, 4), so u lies in [-1, 1). The layer index uses the low eight
    // bits, which the shift discards.
    const double u = from_bits((uint64_t{0x400} << 52) | (b >> 12)) - 3.0;
    const double x = u * z.x[i];
    if (std::fabs(x) < z.x[i + 1]) return x;
    // The tail beyond kZigR: t is not positive, so subtracting it moves outward.
    if (i == 0) {
      double t, e;
      do {
        t = std::log(uniform()) / kZigR;
        e = std::log(uniform());
      } while (-2.0 * e < t * t);
      return u >= 0 ? kZigR - t : t - kZigR;
    }
    if (z.f[i + 1] + (z.f[i] - z.f[i + 1]) * uniform() < density(x)) return x;
  }
}

}  // namespace pm
