// Spherical-harmonic plans on the real device: the GPU tables, the master
// entries with their detected symmetry, the cache and the phase queries.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "gpu/test_engine.h"
#include "index/sh_fixtures.h"
#include "index/sh_plan.h"
#include "support/sample_files.h"

namespace pm {
namespace {

using pm_test::ShTerm;

// Fixture for tests that add phases to an engine, build plans in its cache and compare the
// device's tables with host values. It undoes what a test leaves behind: plans, phases, events and
// lowered device limits.
class ShPlanTest : public pm_test::GpuTest {
 protected:
  // Runs even when a failed ASSERT ends the test body early, so the limits come back although the
  // test that lowered them stopped halfway.
  void TearDown() override {
    destroy_sh_plans(engine().sh_plans, session());
    clear_phases(engine());
    engine().events.bytes.clear();
    session().limits = saved_limits_;
  }
  void SetUp() override {
    GpuTest::SetUp();
    saved_limits_ = session().limits;
  }
  // The readback fills out no later than sync_gpu, so the vector must keep its storage until then.
  // count is in elements, the readback size in bytes.
  template <class T>
  std::vector<T> read(const BufferSlot& slot, size_t count) {
    std::vector<T> out(count);
    schedule_readback(session(), slot.index, out.data(), count * sizeof(T));
    EXPECT_EQ(sync_gpu(session()), ErrorCode::None);
    return out;
  }
  DeviceLimits saved_limits_;
};

TEST_F(ShPlanTest, GpuTablesHoldTheHostValuesInTheirLayouts) {
  pm_test::add_phase(engine(), pm_test::sheets_from_terms({{0, 0, 1}, {2, 0, 1}}, 65), 65);
  Result<ShPlan*> r = pm_test::plan_for_phases(engine(), 9);
  ASSERT_TRUE(r.ok());
  const ShPlan& plan = *r.value();
  const uint32_t B = 9, p = 32, pairs = 45;
  EXPECT_EQ(plan.p, p);
  EXPECT_EQ(plan.pair_count, pairs);
  Result<LegendreTables> t = legendre_tables(B, p, 2 * p);
  ASSERT_TRUE(t.ok());

  const auto rings = read<float>(plan.rings, 2 * p);
  const auto wplm = read<float>(plan.legendre, p / 2 * pairs);
  const auto pair_table = read<uint32_t>(plan.pairs, pairs);
  const auto wigner = read<float>(plan.wigner, (B + 1) / 2 * 2 * B * B);
  const auto tw = read<float>(plan.twiddles, 2048);
  for (uint32_t r = 0; r < p; ++r) {
    EXPECT_FLOAT_EQ(rings[2 * r], float(t.value().nodes[r]));
    EXPECT_FLOAT_EQ(rings[2 * r + 1], float(t.value().weights[r]));
  }
  for (uint32_t m = 0; m < B; ++m) {
    for (uint32_t l = m; l < B; ++l) {
      const uint32_t pair = sh_pair(m, l, B);
      // m = 2, l = 5 packs to 2·65536 + 5 = 131077.
      EXPECT_EQ(pair_table[pair], (m << 16) | l);
      for (uint32_t y = 0; y < p / 2; ++y) {
        // The device value already contains the ring weight and the longitude step 2π/64. The
        // index order differs as well: rings run fastest in the host table, pairs in the device
        // table.
        const double want = t.value().weights[y] * t.value().plm[pair * p + y] * 2 * M_PI / (2 * p);
        EXPECT_NEAR(wplm[y * pairs + pair], want, 1e-7 * (1 + std::fabs(want)));
      }
    }
  }
  // Rows 2c and 2c + 1 side by side; the row past the last (B odd) is zero.
  for (uint32_t a = 0; a <= B; ++a) {
    for (uint32_t b = 0; b < B; ++b) {
      for (uint32_t l = 0; l < B; ++l) {
        // For a = 3, b = 2, l = 5 the device index is ((1·9 + 5)·9 + 2)·2 + 1 = 257, the host
        // index (3 + 2·9)·9 + 5 = 194. The host table has no row a = 9, so that case must not
        // index it.
        EXPECT_EQ(wigner[(((a / 2) * B + l) * B + b) * 2 + a % 2],
                  a < B ? float(plan.wigner_host[(a + b * B) * B + l]) : 0.0f);
      }
    }
  }
  // Entry k is exp(−2πik/1024) as cosine, then sine: k = 256, a quarter turn, gives (0, −1).
  for (uint32_t i : {0u, 1u, 256u, 700u, 1023u}) {
    EXPECT_NEAR(tw[2 * i], std::cos(-2 * M_PI * i / 1024), 1e-7);
    EXPECT_NEAR(tw[2 * i + 1], std::sin(-2 * M_PI * i / 1024), 1e-7);
  }
}

// The synthetic masters' evaluator against the standard library's
// associated Legendre functions.
TEST(ShFixtures, EvaluatorMatchesStandardLegendreFunctions) {
  std::mt19937_64 rng(4);
  std::normal_distribution<double> normal;
  std::vector<ShTerm> terms;
  const uint32_t B = 20;
  std::vector<ComplexD> f(sh_pair_count(B));
  for (uint32_t l = 0; l < B; l += 3) {
    for (uint32_t m = 0; m <= l; m += 2) {
      // A real function has real coefficients at m = 0, so the imaginary part is left at zero
      // there.
      terms.push_back({l, m, {normal(rng), m ? normal(rng) : 0.0}});
      f[sh_pair(m, l, B)] = terms.back().c;
    }
  }
  for (int i = 0; i < 50; ++i) {
    Vec3 d{normal(rng), normal(rng), normal(rng)};
    const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    d = {d.x / n, d.y / n, d.z / n};
    EXPECT_NEAR(pm_test::sh_eval(f, B, d), pm_test::sh_value(terms, d), 1e-10);
  }
}

// log ends with the quote that closes the event text, so the line for a plain rotation order
// cannot match one that goes on with a mirror or an inversion.
struct SymmetryCase {
  std::vector<ShTerm> terms;
  uint32_t order;
  bool mirror, inversion;
  const char* log;
};

// Synthetic masters of every rotation order with the mirror and inversion
// combinations they can have, and a constant one.
TEST_F(ShPlanTest, EntriesDetectAndImposeTheMasterSymmetry) {
  const std::complex<double> a(1, 0.4), b(0.6, -0.3), c(0.5, 0.2);
  // The order is the greatest common divisor of the nonzero m; mirror needs l + m even in each
  // term, inversion an even l. For (1, 1), (2, 0), (3, 1) the sums 2, 2 and 4 give a mirror, and
  // the odd l rule out inversion. The constant master meets both conditions, yet must report order
  // 1 and neither flag.
  const std::vector<SymmetryCase> cases = {
      {{{1, 1, a}, {2, 1, b}, {3, 0, c}}, 1, false, false, "rotation order 1 about z\""},
      {{{1, 1, a}, {2, 0, b}, {3, 1, c}}, 1, true, false, "rotation order 1 about z, mirror\""},
      {{{2, 1, a}, {4, 3, b}}, 1, false, true, "rotation order 1 about z, inversion\""},
      {{{3, 2, a}, {2, 2, b}}, 2, false, false, "rotation order 2 about z\""},
      {{{2, 2, a}, {4, 2, b}, {2, 0, c}}, 2, true, true, "rotation order 2 about z, mirror, inversion\""},
      {{{3, 3, a}, {4, 3, b}, {1, 0, c}}, 3, false, false, "rotation order 3 about z\""},
      {{{3, 3, a}, {2, 0, b}}, 3, true, false, "rotation order 3 about z, mirror\""},
      {{{4, 3, a}, {2, 0, b}}, 3, false, true, "rotation order 3 about z, inversion\""},
      {{{5, 4, a}, {4, 4, b}}, 4, false, false, "rotation order 4 about z\""},
      {{{4, 4, a}, {4, 0, b}, {6, 4, c}}, 4, true, true, "rotation order 4 about z, mirror, inversion\""},
      {{{6, 6, a}, {7, 6, b}, {2, 0, c}}, 6, false, false, "rotation order 6 about z\""},
      {{{6, 6, a}, {2, 0, b}}, 6, true, true, "rotation order 6 about z, mirror, inversion\""},
      {{{0, 0, a}}, 1, false, false, "rotation order 1 about z\""},
  };
  const uint32_t side = 401, B = 16, p = 32;
  for (const SymmetryCase& k : cases) pm_test::add_phase(engine(), pm_test::sheets_from_terms(k.terms, side), side);
  Result<ShPlan*> r = pm_test::plan_for_phases(engine(), B);
  ASSERT_TRUE(r.ok());
  const std::string log = pm_test::take_events(engine());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const SymmetryCase& k = cases[i];
    const PhaseHarmonics& e = r.value()->phases[i];
    ASSERT_TRUE(e.valid);
    EXPECT_EQ(e.order, k.order);
    EXPECT_EQ(e.mirror, k.mirror);
    EXPECT_EQ(e.inversion, k.inversion);
    // The fold must divide the p = 32 grid points of a turn, so order 6 uses 2 and order 3 uses 1.
    // With B = 16, order 6 gives nc = 16, mu_max = 15/2 = 7 and mc = 15; order 4 gives nc = 8,
    // mu_max = 3 and mc = 7.
    const uint32_t fold = k.order == 4 ? 4 : (k.order % 2 == 0 ? 2 : 1);
    EXPECT_EQ(e.fold, fold);
    EXPECT_EQ(e.nc, p / fold);
    EXPECT_EQ(e.mu_max, (B - 1) / fold);
    EXPECT_EQ(e.mc, 2 * ((B - 1) / fold) + 1);
    // Inversion removes the odd degrees, so the sums over l can step by 2.
    EXPECT_EQ(e.l_step, k.inversion ? 2u : 1u);
    EXPECT_NE(e.volume_f.index, 0u);
    EXPECT_NE(e.volume_f2.index, 0u);
    // Index 0 means no buffer. The denominators depend on a detector window, so building the plan
    // leaves them empty.
    EXPECT_EQ(e.denominators.index, 0u);
    EXPECT_FALSE(e.denominator_key.built);
    const std::string line = "phase " + std::to_string(i) + ": bandwidth 16, " + k.log;
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    for (uint32_t m = 0; m < B; ++m) {
      for (uint32_t l = m; l < B; ++l) {
        // Exact zeros are required here, not small numbers: once an order is detected, sampling
        // noise at other m has to be cleared.
        if (m % k.order) EXPECT_EQ(e.f[sh_pair(m, l, B)], ComplexD(0, 0));
      }
    }
  }
}

// Coefficients of a known band-12 master come back after sampling the
// standardised sheets, and the square's mean is the master's power.
TEST_F(ShPlanTest, EntryCoefficientsMatchTheMasterTheyCameFrom) {
  std::mt19937_64 rng(12);
  std::normal_distribution<double> normal;
  std::vector<ShTerm> terms;
  for (uint32_t l = 0; l < 12; ++l) {
    for (uint32_t m = 0; m <= l; ++m) terms.push_back({l, m, {normal(rng), m ? normal(rng) : 0.0}});
  }
  // The plan's bandwidth exceeds the master's 12, so degrees 12 to 15 must come back as nearly
  // zero too.
  const uint32_t side = 1001, B = 16;
  pm_test::add_phase(engine(), pm_test::sheets_from_terms(terms, side), side);
  Result<ShPlan*> r = pm_test::plan_for_phases(engine(), B);
  ASSERT_TRUE(r.ok());
  const PhaseHarmonics& e = r.value()->phases[0];
  // Standardising only scales the terms above (0, 0); find the scale by
  // least squares, then every coefficient must follow it.
  double num = 0, den = 0, ref_norm = 0;
  for (const ShTerm& t : terms) {
    if (t.l == 0) continue;
    // The fit minimises Σ|f − s·c|² over a real s, which gives Re Σ conj(c)·f / Σ|c|². The (0, 0)
    // term is left out because standardising also shifts the mean.
    num += (std::conj(t.c) * e.f[sh_pair(t.m, t.l, B)]).real();
    den += std::norm(t.c);
  }
  const double scale = num / den;
  double worst = 0;
  for (uint32_t m = 0; m < B; ++m) {
    for (uint32_t l = std::max(m, 1u); l < B; ++l) {
      ComplexD want = 0;
      for (const ShTerm& t : terms) {
        if (t.l == l && t.m == m) want = scale * t.c;
      }
      ref_norm = std::max(ref_norm, std::abs(want));
      worst = std::max(worst, std::abs(e.f[sh_pair(m, l, B)] - want));
    }
  }
  EXPECT_LT(worst, 2e-4 * ref_norm);
  double power = 0;
  for (uint32_t m = 0; m < B; ++m) {
    // Terms with m > 0 count twice because the stored half stands for −m as well. The sum is then
    // the integral of f² over the sphere, and the (0, 0) coefficient of f² is that integral
    // divided by √(4π).
    for (uint32_t l = m; l < B; ++l) power += (m ? 2.0 : 1.0) * std::norm(e.f[sh_pair(m, l, B)]);
  }
  EXPECT_NEAR(e.f_square[0].real() * std::sqrt(4 * M_PI), power, 1e-9 * power);
}

// Through sh_plan_for, the raw master without a source and the filtered one
// of a 60 × 60 scan; a rebuilt master rebuilds the entry.
TEST_F(ShPlanTest, NickelMasterRawAndFilteredIsFourfoldWithMirrorAndInversion) {
  PM_SAMPLE(path, "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5");
  engine().settings = Settings{};
  engine().geometry = Geometry{};
  ASSERT_TRUE(load_master_phase(engine(), path).ok());
  for (bool with_scan : {false, true}) {
    SCOPED_TRACE(with_scan);
    if (with_scan) {
      // Four patterns of 60 × 60 floats. Their values do not matter: the test looks at the master
      // the scan leads to, not at a pattern result.
      std::vector<float> patterns(4 * 3600, 1.0f);
      ASSERT_EQ(pm_set_patterns(handle(), patterns.data(), patterns.size() * 4, 2, 2, 2, 60, 60), 0);
    }
    Result<ShPlan*> r = sh_plan_for(engine(), 32, 0);
    ASSERT_TRUE(r.ok());
    const PhaseHarmonics& e = r.value()->phases[0];
    EXPECT_EQ(e.generation, engine().phases[0].masters[0].generation);
    EXPECT_EQ(e.order, 4u);
    EXPECT_TRUE(e.mirror);
    EXPECT_TRUE(e.inversion);
    EXPECT_NE(pm_test::take_events(engine()).find("phase 0: bandwidth 32, rotation order 4 about z, mirror, inversion"),
              std::string::npos);
  }
  // Were the two equal, the second pass would have repeated the first on the same sheets and shown
  // nothing about the filtered master.
  if (engine().phases[0].masters[0].host == engine().phases[0].sheets) {
    ADD_FAILURE() << "the scan's filtered master should differ from the raw sheets";
  }
  pm_close_scan(handle());
}

TEST_F(ShPlanTest, NickelMasterIsFourfoldWithMirrorAndInversion) {
  PM_SAMPLE(path, "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5");
  ASSERT_TRUE(load_master_phase(engine(), path).ok());
  PmPhaseInfo info;
  ASSERT_EQ(pm_phase_info(handle(), 0, &info), 0);
  EXPECT_EQ(info.rotation_order, 0u);
  Result<ShPlan*> r = pm_test::plan_for_phases(engine(), 32);
  ASSERT_TRUE(r.ok());
  const PhaseHarmonics& e = r.value()->phases[0];
  EXPECT_EQ(e.order, 4u);
  EXPECT_TRUE(e.mirror);
  EXPECT_TRUE(e.inversion);
  ASSERT_EQ(pm_phase_info(handle(), 0, &info), 0);
  EXPECT_EQ(info.rotation_order, 4u);
  EXPECT_EQ(info.mirror, 1u);
  EXPECT_EQ(info.inversion, 1u);
  pm_clear_phases(handle());
  ASSERT_TRUE(load_master_phase(engine(), path).ok());
  ASSERT_EQ(pm_phase_info(handle(), 0, &info), 0);
  EXPECT_EQ(info.rotation_order, 0u);
  // The plan outlives the clearing of the phases, so r still points to it, but its entries are
  // gone and the query is back to 0.
  EXPECT_TRUE(r.value()->phases.empty());
}

// A master whose only non-fourfold part lies at l = 40: bandwidths above it
// see order 2, below it order 4, and the phase query follows the plan used
// last.
TEST_F(ShPlanTest, PhaseInfoFollowsTheMostRecentlyUsedPlan) {
  const uint32_t side = 1001;
  pm_test::add_phase(engine(), pm_test::sheets_from_terms({{4, 4, 1}, {4, 0, 0.8}, {40, 2, 0.3}}, side), side);
  PmPhaseInfo info;
  // The term at l = 40 has m = 2, so 48 sees gcd(4, 2) = 2 and 32 sees 4. The third step finds the
  // plan for 48 in the cache and must still move the query back to it.
  for (auto [B, order] : {std::pair{48u, 2u}, {32u, 4u}, {48u, 2u}}) {
    ASSERT_TRUE(pm_test::plan_for_phases(engine(), B).ok());
    ASSERT_EQ(pm_phase_info(handle(), 0, &info), 0);
    EXPECT_EQ(info.rotation_order, order) << B;
    EXPECT_EQ(info.mirror, 1u);
    EXPECT_EQ(info.inversion, 1u);
  }
}

TEST_F(ShPlanTest, CacheEvictsTheLeastRecentlyUsedAndRebuildsOnlyOnChange) {
  pm_test::add_phase(engine(), pm_test::sheets_from_terms({{2, 2, 1}, {3, 1, 0.5}}, 129), 129);
  ShPlanCache& cache = engine().sh_plans;
  for (uint32_t B = 8; B <= 13; ++B) ASSERT_TRUE(pm_test::plan_for_phases(engine(), B).ok());
  ASSERT_EQ(cache.plans.size(), 6u);

  // A repeated call only refreshes the stamp: no build, no log.
  pm_test::take_events(engine());
  ShPlan* eight = cache.plans[0];
  const uint32_t volume = eight->phases[0].volume_f.index;
  Result<ShPlan*> again = pm_test::plan_for_phases(engine(), 8);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), eight);
  EXPECT_EQ(cache.current, eight);
  EXPECT_EQ(eight->phases[0].volume_f.index, volume);
  EXPECT_EQ(pm_test::take_events(engine()), "");
  EXPECT_EQ(eight->stamp, cache.uses);

  // The seventh bandwidth evicts 9, now the oldest; its slot takes the last.
  ASSERT_TRUE(pm_test::plan_for_phases(engine(), 14).ok());
  // Before the call the slots hold 8 to 13 in order. The repeated call made 8 newer than 9, so 9
  // leaves, 13 moves into its slot and 14 goes to the end.
  std::vector<uint32_t> bands;
  for (ShPlan* plan : cache.plans) bands.push_back(plan->bandwidth);
  EXPECT_EQ(bands, (std::vector<uint32_t>{8, 13, 10, 11, 12, 14}));

  // A new generation or another variant rebuilds the entry and logs it.
  for (auto [variant, generation] : {std::pair<uint8_t, uint32_t>{0, 2}, {1, 2}}) {
    // The second pass keeps generation 2 and changes just the variant, so the variant alone must
    // be enough for a rebuild.
    Result<ShPlan*> r = pm_test::plan_for_phases(engine(), 8, variant, generation);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()->phases[0].generation, generation);
    EXPECT_EQ(r.value()->phases[0].variant, variant);
    EXPECT_NE(pm_test::take_events(engine()).find("phase 0: bandwidth 8, rotation order 1 about z"),
              std::string::npos);
  }
  EXPECT_EQ(sync_gpu(session()), ErrorCode::None);
}

