/*
 * Checks the random generator against known integer sequences first and then by the statistics of
 * its derived draws. A seed is expanded into four state words, next() steps that state, and
 * uniform, below and normal all consume its outputs. How many outputs a draw consumes is part of
 * the contract, since one more or fewer would shift every later value. The seeds are fixed, so the
 * statistical checks give the same result on each run.
 */
#include "engine/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace pm {
namespace {

TEST(RandomGenerator, Xoshiro256PlusPlusMatchesPublishedOutputs) {
  // Reference outputs of xoshiro256++ from the state (0, 0, 0, 1).
  const uint64_t expected[] = {0x0000000000800000, 0x0000000000800011, 0x0002200000800011,
                               0x0002200044000020, 0x00022000448008A1, 0x01102100802208A0,
                               0x0114002284200880, 0x0402896644A64095, 0x8A14A0A244ACC891,
                               0x8C88BA4680B20495};
  RandomGenerator g = RandomGenerator::from_state(0, 0, 0, 1);
  for (uint64_t want : expected) EXPECT_EQ(g.next(), want);
}

TEST(RandomGenerator, SeedingTakesFourSplitMix64Outputs) {
  // Published SplitMix64 sequence for the seed 1234567.
  RandomGenerator g = RandomGenerator::seeded(1234567);
  EXPECT_EQ(g.s[0], 0x599ED017FB08FC85ULL);
  EXPECT_EQ(g.s[1], 0x2C73F08458540FA5ULL);
  EXPECT_EQ(g.s[2], 0x883EBCE5A3F27C77ULL);
  EXPECT_EQ(g.s[3], 0x3FBEF740E9177B3FULL);

  // Rebuilding from the four words must continue the same sequence, which shows that they are the
  // complete state for next().
  RandomGenerator h = RandomGenerator::from_state(g.s[0], g.s[1], g.s[2], g.s[3]);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(g.next(), h.next());
}

TEST(RandomGenerator, UniformUsesMoreOutputsWhenTopBitsAreZero) {
  // From (0, 0, 0, 1) the first output 0x800000 has 40 leading zeros, so the
  // exponent continues into the second output 0x800011 (40 more): L = 12 + 40.
  RandomGenerator g = RandomGenerator::from_state(0, 0, 0, 1);
  const double value = g.uniform();
  // The first output is 2^23, and over 2^52 it gives the fraction 2^-29. The 52 leading zeros give
  // the scale 2^-53, as no leading zeros at all would mean 2^-1.
  EXPECT_EQ(value, std::ldexp(1.0 + std::ldexp(1.0, -29), -53));
  EXPECT_EQ(g.next(), 0x0002200000800011ULL) << "exactly two outputs consumed";
}

TEST(RandomGenerator, UniformStaysInUnitIntervalAndHalvesByTopBit) {
  RandomGenerator g = RandomGenerator::seeded(42);
  double sum = 0;
  for (int i = 0; i < 100000; ++i) {
    // The generator copies by value, so the copy can look at the next raw output without advancing
    // g.
    RandomGenerator peek = g;
    const uint64_t raw = peek.next();
    const double u = g.uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    if (raw >> 63) ASSERT_GE(u, 0.5);
    else ASSERT_LT(u, 0.5);
    sum += u;
  }
  // The mean of 100000 uniform draws has a standard error near 0.0009, so the tolerance is over
  // five times that.
  EXPECT_NEAR(sum / 100000, 0.5, 0.005);
}

TEST(RandomGenerator, BelowStaysInRangeAndIsUnbiased) {
  RandomGenerator g = RandomGenerator::seeded(7);
  RandomGenerator one = g;
  EXPECT_EQ(one.below(1), 0u);
  RandomGenerator ref = g;
  ref.next();
  EXPECT_EQ(one.next(), ref.next()) << "below(1) consumes exactly one output";

  std::vector<int> counts(6, 0);
  for (int i = 0; i < 60000; ++i) {
    const uint64_t v = g.below(6);
    ASSERT_LT(v, 6u);
    ++counts[v];
  }
  // Each face expects 10000 hits with a standard deviation of about 91, so 400 leaves room for
  // chance but not for a visible bias.
  for (int c : counts) EXPECT_NEAR(c, 10000, 400);

  // A bound just above 2^63 rejects almost half of the raw outputs.
  const uint64_t big = (uint64_t{1} << 63) + 1;
  int high = 0;
  for (int i = 0; i < 20000; ++i) {
    const uint64_t v = g.below(big);
    ASSERT_LT(v, big);
    // 2^62 halves the range below big, so about half of the 20000 draws should reach it.
    high += v >= (uint64_t{1} << 62);
  }
  EXPECT_NEAR(high, 10000, 400);
}

TEST(RandomGenerator, ZigguratTablesAndNormalMoments) {
  const ZigguratTables& t = ziggurat_tables();
  EXPECT_NEAR(t.x[0], 3.91075795953709, 1e-13);
  EXPECT_EQ(t.x[1], 3.6541528853610088);
  EXPECT_GT(t.x[255], 0.2152);
  EXPECT_LT(t.x[255], 0.2153);
  // The table runs from the widest layer down to x = 0, where the unscaled density exp(-x*x/2) is
  // 1. The extra entry at 256 lets code read x[i + 1] for the last layer.
  EXPECT_EQ(t.x[256], 0.0);
  EXPECT_EQ(t.f[256], 1.0);
  for (int i = 0; i < 256; ++i) ASSERT_GT(t.x[i], t.x[i + 1]);

  RandomGenerator g = RandomGenerator::seeded(2024);
  const int n = 400000;
  // Sums for the raw moments. A standard normal has mean 0, second moment 1 and fourth moment 3,
  // and the fourth reacts most to errors far from zero.
  double sum = 0, sq = 0, quart = 0;
  int tail = 0;
  for (int i = 0; i < n; ++i) {
    const double x = g.normal();
    sum += x;
    sq += x * x;
    quart += x * x * x * x;
    // The threshold equals x[1], the point where the tail begins. Draws beyond it are rare, about
    // 103 in 400000, so the moments alone would hardly show a faulty tail.
    tail += std::fabs(x) > 3.6541528853610088;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.006);
  EXPECT_NEAR(sq / n, 1.0, 0.01);
  EXPECT_NEAR(quart / n, 3.0, 0.06);
  // P(|x| > r) = 2.58e-4 for the standard normal.
  EXPECT_NEAR(tail, n * 2.58e-4, 35);
}

}  // namespace
}  // namespace pm
