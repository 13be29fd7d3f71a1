// SO(3) correlation on the real device: volumes against a direct quadrature
// of the rotated master, denominators against the read-back volumes, and
// the peak search on rotated copies of a master.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <complex>
#include <random>
#include <vector>

#include "gpu/test_engine.h"
#include "index/sh_fixtures.h"
#include "index/sh_plan.h"
#include "index/so3_stage.h"
#include "index/spherical_stage.h"
#include "phase/orientation.h"
#include "prep/detector_model.h"
#include "prep/simulate.h"
#include "support/sample_files.h"

namespace pm {
namespace {

using pm_test::ShTerm;

// Rz(α) Ry(β) Rz(γ) applied to v, or its inverse.
Vec3 rotate_zyz(double a, double b, double g, Vec3 v, bool inverse) {
  // Each lambda turns counterclockwise about its axis: rz(π/2) takes x to y, and ry(π/2) takes z
  // to x.
  auto rz = [](double t, Vec3 u) { return Vec3{std::cos(t) * u.x - std::sin(t) * u.y, std::sin(t) * u.x + std::cos(t) * u.y, u.z}; };
  auto ry = [](double t, Vec3 u) { return Vec3{std::cos(t) * u.x + std::sin(t) * u.z, u.y, -std::sin(t) * u.x + std::cos(t) * u.z}; };
  // The inverse undoes the turns in reverse order, with the angles negated.
  if (inverse) return rz(-g, ry(-b, rz(-a, v)));
  return rz(a, ry(b, rz(g, v)));
}

// Fixture for the SO(3) stage. A test uploads coefficients or patterns, runs a stage call on an
// entry of a plan and reads back the stage's buffers. Those buffers belong to the engine and are
// overwritten by later calls, so a result has to be read before the next call that writes it.
class So3Test : public pm_test::GpuTest {
 protected:
  void TearDown() override {
    destroy_sh_plans(engine().sh_plans, session());
    clear_phases(engine());
    // Several tests set wg_fft to 16, 64 and 256; without this reset the last value would carry
    // over to a later test on the same engine.
    engine().sh_plans.wg_fft = 64;
    engine().events.bytes.clear();
    for (BufferSlot* s : {&a_, &b_, &c_}) release_buffer_slot(session(), *s);
  }
  SphericalStage& stage() { return engine().spherical; }
  template <class T>
  std::vector<T> read(const BufferSlot& slot, size_t count) {
    std::vector<T> out(count);
    schedule_readback(session(), slot.index, out.data(), count * sizeof(T));
    EXPECT_EQ(sync_gpu(session()), ErrorCode::None);
    return out;
  }
  template <class T>
  void upload(BufferSlot& slot, const std::vector<T>& data) {
    // The slot needs a buffer of sufficient size before its index is used, and ensure_buffer may
    // set that index, so the order of the two calls matters.
    ensure_buffer(session(), slot, data.size() * sizeof(T));
    write_buffer(session(), slot.index, data.data(), data.size() * sizeof(T));
  }
  static std::vector<std::complex<float>> to_float(const std::vector<ComplexD>& c) {
    std::vector<std::complex<float>> out;
    for (const ComplexD& v : c) out.emplace_back(float(v.real()), float(v.imag()));
    return out;
  }
  BufferSlot a_, b_, c_;
};

// The m values 1, 3, 2 and 5 share no divisor, and the l mix odd and even, so the entry gets fold
// 1 and l_step 1.
const std::vector<ShTerm> kOrderOne = {{1, 1, {0.8, 0.3}}, {2, 1, {0.5, -0.6}}, {3, 0, 0.7}, {4, 3, {0.2, 0.4}},
                                       {5, 2, {-0.4, 0.1}}, {7, 5, {0.3, 0.3}}};
// The even l give l_step 2, while the odd m keep the fold at 1.
const std::vector<ShTerm> kOrderOneInversion = {{2, 1, {0.8, 0.3}}, {4, 3, {0.5, -0.6}}, {6, 1, {0.4, 0.2}}, {2, 0, 0.6}};
// The nonzero m are 4 and 8 and the l are even: fold 4 and l_step 2. At B = 8 the (8, 8) term is
// cut and the fold stays 4.
const std::vector<ShTerm> kOrderFour = {{4, 4, {0.8, 0.3}}, {4, 0, 0.7}, {6, 4, {0.3, -0.5}}, {2, 0, 0.5}, {8, 8, {0.2, 0.2}}};

// At B 8 and 16: lines of 16 and 32 points along k, which the spectrum
// transforms by different paths. Terms past the bandwidth are left out. At
// B 32 and 53 the fold-1 spectra build each workgroup's lines from two
// items, and the third window is an item alone; there the windows hold only
// l < G = 8, so a quadrature of that order over the master's terms below G
// is the whole integral.
TEST_F(So3Test, VolumesEqualTheDirectCorrelationIntegral) {
  const uint32_t side = 201, windows = 3;
  std::mt19937_64 rng(5);
  for (const auto& [B, G] : {std::pair{8u, 8u}, std::pair{16u, 16u}, std::pair{32u, 8u}, std::pair{53u, 8u}}) {
    SCOPED_TRACE(::testing::Message() << "B " << B);
    destroy_sh_plans(engine().sh_plans, session());
    clear_phases(engine());
    for (const auto* terms : {&kOrderOne, &kOrderOneInversion, &kOrderFour}) {
      std::vector<ShTerm> kept;
      for (const ShTerm& t : *terms) {
        if (t.l < B) kept.push_back(t);
      }
      pm_test::add_phase(engine(), pm_test::sheets_from_terms(kept, side), side);
    }
    Result<ShPlan*> plan = pm_test::plan_for_phases(engine(), B);
    ASSERT_TRUE(plan.ok());
    // β runs from 0 to π with both poles, which takes p/2 + 1 grid points: for p = 16 that is 9.
    const uint32_t p = plan.value()->p, nb = p / 2 + 1;
    ASSERT_GE(p, 2 * B);
    const std::pair<uint32_t, uint32_t> folds_steps[] = {{1, 1}, {1, 2}, {4, 2}};

    // Random real windows g of band G, and their coefficients at B.
    std::normal_distribution<double> normal;
    std::vector<std::vector<ComplexD>> g(windows, std::vector<ComplexD>(sh_pair_count(G)));
    std::vector<ComplexD> all;
    for (auto& gi : g) {
      std::vector<ComplexD> at_b(sh_pair_count(B));
      for (uint32_t m = 0; m < G; ++m) {
        for (uint32_t l = m; l < G; ++l) {
          // The same value goes into two arrays because the index of a pair depends on the
          // bandwidth: gi serves the host quadrature at G, at_b the device at B, where degrees
          // from G up stay zero.
          gi[sh_pair(m, l, G)] = at_b[sh_pair(m, l, B)] = {normal(rng), m ? normal(rng) : 0.0};
        }
      }
      all.insert(all.end(), at_b.begin(), at_b.end());
    }
    upload(stage().window_coefficients, to_float(all));

    // Quadrature exact for the product of two functions of band G.
    Result<LegendreTables> quad = legendre_tables(1, 2 * G, 4 * G);
    ASSERT_TRUE(quad.ok());
    // The product of two functions with l < G has degree at most 2(G − 1). For G = 8 that is 14,
    // well inside what 16 rings and 32 longitudes integrate.
    const uint32_t N = 2 * G, L = 4 * G;
    std::vector<Vec3> points;
    std::vector<double> weights;
    for (uint32_t r = 0; r < N; ++r) {
      const double x = quad.value().nodes[r], s = std::sqrt(1 - x * x);
      for (uint32_t k = 0; k < L; ++k) {
        points.push_back({s * std::cos(2 * M_PI * k / L), s * std::sin(2 * M_PI * k / L), x});
        weights.push_back(quad.value().weights[r] * 2 * M_PI / L);
      }
    }
    std::vector<std::vector<double>> g_at(windows);
    for (uint32_t w = 0; w < windows; ++w) {
      // In the integral only the master turns, so the window values are computed once and reused
      // for the sampled cells.
      for (const Vec3& x : points) g_at[w].push_back(pm_test::sh_eval(g[w], G, x));
    }

    for (size_t i = 0; i < 3; ++i) {
      const PhaseHarmonics& e = plan.value()->phases[i];
      ASSERT_EQ(e.fold, folds_steps[i].first);
      ASSERT_EQ(e.l_step, folds_steps[i].second);
      SCOPED_TRACE(::testing::Message() << "fold " << e.fold << " l_step " << e.l_step);
      // The master's terms below G.
      std::vector<ComplexD> f(sh_pair_count(G));
      for (uint32_t m = 0; m < G; ++m) {
        // The coefficients come from the plan and not from the input terms, since standardising
        // the sheets rescales them and the volume contains that scale.
        for (uint32_t l = m; l < G; ++l) f[sh_pair(m, l, G)] = e.f[sh_pair(m, l, B)];
      }
      ASSERT_EQ(so3_volume(stage(), e, e.volume_f, windows, a_), ErrorCode::None);
      const size_t cells = size_t{nb} * e.nc * p;
      const auto volume = read<float>(a_, windows * cells);
      double largest = 0;
      for (float v : volume) largest = std::max(largest, double(std::fabs(v)));
      ASSERT_GT(largest, 0);
      std::uniform_int_distribution<uint32_t> pick(0, 1u << 30);
      for (int c = 0; c < 50; ++c) {
        const uint32_t w = c % windows, j = pick(rng) % nb, iq = pick(rng) % e.nc, ia = pick(rng) % p;
        // The three angles share the step 2π/p. γ has p/fold cells and thus covers 2π/fold, after
        // which the volume repeats; j = p/2 gives β = π.
        const double al = 2 * M_PI * ia / p, be = 2 * M_PI * j / p, ga = 2 * M_PI * iq / p;
        double rho = 0;
        for (size_t q = 0; q < points.size(); ++q) {
          // ρ(α, β, γ) = ∫ g(x) f(R⁻¹x) dx: turning the master by R means reading it at the
          // back-rotated point.
          rho += weights[q] * g_at[w][q] * pm_test::sh_eval(f, G, rotate_zyz(al, be, ga, points[q], true));
        }
        // α is the fastest index, then γ, β and the window. For p = 16, nc = 4, j = 2, iq = 1, ia
        // = 3 the offset within a window is (2·4 + 1)·16 + 3 = 147.
        const float got = volume[w * cells + (size_t{j} * e.nc + iq) * p + ia];
        EXPECT_NEAR(got, rho, 1e-4 * largest) << "window " << w << " j " << j << " iq " << iq << " ia " << ia;
      }
    }
  }
}

TEST_F(So3Test, DenominatorsFollowTheWindowVolumes) {
  const uint32_t B = 16, p = 32, nb = 17, side = 201;
  pm_test::add_phase(engine(), pm_test::sheets_from_terms(kOrderFour, side), side);
  pm_test::add_phase(engine(), pm_test::sheets_from_terms({{0, 0, 1}}, side), side);
  Result<ShPlan*> plan = pm_test::plan_for_phases(engine(), B);
  ASSERT_TRUE(plan.ok());
  const pm_test::TestDetector d = pm_test::make_detector(60, 60, 0.5, false);
  SphereItem item;
  std::copy(d.t, d.t + 3, item.t);
  // The values expected below are worked out from the window's volumes and statistics alone, so
  // the pattern buffer can hold zeros.
  upload(b_, std::vector<float>(16, 0.0f));
  for (size_t i = 0; i < 2; ++i) {
    PhaseHarmonics& e = plan.value()->phases[i];
    ASSERT_EQ(so3_denominators(stage(), e, b_, &item, 1, d.window, e.denominators), ErrorCode::None);
    const size_t cells = size_t{nb} * e.nc * p;
    // These buffers hold the volumes of the window against f and f², which the denominator call
    // leaves behind. They are read inside the loop because the next entry overwrites them.
    const auto vf = read<float>(stage().window_volume_f, cells);
    const auto vf2 = read<float>(stage().window_volume_f2, cells);
    const auto stats = read<float>(stage().window_statistics, 4);
    const auto rden = read<float>(e.denominators, cells);
    ASSERT_GT(stats[0], 0.1f);
    size_t nonzero = 0;
    for (size_t c = 0; c < cells; ++c) {
      const double A = std::max<double>(stats[0], 1e-12);
      // V is the master's variance under the turned window, scaled by A: with A = 2, vf = 1 and
      // vf2 = 1 it is 1 − 1/2 = 0.5, and the denominator is 1/√0.5 ≈ 1.414.
      const double V = double(vf2[c]) - double(vf[c]) * vf[c] / A;
      // Below 1e-6·A the difference is rounding noise; a zero here makes the cell score 0 and
      // avoids a huge factor.
      const double want = V > 1e-6 * A ? 1 / std::sqrt(V) : 0.0;
      EXPECT_NEAR(rden[c], want, 1e-4 * want + 1e-6) << c;
      nonzero += rden[c] != 0;
    }
    if (i == 0) {
      EXPECT_EQ(nonzero, cells);
    } else {
      // A flat master: every cell scores 0, and the peak is the first cell.
      EXPECT_EQ(nonzero, 0u);
      upload(stage().coefficients, std::vector<std::complex<float>>(sh_pair_count(B), {0.3f, 0.1f}));
      ASSERT_EQ(so3_peak_search(stage(), e, 1, BindEntry{0, e.denominators.index, 0, 0}, 1), ErrorCode::None);
      const auto peak = read<So3Peak>(stage().peaks, 1);
      EXPECT_EQ(peak[0].score, 0.0f);
      EXPECT_EQ(peak[0].alpha, 0.0f);
      EXPECT_EQ(peak[0].beta, 0.0f);
      EXPECT_EQ(peak[0].gamma, 0.0f);
      EXPECT_EQ(peak[0].q[0], 1.0f);
    }
  }
}

// Patterns that are the master turned by known rotations: with unit
// denominators the peak is the rotation itself, to within a grid step.
TEST_F(So3Test, PeaksFindTheRotationOfTheMaster) {
  const uint32_t B = 16, p = 32, side = 201, n = 6;
  pm_test::add_phase(engine(), pm_test::sheets_from_terms(kOrderOne, side), side);
  pm_test::add_phase(engine(), pm_test::sheets_from_terms(kOrderFour, side), side);
  Result<ShPlan*> plan = pm_test::plan_for_phases(engine(), B);
  ASSERT_TRUE(plan.ok());
  Result<LegendreTables> grid = legendre_tables(B, 2 * B, 4 * B);
  ASSERT_TRUE(grid.ok());
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> uni(0, 1);
  for (size_t i = 0; i < 2; ++i) {
    const PhaseHarmonics& e = plan.value()->phases[i];
    SCOPED_TRACE(::testing::Message() << "fold " << e.fold);
    std::vector<std::array<double, 3>> truth;
    std::vector<ComplexD> coefficients;
    for (uint32_t b = 0; b < n; ++b) {
      // Taking β from the arc cosine of a uniform variate makes the rotations uniform; a uniform β
      // would crowd them at the poles. A variate of 0.5 gives β = π/2.
      const std::array<double, 3> t = {2 * M_PI * uni(rng), std::acos(1 - 2 * uni(rng)), 2 * M_PI * uni(rng)};
      truth.push_back(t);
      std::vector<double> samples;
      for (uint32_t r = 0; r < 2 * B; ++r) {
        const double x = grid.value().nodes[r], s = std::sqrt(1 - x * x);
        for (uint32_t k = 0; k < 4 * B; ++k) {
          const Vec3 dir{s * std::cos(2 * M_PI * k / (4 * B)), s * std::sin(2 * M_PI * k / (4 * B)), x};
          // Sampling the master at the inverse rotation gives a pattern equal to the master turned
          // by (α, β, γ). Rings form the outer loop and longitudes the inner one, the order in
          // which sh_forward_transform gets its samples.
          samples.push_back(pm_test::sh_eval(e.f, B, rotate_zyz(t[0], t[1], t[2], dir, true)));
        }
      }
      std::vector<ComplexD> c;
      ASSERT_EQ(sh_forward_transform(grid.value(), samples.data(), c), ErrorCode::None);
      coefficients.insert(coefficients.end(), c.begin(), c.end());
    }
    upload(stage().coefficients, to_float(coefficients));
    // Window 0 scores by the raw correlation, window 1 scores nothing.
    const size_t cells = size_t{p / 2 + 1} * e.nc * p;
    // Two windows are laid end to end. With the divisor 4, items 0 to 3 use window b/4 = 0 and
    // items 4 and 5 window 1, whose zeros turn their score into 0.
    std::vector<float> rden(2 * cells, 0.0f);
    std::fill(rden.begin(), rden.begin() + cells, 1.0f);
    upload(c_, rden);
    std::vector<So3Peak> first;
    for (uint32_t wg : {16u, 64u, 256u}) {
      engine().sh_plans.wg_fft = wg;
      ASSERT_EQ(so3_peak_search(stage(), e, n, BindEntry{0, c_.index, 0, 0}, 4), ErrorCode::None);
      const auto peaks = read<So3Peak>(stage().peaks, n);
      if (first.empty()) {
        first = peaks;
      } else {
        for (uint32_t b = 0; b < n; ++b) {
          // The workgroup size may change how the transform is split but not its result, so the
          // records must match bit for bit.
          EXPECT_EQ(std::memcmp(&peaks[b], &first[b], sizeof(So3Peak)), 0) << "wg_fft " << wg << " item " << b;
        }
      }
    }
    const double step = 2 * M_PI / p;
    for (uint32_t b = 0; b < n; ++b) {
      const So3Peak& k = first[b];
      // q and −q are the same rotation; the stage returns the one with a non-negative first part.
      EXPECT_GE(k.q[0], 0.0f);
      EXPECT_LT(k.gamma, 2 * M_PI / e.fold + 1e-6);
      if (b >= 4) {
        EXPECT_EQ(k.score, 0.0f) << "items past rden_div read the second window";
        continue;
      }
      EXPECT_GT(k.score, 0.0f);
      // The orientation is conj(qα qβ qγ); equivalent rotations differ by a
      // turn of 2π/fold in γ.
      const auto& t = truth[b];
      double best = 10;
      for (uint32_t f = 0; f < e.fold; ++f) {
        const double g = t[2] + 2 * M_PI * f / e.fold;
        // Quaternion of Rz(α)Ry(β)Rz(γ).
        const double ca = std::cos(t[0] / 2), sa = std::sin(t[0] / 2), cb = std::cos(t[1] / 2),
                     sb = std::sin(t[1] / 2), cg = std::cos(g / 2), sg = std::sin(g / 2);
        const double w = ca * cb * cg - sa * cb * sg, x = ca * sb * sg - sa * sb * cg, y = ca * sb * cg + sa * sb * sg,
                     z = ca * cb * sg + sa * cb * cg;
        // The signs of the vector part flip because k.q is the conjugate. |dot| is the cosine of
        // half the angle between the two rotations, and the absolute value makes q and −q count as
        // one. The limit of 1 applied next keeps rounding from pushing acos out of its domain.
        const double dot = std::fabs(w * k.q[0] - x * k.q[1] - y * k.q[2] - z * k.q[3]);
        best = std::min(best, 2 * std::acos(std::min(1.0, dot)));
      }
      EXPECT_LT(best, step) << "item " << b;
    }
  }
}

// Seeds pair each item with the peak record out0 + b; the items may come
// from another variant than the search, so they are taken as given.
// Patterns with only m = 0 terms correlate (to rounding) equally at every
// alpha, so the denominators decide each line's peak. Window w's are a
// permutation of distinct values in [0.5, 1.5) below a cut K of each line and
// 0 from it: a line with V[0] > 0 takes the largest of those below K, one with
// V[0] < 0 the first exact zero, K (or, when K = p, the smallest
// denominator); K = 0 and V[0] > 0 leave only zeros and index 0. This at
// every length of the alpha transform (B 16 to 88: 16 to 128 points a line)
// and workgroup size; items read window b / 2.
TEST_F(So3Test, PeakCandidatesAreTheFirstLargestOfEachLine) {
  const uint32_t n = 4, div = 2, windows = 2;
  pm_test::add_phase(engine(), pm_test::sheets_from_terms(kOrderFour, 201), 201);
  std::mt19937_64 rng(17);
  for (uint32_t B : {16u, 32u, 53u, 88u}) {
    SCOPED_TRACE(::testing::Message() << "B " << B);
    Result<ShPlan*> plan = pm_test::plan_for_phases(engine(), B);
    ASSERT_TRUE(plan.ok());
    const PhaseHarmonics& e = plan.value()->phases[0];
    const uint32_t p = plan.value()->p, nb = p / 2 + 1, nc = e.nc, pairs = sh_pair_count(B);
    std::uniform_real_distribution<float> uni(-1, 1);
    std::vector<std::complex<float>> g(size_t{n} * pairs, 0.0f);
    for (uint32_t b = 0; b < n; ++b) {
      // Index l alone is the pair (0, l), so orders above 0 stay zero and the correlation is
      // constant along α up to rounding.
      for (uint32_t l = 0; l < B; ++l) g[size_t{b} * pairs + l] = {uni(rng), uni(rng)};
    }
    upload(stage().coefficients, g);
    const size_t lines = size_t{nb} * nc;
    std::vector<uint32_t> cut(windows * lines), order(p);
    std::vector<float> rden(cut.size() * p);
    for (size_t c = 0; c < cut.size(); ++c) {
      cut[c] = std::uniform_int_distribution<uint32_t>(0, p)(rng);
      for (uint32_t ia = 0; ia < p; ++ia) order[ia] = ia;
      std::shuffle(order.begin(), order.end(), rng);
      // Spacing the values 1/p apart keeps the gaps far above float rounding, so the largest
      // product is unambiguous.
      for (uint32_t ia = 0; ia < p; ++ia) rden[c * p + ia] = ia < cut[c] ? 0.5f + float(order[ia]) / p : 0.0f;
    }
    upload(c_, rden);
    for (uint32_t wg : {16u, 64u, 256u}) {
      SCOPED_TRACE(::testing::Message() << "wg_fft " << wg);
      engine().sh_plans.wg_fft = wg;
      ASSERT_EQ(so3_peak_search(stage(), e, n, BindEntry{0, c_.index, 0, 0}, div), ErrorCode::None);
      const auto values = read<float>(stage().candidate_values, n * lines);
      const auto indices = read<uint32_t>(stage().candidate_indices, n * lines);
      const auto spectrum = read<std::complex<float>>(stage().spectrum, size_t{n} * nb * B * nc);
      size_t wrong = 0, checked = 0;
      for (uint32_t b = 0; b < n; ++b) {
        for (size_t c = 0; c < lines; ++c) {
          // Line c splits into β index c / nc and γ index c % nc. The row chosen here is 0 of the
          // B rows stored for that β, the part of the spectrum that is constant along α.
          const double v0 = spectrum[((size_t{b} * nb + c / nc) * B) * nc + c % nc].real();
          // Lines whose V[0] is near 0 are decided by the rounding of the
          // other terms.
          if (std::abs(v0) < 1e-3) continue;
          ++checked;
          const size_t w = (b / div) * lines + c;
          const uint32_t k = cut[w];
          const float* r = &rden[w * p];
          uint32_t ia = 0;
          // Say r starts 0.7, 1.2, 0.9 and then zeros, with cut 3. For v0 > 0 the largest product
          // is at 1. For v0 < 0 the first three products are negative and the first zero, at 3,
          // wins. With cut 0 the loop does not run and ia stays 0; the strict comparison keeps the
          // earliest index on a tie.
          if (v0 > 0) {
            for (uint32_t i = 1; i < k; ++i) ia = r[i] > r[ia] ? i : ia;
          } else if (k < p) {
            ia = k;
          } else {
            for (uint32_t i = 1; i < p; ++i) ia = r[i] < r[ia] ? i : ia;
          }
          const double value = v0 * r[ia];
          const size_t line = b * lines + c;
          // The stored index counts cells within one item, so it has no item offset, while the
          // candidate arrays do.
          if (std::abs(values[line] - value) > 1e-5 * std::max(1.0, std::abs(v0)) || indices[line] != c * p + ia) {
            if (++wrong <= 5) {
              ADD_FAILURE() << "item " << b << " line " << c << " cut " << k << " V0 " << v0 << ": value "
                            << values[line] << " at " << indices[line] % p << ", want " << value << " at " << ia;
            }
          }
        }
      }
      EXPECT_EQ(wrong, 0u);
      // The skip above must not empty the test: over half of the lines have to be compared.
      EXPECT_GT(checked, n * lines / 2);
    }
  }
}

// The peak search against the whole correlation volume of the same
// patterns (so3_volume, whose alpha transform keeps every value): each
// line's candidate is a largest value of its line, the record's score the
// largest of all, and its angles the parabolas through the volume's
// neighbours of that cell; the same for every workgroup size. Random
// patterns with every m, at the register paths of a_peak (lines of 32, 64
// and 128 points) with 16, 32 and 64 gamma cells.
TEST_F(So3Test, PeakSearchAgreesWithTheCorrelationVolume) {
  const uint32_t n = 3, side = 201;
  const std::vector<ShTerm> order_two = {{2, 2, {0.8, 0.3}}, {3, 2, {0.4, -0.5}}, {4, 0, 0.6}, {5, 4, {0.3, 0.2}},
                                         {6, 2, {-0.3, 0.4}}, {7, 6, {0.2, -0.2}}};
  pm_test::add_phase(engine(), pm_test::sheets_from_terms(order_two, side), side);
  pm_test::add_phase(engine(), pm_test::sheets_from_terms(kOrderFour, side), side);
  std::mt19937_64 rng(23);
  struct Case {
    uint32_t B, phase, fold;
  };
  // The γ cells are p/fold: p = 64 at B 32 gives 32 for fold 2 and 16 for fold 4, and B 53 and 88
  // at fold 4 give 32 and 64.
  for (const Case& t : {Case{32, 0, 2}, Case{32, 1, 4}, Case{53, 1, 4}, Case{88, 1, 4}}) {
    SCOPED_TRACE(::testing::Message() << "B " << t.B << " fold " << t.fold);
    Result<ShPlan*> plan = pm_test::plan_for_phases(engine(), t.B);
    ASSERT_TRUE(plan.ok());
    const PhaseHarmonics& e = plan.value()->phases[t.phase];
    ASSERT_EQ(e.fold, t.fold);
    const uint32_t B = t.B, p = plan.value()->p, nb = p / 2 + 1, nc = e.nc, pairs = sh_pair_count(B);
    const size_t cells = size_t{nb} * nc * p;
    std::normal_distribution<float> normal;
    std::vector<std::complex<float>> g(size_t{n} * pairs);
    for (uint32_t b = 0; b < n; ++b) {
      for (uint32_t m = 0; m < B; ++m) {
        for (uint32_t l = m; l < B; ++l) g[size_t{b} * pairs + sh_pair(m, l, B)] = {normal(rng), m ? normal(rng) : 0.0f};
      }
    }
    // The same coefficients go to both inputs, window_coefficients for the volume here and
    // coefficients for the search below, so that both correlate the same patterns.
    upload(stage().window_coefficients, g);
    ASSERT_EQ(so3_volume(stage(), e, e.volume_f, n, a_), ErrorCode::None);
    const auto volume = read<float>(a_, n * cells);
    std::uniform_real_distribution<float> uni(0.5f, 1.5f);
    std::vector<float> rden(cells);
    // Denominators away from zero that differ from cell to cell can move the peak off the bare
    // correlation's maximum, so using the wrong cell's factor shows up.
    for (float& r : rden) r = uni(rng);
    upload(c_, rden);
    upload(stage().coefficients, g);

    std::vector<float> first_values;
    std::vector<So3Peak> first_peaks;
    for (uint32_t wg : {16u, 64u, 256u}) {
      SCOPED_TRACE(::testing::Message() << "wg_fft " << wg);
      engine().sh_plans.wg_fft = wg;
      ASSERT_EQ(so3_peak_search(stage(), e, n, BindEntry{0, c_.index, 0, 0}, n), ErrorCode::None);
      const auto values = read<float>(stage().candidate_values, n * nb * nc);
      const auto indices = read<uint32_t>(stage().candidate_indices, n * nb * nc);
      const auto peaks = read<So3Peak>(stage().peaks, n);
      const auto best = read<uint32_t>(stage().best, 2 * n);
      if (first_values.empty()) {
        first_values = values;
        first_peaks = peaks;
      } else {
        EXPECT_EQ(std::memcmp(values.data(), first_values.data(), values.size() * 4), 0);
        EXPECT_EQ(std::memcmp(peaks.data(), first_peaks.data(), n * sizeof(So3Peak)), 0);
      }
      for (uint32_t b = 0; b < n; ++b) {
        const float* v = &volume[b * cells];
        auto score = [&](size_t c) { return double(v[c]) * rden[c]; };
        double largest = 0, top = -1e30;
        for (size_t c = 0; c < cells; ++c) {
          largest = std::max(largest, std::fabs(score(c)));
          top = std::max(top, score(c));
        }
        // Volume and search round differently, so equality is judged relative to the largest score
        // of the item.
        const double tol = 1e-5 * largest;
        size_t wrong = 0;
        for (size_t line = 0; line < size_t{nb} * nc; ++line) {
          double line_top = -1e30;
          for (uint32_t ia = 0; ia < p; ++ia) line_top = std::max(line_top, score(line * p + ia));
          const size_t k = size_t{b} * nb * nc + line;
          // The index is checked by its score and not by its value: two cells that tie within the
          // tolerance may swap places, but the index must stay on this line.
          const bool ok = std::abs(values[k] - line_top) <= tol && indices[k] / p == line &&
                          score(indices[k]) >= line_top - tol;
          if (!ok && ++wrong <= 5) {
            ADD_FAILURE() << "item " << b << " line " << line << ": " << values[k] << " at " << indices[k] % p
                          << ", largest " << line_top;
          }
        }
        EXPECT_EQ(wrong, 0u) << "item " << b;
        EXPECT_NEAR(peaks[b].score, top, tol) << "item " << b;
        // The parabolas through the neighbours of the best cell.
        const uint32_t index = best[2 * b + 1], ia = index % p, iq = (index / p) % nc, j = index / (p * nc);
        ASSERT_LT(j, nb);
        auto at = [&](uint32_t jj, uint32_t qq, uint32_t aa) { return score((size_t{jj} * nc + qq) * p + aa); };
        auto parabola = [](double lo, double mid, double hi) {
          const double den = lo - 2 * mid + hi;
          // A second difference that is not negative means no maximum, so the offset is 0. For 1,
          // 3, 2 it is −3 and the offset 0.5·(1 − 2)/−3 ≈ 0.167 cells toward the larger neighbour,
          // limited to half a cell.
          return den >= -1e-12 ? 0.0 : std::clamp(0.5 * (lo - hi) / den, -0.5, 0.5);
        };
        const double vb = at(j, iq, ia), step = 2 * M_PI / p;
        // α and γ are periodic, so their neighbours wrap round: at ia = 0 the left one is p − 1. β
        // ends at the poles, and j = 0 or p/2 gets no refinement.
        const double da = parabola(at(j, iq, (ia + p - 1) % p), vb, at(j, iq, (ia + 1) % p));
        const double dg = parabola(at(j, (iq + nc - 1) % nc, ia), vb, at(j, (iq + 1) % nc, ia));
        const double db = j > 0 && j < p / 2 ? parabola(at(j - 1, iq, ia), vb, at(j + 1, iq, ia)) : 0.0;
        EXPECT_NEAR(peaks[b].alpha, (ia + da) * step, 1e-3) << "item " << b;
        EXPECT_NEAR(peaks[b].beta, (j + db) * step, 1e-3) << "item " << b;
        EXPECT_NEAR(peaks[b].gamma, (iq + dg) * step, 1e-3) << "item " << b;
      }
    }
  }
}

TEST_F(So3Test, SeedsPairItemsWithPeaksFromOut0) {
  const uint32_t n = 3, out0 = 2;
  std::vector<SphereItem> items(n);
  for (uint32_t b = 0; b < n; ++b) items[b] = SphereItem{{1.5f * b, -2.0f, 30.0f + b}, float(b + 7)};
  // The two records before out0 must be skipped, so item 0 takes peaks[2]. The q are not of unit
  // length; a copy that normalised them would fail the bytewise comparison.
  std::vector<So3Peak> peaks(out0 + n);
  for (uint32_t k = 0; k < out0 + n; ++k) peaks[k] = So3Peak{{0.5f + k, 0.1f * k, -0.2f, 0.3f}, 9.0f, 1, 2, 3};
  upload(a_, items);
  upload(b_, peaks);
  const pm_test::TestDetector d = pm_test::make_detector(60, 60, 0.5, false);
  ASSERT_EQ(seed_from_peaks(engine().refine, session(), d.window, a_, b_, out0, n), ErrorCode::None);
  const auto poses = read<float>(engine().refine.poses, 8 * n);
  for (uint32_t b = 0; b < n; ++b) {
    EXPECT_EQ(std::memcmp(&poses[8 * b], &items[b], 16), 0) << b;
    EXPECT_EQ(std::memcmp(&poses[8 * b + 4], peaks[out0 + b].q, 16), 0) << b;
  }
}

// Hostile inputs: a detector with NaN fields scores 0 at the first cell; a
// master holding NaN detects nothing and its peaks stay on the grid; no
// items write nothing.
TEST_F(So3Test, NaNGeometryNaNMasterAndNoItems) {
  const uint32_t B = 16, side = 201;
  pm_test::add_phase(engine(), pm_test::sheets_from_terms(kOrderFour, side), side);
  std::vector<float> nan_sheets = pm_test::sheets_from_terms(kOrderFour, side);
  // One NaN among the samples. The same terms without it give fold 4; with it no symmetry may be
  // claimed, because that would drop coefficients or fold the grid without ground.
  nan_sheets[side * side / 2 + side / 2] = std::nanf("");
  pm_test::add_phase(engine(), nan_sheets, side);
  Result<ShPlan*> plan = pm_test::plan_for_phases(engine(), B);
  ASSERT_TRUE(plan.ok());
  PhaseHarmonics& good = plan.value()->phases[0];
  PhaseHarmonics& bad = plan.value()->phases[1];
  EXPECT_EQ(bad.order, 1u);
  EXPECT_FALSE(bad.mirror || bad.inversion);

  pm_test::TestDetector d = pm_test::make_detector(60, 60, 0.5, false);
  d.window.c0[2] = std::nanf("");
  SphereItem item;
  std::copy(d.t, d.t + 3, item.t);
  upload(b_, std::vector<float>(16, 0.0f));
  ASSERT_EQ(so3_denominators(stage(), good, b_, &item, 1, d.window, good.denominators), ErrorCode::None);
  upload(stage().coefficients, std::vector<std::complex<float>>(2 * sh_pair_count(B), {0.3f, 0.1f}));
  ASSERT_EQ(so3_peak_search(stage(), good, 2, BindEntry{0, good.denominators.index, 0, 0}, 2), ErrorCode::None);
  for (const So3Peak& k : read<So3Peak>(stage().peaks, 2)) {
    // A NaN score or angle would fail these comparisons too, as NaN equals nothing.
    EXPECT_EQ(k.score, 0.0f);
    EXPECT_EQ(k.alpha + k.beta + k.gamma, 0.0f);
  }

  const size_t cells = size_t{17} * bad.nc * 32;
  upload(c_, std::vector<float>(cells, 1.0f));
  ASSERT_EQ(so3_peak_search(stage(), bad, 2, BindEntry{0, c_.index, 0, 0}, 2), ErrorCode::None);
  // Every cell is NaN: the peak stays at a grid cell, within half a step.
  const float half = float(M_PI / 32);
  for (const So3Peak& k : read<So3Peak>(stage().peaks, 2)) {
    for (float a : {k.alpha, k.beta, k.gamma}) {
      // Both bounds are false for NaN, so this also shows that the angles are finite. The lower
      // bound is below 0 because the parabola may move a peak at cell 0 back by half a step.
      EXPECT_GE(a, -half);
      EXPECT_LE(a, float(2 * M_PI) + half);
    }
    EXPECT_NEAR(k.q[0] * k.q[0] + k.q[1] * k.q[1] + k.q[2] * k.q[2] + k.q[3] * k.q[3], 1.0f, 1e-5f);
  }

  // No items: the peaks and the poses keep what they held.
  const std::vector<float> sentinel(16, 5.0f);
  upload(stage().peaks, sentinel);
  upload(engine().refine.poses, sentinel);
  ASSERT_EQ(so3_peak_search(stage(), good, 0, BindEntry{0, good.denominators.index, 0, 0}, 1), ErrorCode::None);
  // With no items the contents of the item buffer do not matter, so whichever slot has a buffer
  // will do; a_ is not filled in this test.
  ASSERT_EQ(seed_from_peaks(engine().refine, session(), d.window, a_.index ? a_ : b_, stage().peaks, 0, 0),
            ErrorCode::None);
  EXPECT_EQ(read<float>(stage().peaks, 16), sentinel);
  EXPECT_EQ(read<float>(engine().refine.poses, 16), sentinel);
}

// Patterns simulated from the nickel master at random orientations are
// found again by the whole chain (transform, denominators of the detector
// window, peak search) to within one grid step.
TEST_F(So3Test, SimulatedNickelPatternsAreFoundWithinOneGridStep) {
  PM_SAMPLE(path, "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5");
  engine().settings = Settings{};
  engine().geometry = Geometry{};
  engine().geometry.pc_x = 0.425;
  engine().geometry.pc_y = 0.213;
  engine().geometry.pc_z = 0.501;
  ASSERT_TRUE(load_master_phase(engine(), path).ok());
  const uint32_t H = 60, W = 60, n = 8, B = 32;
  std::vector<float> dummy(4 * H * W, 1.0f);
  ASSERT_EQ(pm_set_patterns(handle(), dummy.data(), dummy.size() * 4, 2, 2, 2, H, W), 0);
  std::mt19937_64 rng(21);
  std::normal_distribution<double> normal;
  std::vector<float> q(4 * n);
  for (uint32_t b = 0; b < n; ++b) {
    double v[4], norm = 0;
    for (double& x : v) norm += (x = normal(rng)) * x;
    for (int i = 0; i < 4; ++i) q[4 * b + i] = float(v[i] / std::sqrt(norm));
  }
  // Every pattern uses scan cell 0, so the eight share one detector frame and differ in
  // orientation alone.
  std::vector<uint64_t> cells(n, 0);
  std::vector<float> patterns(size_t{n} * H * W);
  ASSERT_EQ(simulate_patterns(engine(), 0, cells.data(), n, q.data(), q.size(), PatternVariant::Full, patterns.data(),
                              patterns.size()),
            ErrorCode::None);
  for (uint32_t b = 0; b < n; ++b) standardize(&patterns[size_t{b} * H * W], size_t{H} * W);
  upload(a_, patterns);

  Result<ShPlan*> plan = sh_plan_for(engine(), B, uint8_t(PatternVariant::Full));
  ASSERT_TRUE(plan.ok());
  PhaseHarmonics& e = plan.value()->phases[0];
  Result<DetectorModel> model = detector_uniform(engine(), PatternVariant::Full);
  Result<Vec3d> t = detector_frame(engine(), engine().geometry, PatternVariant::Full);
  ASSERT_TRUE(model.ok() && t.ok());
  std::vector<SphereItem> items(n);
  for (uint32_t b = 0; b < n; ++b) items[b] = SphereItem{{float(t.value()[0]), float(t.value()[1]), float(t.value()[2])}, float(b)};
  // One window is built, from item 0, as the frame is the same for the others; the divisor n in
  // the search then maps the eight items to it.
  ASSERT_EQ(so3_denominators(stage(), e, a_, items.data(), 1, model.value(), e.denominators), ErrorCode::None);
  // Centring and unit norm, together with the denominators, make the score a normalised
  // correlation, which is why it may exceed 1 by no more than numerical error below.
  ASSERT_EQ(sphere_transform(stage(), a_, items.data(), n, model.value(), kSphereCentre | kSphereUnitNorm,
                             stage().coefficients, stage().statistics),
            ErrorCode::None);
  ASSERT_EQ(so3_peak_search(stage(), e, n, BindEntry{0, e.denominators.index, 0, 0}, n), ErrorCode::None);
  const auto peaks = read<So3Peak>(stage().peaks, n);
  const double step = 2 * M_PI / plan.value()->p;
  for (uint32_t b = 0; b < n; ++b) {
    const Quat truth{q[4 * b], q[4 * b + 1], q[4 * b + 2], q[4 * b + 3]};
    const Quat found{peaks[b].q[0], peaks[b].q[1], peaks[b].q[2], peaks[b].q[3]};
    // The crystal's rotations give equivalent orientations, and the search may return another one
    // than the simulation used, so the angle is the smallest over the group.
    const double angle = disorientation_angle(truth, found, engine().phases[0].rotation_group);
    EXPECT_LT(angle, step) << "item " << b << " score " << peaks[b].score;
    EXPECT_GT(peaks[b].score, 0.3f) << b;
    EXPECT_LE(peaks[b].score, 1.01f) << b;
  }
  pm_close_scan(handle());
}

}  // namespace
}  // namespace pm