// Volumes or denominator tables beyond one storage binding are refused
// before a buffer is made; the entry stays empty and a later call with room
// completes it.
TEST_F(ShPlanTest, OversizedEntriesFailWithOutOfMemoryAndLeaveNothing) {
  pm_test::add_phase(engine(), pm_test::sheets_from_terms({{1, 1, 1}, {2, 0, 0.5}}, 129), 129);
  // B = 16, fold 1: the volume is 16·16·31·8 = 63488 bytes, the table
  // 17·32·32·4 = 69632 bytes.
  for (uint64_t limit : {63487u, 69631u}) {
    // Each limit is one byte short of a size: 63487 refuses the volume, while 69631 admits the
    // 63488-byte volume and refuses the table.
    session().limits.max_storage_buffer_binding_size = limit;
    Result<ShPlan*> r = pm_test::plan_for_phases(engine(), 16);
    EXPECT_EQ(r.error(), ErrorCode::OutOfMemory);
    // The plan itself stays cached after a refusal, so the second attempt reuses it and the count
    // remains 1.
    ASSERT_EQ(engine().sh_plans.plans.size(), 1u);
    const PhaseHarmonics& e = engine().sh_plans.plans[0]->phases[0];
    EXPECT_FALSE(e.valid);
    EXPECT_TRUE(e.f.empty());
    EXPECT_EQ(e.volume_f.index, 0u);
    EXPECT_EQ(e.volume_f2.index, 0u);
  }
  session().limits = saved_limits_;
  Result<ShPlan*> r = pm_test::plan_for_phases(engine(), 16);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value()->phases[0].valid);
}

