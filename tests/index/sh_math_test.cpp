// Host spherical-harmonic maths against independent double-precision
// references: closed-form latitude factors, the quadrature's exactness on
// band-limited functions, the explicit factorial sum of Wigner's small d and
// its unitarity.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "index/sh_plan.h"

namespace pm {
namespace {

// Runs the plan's CPU-side building blocks in plain TEST cases, with no engine or fixture.
// Legendre tables are checked by themselves and then feed a synthesis and forward transform round
// trip; the half-pi Wigner table is checked entry by entry and for orthogonality, then feeds the
// coefficient volume. Coefficients travel as one flat vector indexed by sh_pair(m, l, B) with m >=
// 0, so negative orders are rebuilt by sign rules where needed. The tests share only the two
// Wigner helpers and no mutable state, so their order does not matter.
constexpr double kPi = 3.141592653589793;

// The expected ring counts equal 2B rounded up to a power of two: 9 gives 18 and so 32, while 53
// gives 106 and so 128.
TEST(ShMath, RingCountAndLatitudeFactorsMatchClosedForms) {
  EXPECT_EQ(sh_ring_count(8), 16u);
  EXPECT_EQ(sh_ring_count(9), 32u);
  EXPECT_EQ(sh_ring_count(53), 128u);
  EXPECT_EQ(sh_ring_count(256), 512u);

  Result<LegendreTables> t = legendre_tables(4, 7, 14);
  ASSERT_TRUE(t.ok());
  const LegendreTables& tab = t.value();
  // Nodes run north to south, mirror each other, and the weights sum to 2.
  double wsum = 0;
  for (uint32_t r = 0; r < 7; ++r) {
    wsum += tab.weights[r];
    // With seven rings the middle one, r = 3, is compared with its own negation, which pins that
    // node to zero.
    EXPECT_DOUBLE_EQ(tab.nodes[r], -tab.nodes[6 - r]);
    if (r > 0) EXPECT_LT(tab.nodes[r], tab.nodes[r - 1]);
  }
  EXPECT_NEAR(wsum, 2, 1e-14);
  // The order here is m then l, as in sh_pair. The function pointers take x = cos(theta) and s =
  // sin(theta), and the lambdas must stay captureless to convert to them.
  struct Case {
    uint32_t m, l;
    double (*f)(double x, double s);
  };
  const Case cases[] = {
      {0, 0, [](double, double) { return 1 / std::sqrt(4 * kPi); }},
      {0, 1, [](double x, double) { return std::sqrt(3 / (4 * kPi)) * x; }},
      {1, 1, [](double, double s) { return -std::sqrt(3 / (8 * kPi)) * s; }},
      {0, 2, [](double x, double) { return std::sqrt(5 / (4 * kPi)) * (3 * x * x - 1) / 2; }},
      {1, 2, [](double x, double s) { return -std::sqrt(15 / (8 * kPi)) * x * s; }},
      {2, 2, [](double, double s) { return std::sqrt(15 / (32 * kPi)) * s * s; }},
      {2, 3, [](double x, double s) { return std::sqrt(105 / (32 * kPi)) * x * s * s; }},
      {3, 3, [](double, double s) { return -std::sqrt(35 / (64 * kPi)) * s * s * s; }},
  };
  for (const Case& c : cases) {
    for (uint32_t r = 0; r < 7; ++r) {
      const double x = tab.nodes[r], s = std::sqrt(1 - x * x);
      // The table holds one run of 7 ring values per (m, l) pair, so the pair index is scaled by
      // the ring count before r is added.
      EXPECT_NEAR(tab.plm[sh_pair(c.m, c.l, 4) * 7 + r], c.f(x, s), 1e-14) << c.l << "," << c.m;
    }
  }
}

// Synthesises a random band-limited real function on the plan grid and
// transforms it back.
TEST(ShMath, ForwardTransformRecoversBandLimitedCoefficients) {
  // 8 and 256 are powers of two, where the ring count is exactly 2B; 9 and 53 make it round up, so
  // the grid there is finer than 2B.
  for (uint32_t B : {8u, 9u, 53u, 256u}) {
    SCOPED_TRACE(B);
    const uint32_t p = sh_ring_count(B), L = 2 * p;
    Result<LegendreTables> t = legendre_tables(B, p, L);
    ASSERT_TRUE(t.ok());
    const LegendreTables& tab = t.value();
    std::mt19937_64 rng(B);
    std::normal_distribution<double> normal;
    std::vector<ComplexD> truth(sh_pair_count(B));
    for (uint32_t m = 0; m < B; ++m) {
      // A real function needs real m = 0 coefficients. An imaginary part there would be dropped by
      // the synthesis below and could not come back.
      for (uint32_t l = m; l < B; ++l) truth[sh_pair(m, l, B)] = {normal(rng), m == 0 ? 0.0 : normal(rng)};
    }
    std::vector<double> cs(L), sn(L);
    for (uint32_t k = 0; k < L; ++k) {
      cs[k] = std::cos(2 * kPi * k / L);
      sn[k] = std::sin(2 * kPi * k / L);
    }
    std::vector<double> samples(static_cast<size_t>(p) * L);
    std::vector<ComplexD> fm(B);
    for (uint32_t r = 0; r < p; ++r) {
      for (uint32_t m = 0; m < B; ++m) {
        ComplexD sum = 0;
        // Latitude is summed first, leaving one complex value per order on this ring; the
        // longitude loop then reuses it for all L samples.
        for (uint32_t l = m; l < B; ++l) sum += truth[sh_pair(m, l, B)] * tab.plm[sh_pair(m, l, B) * size_t{p} + r];
        fm[m] = sum;
      }
      for (uint32_t k = 0; k < L; ++k) {
        // Orders m and -m of a real function are conjugate partners, so together they add 2 Re(fm
        // e^{i m phi}); m = 0 has no partner and counts once.
        double v = fm[0].real();
        for (uint32_t m = 1; m < B; ++m) {
          // The angle index wraps because the cosine and sine tables cover one turn: for L = 32, m
          // = 5 and k = 10 the product 50 becomes entry 18.
          const size_t e = (size_t{m} * k) % L;
          v += 2 * (fm[m].real() * cs[e] - fm[m].imag() * sn[e]);
        }
        samples[size_t{r} * L + k] = v;
      }
    }
    std::vector<ComplexD> back;
    ASSERT_EQ(sh_forward_transform(tab, samples.data(), back), ErrorCode::None);
    double worst = 0;
    for (size_t i = 0; i < truth.size(); ++i) worst = std::max(worst, std::abs(back[i] - truth[i]));
    EXPECT_LT(worst, 1e-11);
  }
}

// d^l_{m'm}(beta) by the explicit factorial sum, in long double.
long double wigner_reference(int l, int mp, int m, long double beta) {
  auto fact = [](int n) {
    long double f = 1;
    for (int i = 2; i <= n; ++i) f *= i;
    return f;
  };
  const long double c = std::cos(beta / 2), s = std::sin(beta / 2);
  const long double pre = std::sqrt(fact(l + mp) * fact(l - mp) * fact(l + m) * fact(l - m));
  long double sum = 0;
  // These limits keep every factorial argument non-negative. For l = 2, mp = 1, m = -1 the sum
  // runs over k = 0 and 1, and the powers of c and s add up to 2l = 4 in both terms.
  for (int k = std::max(0, m - mp); k <= std::min(l + m, l - mp); ++k) {
    const long double term = pre / (fact(l + m - k) * fact(k) * fact(mp - m + k) * fact(l - mp - k)) *
                             std::pow(c, 2 * l + m - mp - 2 * k) * std::pow(s, mp - m + 2 * k);
    sum += ((mp - m + k) % 2 == 0) ? term : -term;
  }
  return sum;
}

// d^l_{k m}(π/2) for signed k and m from the table, by the sign rules the
// correlation uses: D[|m|][|k|][l], times (−1)^{|k|+l} for m < 0, then times
// (−1)^{l+m} for k < 0.
double wigner_signed(const std::vector<double>& D, uint32_t B, int l, int k, int m) {
  const int ak = std::abs(k), am = std::abs(m);
  double v = D[(size_t(am) + size_t(ak) * B) * B + l];
  if (m < 0 && (ak + l) % 2) v = -v;
  // The two sign flips are independent and both apply when k and m are negative. This one uses the
  // signed m: l = 2, k = -1, m = 1 gives the odd sum 3, so the value is negated.
  if (k < 0 && ((l + m) % 2 + 2) % 2) v = -v;
  return v;
}

TEST(ShMath, WignerTableMatchesFactorialSumWithSignedIndices) {
  const uint32_t B = 17;
  Result<std::vector<double>> d = wigner_half_pi(B);
  ASSERT_TRUE(d.ok());
  double worst = 0;
  for (int l = 0; l <= 16; ++l) {
    for (int k = -l; k <= l; ++k) {
      for (int m = -l; m <= l; ++m) {
        const double ref = static_cast<double>(wigner_reference(l, k, m, kPi / 2));
        worst = std::max(worst, std::fabs(wigner_signed(d.value(), B, l, k, m) - ref));
      }
    }
  }
  EXPECT_LT(worst, 1e-12);
  // Entries below max(a, b) are zero.
  EXPECT_EQ(d.value()[(3 + 5 * size_t{B}) * B + 4], 0.0);
}

TEST(ShMath, WignerMatricesAreOrthogonalAtTheLargestBandwidth) {
  const uint32_t B = 256;
  Result<std::vector<double>> d = wigner_half_pi(B);
  ASSERT_TRUE(d.ok());
  const std::vector<double>& D = d.value();
  double worst = 0;
  for (int l = 0; l < int(B); ++l) {
    // Full products for low degrees, every column's norm and its neighbour's
    // and its mirror's overlap for all.
    for (int m = -l; m <= l; ++m) {
      // l - m adds a partner whose distance from m varies, beyond the neighbour and the mirror.
      // Entries can coincide with m, as -m does at m = 0, so the expected product is chosen by
      // comparing values, not list positions.
      const int others[] = {m, m + 1, -m, l - m};
      for (int m2 : others) {
        if (m2 < -l || m2 > l) continue;
        double dot = 0;
        // This sums over the first index and so tests columns; the low-degree block below sums
        // over the second and tests rows.
        for (int k = -l; k <= l; ++k) dot += wigner_signed(D, B, l, k, m) * wigner_signed(D, B, l, k, m2);
        worst = std::max(worst, std::fabs(dot - (m2 == m ? 1.0 : 0.0)));
      }
      // Full row products cost about (2l + 1)^3 multiplications: 49^3 = 117649 at l = 24, but over
      // 133 million at l = 255, hence the cut-off.
      if (l <= 24) {
        for (int m2 = -l; m2 <= l; ++m2) {
          double dot = 0;
          for (int k = -l; k <= l; ++k) dot += wigner_signed(D, B, l, m, k) * wigner_signed(D, B, l, m2, k);
          worst = std::max(worst, std::fabs(dot - (m2 == m ? 1.0 : 0.0)));
        }
      }
    }
  }
  EXPECT_LT(worst, 1e-10);
}

TEST(ShMath, SymmetryDetectionAndImposing) {
  const uint32_t B = 12;
  // Pairs are given as {l, m}, the reverse of sh_pair's order. The l = 0 term is compatible with
  // every symmetry, so it never decides a case, and the falling amplitudes 1, 0.7, 0.49 make the
  // terms unequal.
  auto with = [&](std::initializer_list<std::pair<uint32_t, uint32_t>> lm) {
    std::vector<ComplexD> f(sh_pair_count(B));
    f[0] = 3;
    double a = 1;
    for (auto [l, m] : lm) f[sh_pair(m, l, B)] = ComplexD(a, m ? 0.5 * a : 0), a *= 0.7;
    return f;
  };
  struct Case {
    std::vector<ComplexD> f;
    uint32_t order;
    bool mirror, inversion;
  };
  // The expected order is the common divisor of the m values present; mirror needs l - m even
  // throughout and inversion needs l even. {3,3} with {2,0} thus gives order 3 with mirror but no
  // inversion. The last case, with only l = 0, must report no symmetry although nothing
  // contradicts one.
  const Case cases[] = {
      {with({{1, 1}, {2, 1}, {3, 0}}), 1, false, false},
      {with({{1, 1}, {2, 0}, {3, 1}}), 1, true, false},
      {with({{2, 1}, {4, 3}}), 1, false, true},
      {with({{3, 2}, {2, 2}}), 2, false, false},
      {with({{2, 2}, {4, 2}, {2, 0}}), 2, true, true},
      {with({{3, 3}, {4, 3}, {1, 0}}), 3, false, false},
      {with({{3, 3}, {2, 0}}), 3, true, false},
      {with({{4, 3}, {2, 0}}), 3, false, true},
      {with({{5, 4}, {4, 4}}), 4, false, false},
      {with({{4, 4}, {4, 0}, {6, 4}}), 4, true, true},
      {with({{6, 6}, {7, 6}, {2, 0}}), 6, false, false},
      {with({{6, 6}, {2, 0}}), 6, true, true},
      {with({}), 1, false, false},
  };
  for (const Case& c : cases) {
    const ShSymmetry s = detect_sh_symmetry(c.f, B);
    EXPECT_EQ(s.order, c.order);
    EXPECT_EQ(s.mirror, c.mirror) << c.order;
    EXPECT_EQ(s.inversion, c.inversion) << c.order;
  }
  // A NaN spectrum detects nothing.
  std::vector<ComplexD> nan_f = with({{4, 4}});
  // The {4,4} term alone would suggest a fourfold axis, so the defaults expected below show that a
  // single NaN overrides it.
  nan_f[5] = std::nan("");
  const ShSymmetry s = detect_sh_symmetry(nan_f, B);
  EXPECT_EQ(s.order, 1u);
  EXPECT_FALSE(s.mirror || s.inversion);

  // Imposing zeroes exactly what the symmetry forbids and nothing else.
  std::vector<ComplexD> full(sh_pair_count(B), ComplexD(1, 1));
  for (ShSymmetry sym : {ShSymmetry{4, true, true}, ShSymmetry{3, true, false}, ShSymmetry{1, false, true}}) {
    // Imposing works in place, so each symmetry starts from a fresh copy of the all-ones spectrum.
    std::vector<ComplexD> f = full;
    impose_sh_symmetry(f, B, sym);
    for (uint32_t m = 0; m < B; ++m) {
      for (uint32_t l = m; l < B; ++l) {
        // For order 4 with both flags, (l, m) = (6, 4) stays and (5, 4) is zeroed. For order 3
        // with mirror only, (5, 3) stays although l is odd.
        const bool kept = m % sym.order == 0 && (!sym.mirror || (l - m) % 2 == 0) && (!sym.inversion || l % 2 == 0);
        EXPECT_EQ(f[sh_pair(m, l, B)], kept ? ComplexD(1, 1) : ComplexD(0, 0)) << l << "," << m;
      }
    }
  }
}

TEST(ShMath, CoefficientVolumeLayoutAndNegativeOrders) {
  const uint32_t B = 9;
  Result<std::vector<double>> d = wigner_half_pi(B);
  ASSERT_TRUE(d.ok());
  std::vector<ComplexD> f(sh_pair_count(B));
  // Every coefficient gets a different value, so one read from the wrong pair index shows up as a
  // mismatch.
  for (uint32_t i = 0; i < f.size(); ++i) f[i] = ComplexD(0.1 * i + 1, 0.03 * i);
  for (uint32_t fold : {1u, 4u}) {
    Result<std::vector<ComplexF>> v = so3_coefficient_volume(B, f, d.value(), fold);
    ASSERT_TRUE(v.ok());
    // Only orders m = mu * fold are stored. With B = 9, fold 1 gives mu_max = 8 and 20 slots, of
    // which 17 are used; fold 4 gives mu_max = 2 and 8 slots, of which 5 are used.
    const int mu_max = int(B - 1) / int(fold);
    // Line slots in blocks of four: block u holds mu = 2u, 2u + 1,
    // -(2u + 2), -(2u + 1), two slots side by side; the slots of mu past
    // mu_max in the last block are zero.
    const size_t slots = 4 * (size_t(mu_max) / 2 + 1);
    ASSERT_EQ(v.value().size(), size_t{B} * slots * B);
    // The two slots of a pair are interleaved at the innermost level: slot 5, l = 2, k = 3 lies at
    // ((2 * 9 + 2) * 9 + 3) * 2 + 1 = 367.
    auto at = [&](size_t slot, int l, int k) { return v.value()[(((slot / 2) * B + l) * B + k) * 2 + slot % 2]; };
    std::vector<bool> used(slots, false);
    for (int mu = -mu_max; mu <= mu_max; ++mu) {
      const size_t u = size_t(std::abs(mu)) / 2, r = std::abs(mu) % 2;
      // Non-negative mu 0, 1, 2, 3 go to slots 0, 1, 4, 5, and -1, -2, -3, -4 to slots 3, 2, 7, 6.
      // The 4u - 2 branch is reached only for even negative mu, where u is at least 1, so it
      // cannot underflow.
      const size_t slot = mu >= 0 ? 4 * u + r : r ? 4 * u + 3 : 4 * u - 2;
      ASSERT_LT(slot, slots);
      used[slot] = true;
    }
    for (size_t slot = 0; slot < slots; ++slot) {
      if (used[slot]) continue;
      for (int l = 0; l < int(B); ++l) {
        for (int k = 0; k < int(B); ++k) EXPECT_EQ(at(slot, l, k), ComplexF(0, 0));
      }
    }
    for (int mu = -mu_max; mu <= mu_max; ++mu) {
      const int m = mu * int(fold);
      const size_t u = size_t(std::abs(mu)) / 2, r = std::abs(mu) % 2;
      const size_t slot = mu >= 0 ? 4 * u + r : r ? 4 * u + 3 : 4 * u - 2;
      for (int l = 0; l < int(B); ++l) {
        for (int k = 0; k < int(B); ++k) {
          const ComplexF got = at(slot, l, k);
          ComplexD want = 0;
          // Only k >= 0 is stored. Entries with l below |m| or k have no Wigner element, so the
          // expected value stays zero there.
          if (l >= std::max(std::abs(m), k)) {
            // f_{l,-m} = (-1)^m conj(f_{lm}); i^{-m}; d^l_{k m}(π/2).
            ComplexD flm = f[sh_pair(std::abs(m), l, B)];
            if (m < 0) flm = std::conj(flm) * ((-m) % 2 ? -1.0 : 1.0);
            want = std::pow(ComplexD(0, 1), -m) * flm * static_cast<double>(wigner_reference(l, k, m, kPi / 2));
          }
          // The bound is absolute near zero and relative for large values, which suits
          // single-precision storage compared with a double-precision reference.
          EXPECT_NEAR(got.real(), want.real(), 2e-6 * (1 + std::abs(want)));
          EXPECT_NEAR(got.imag(), want.imag(), 2e-6 * (1 + std::abs(want)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace pm