// Teardown with plans of several bandwidths and work recorded but never
// synced releases everything (checked by the sanitizer pass).
TEST(ShPlanTeardown, DestroyWithPlansAndUnsyncedWork) {
  PmEngine* handle = pm_test::create_vulkan_engine();
  ASSERT_NE(handle, nullptr);
  Engine& engine = *engine_from(handle);
  pm_test::add_phase(engine, pm_test::sheets_from_terms({{2, 2, 1}, {1, 0, 0.5}}, 65), 65);
  for (uint32_t B : {8u, 16u, 12u}) ASSERT_TRUE(pm_test::plan_for_phases(engine, B).ok());
  const pm_test::TestDetector d = pm_test::make_detector(16, 16, 0.5, false);
  SphereItem item;
  std::copy(d.t, d.t + 3, item.t);
  BufferSlot patterns;
  ensure_buffer(engine.gpu, patterns, 16 * 16 * 4);
  ASSERT_EQ(sphere_transform(engine.spherical, patterns, &item, 1, d.window, 3, engine.spherical.coefficients,
                             engine.spherical.statistics),
            ErrorCode::None);
  // Declared before pm_destroy and alive past it, so a copy still pending at teardown has a valid
  // target.
  std::vector<float> never_read(4);
  schedule_readback(engine.gpu, engine.spherical.statistics.index, never_read.data(), 16);
  pm_destroy(handle);
}

}  // namespace
}  // namespace pm
