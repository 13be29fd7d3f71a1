// Synthetic scans: the truth they report, their patterns against the
// simulations, the Poisson draws, cancellation and refused inputs.
#include "prep/synthesize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/random.h"
#include "gpu/test_engine.h"
#include "support/python_fixtures.h"
#include "support/sample_files.h"

namespace {

using namespace pm;
using pm_test::GpuTest;

// Runs the scan synthesis through the C interface and checks both of its products: the
// orientation, phase and grain written for each cell, and the pattern set installed as the
// engine's source. Tests add phases first, set the toy scan by JSON, then call synthesize(), which
// copies both products into a Toy. Expected values are rebuilt independently, by repeating the
// random draws on the CPU or by simulating single cells and scaling them. Events queue up until
// drained, so a test that reads the log drains it before the run it examines. The Poisson
// generator is also tested directly, without the fixture.
const char* const kNickelMaster = "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";

// Copies of one run's products, so that they survive the next run replacing the source. q holds
// four floats a cell, the other truth arrays one entry a cell.
struct Toy {
  std::vector<float> q;
  std::vector<int32_t> phase, grain;
  std::vector<float> patterns;  // the installed source
  int32_t result = 0;
};

class Synthesize : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    engine().settings = Settings{};
    engine().geometry = Geometry{};
    // Discards anything already queued, because some tests compare the complete list of matching
    // events.
    drain_events();
  }
  void TearDown() override {
    clear_phases(engine());
    pm_close_scan(handle());
    engine().settings = Settings{};
  }

  void add_analytic() {
    const std::string dir = pm::testing::python_fixture_dir("sim_masters.py");
    // The path length is passed explicitly: "/analytic.h5" adds 12 characters to the directory.
    ASSERT_GE(pm_add_phase(handle(), (dir + "/analytic.h5").c_str(), dir.size() + 12), 0) << take_error();
  }
  void add_nickel(const std::string& path) {
    ASSERT_GE(pm_add_phase(handle(), path.data(), path.size()), 0) << take_error();
  }
  // Takes a partial set of keys. Tests build on earlier calls and count on settings that are not
  // named keeping their values.
  void configure(const std::string& json) { ASSERT_EQ(pm_configure(handle(), json.data(), json.size()), 0) << json; }

  Toy synthesize() {
    const Settings& s = engine().settings;
    const uint64_t n = uint64_t{s.toy_rows} * s.toy_cols;
    Toy toy;
    // No valid result is -7: quaternion components lie within -1 to 1, blank phases are -1 and
    // grains start at 0. A cell left unwritten therefore shows up in the comparisons.
    toy.q.assign(4 * n, -7.0f);
    toy.phase.assign(n, -7);
    toy.grain.assign(n, -7);
    toy.result = pm_synthesize(handle(), toy.q.data(), toy.phase.data(), toy.grain.data(), n);
    // Copies whatever memory source is installed after the call, even when the call failed; the
    // cancellation test needs this to look at the patterns left behind.
    if (engine().source.kind == SourceKind::Memory) {
      const float* p = reinterpret_cast<const float*>(engine().source.patterns.get());
      toy.patterns.assign(p, p + engine().source.pattern_bytes / 4);
    }
    return toy;
  }

  // Reading consumes the events: the loop ends when pm_events returns 0 bytes, and a later call
  // sees just what was logged since.
  std::string drain_events() {
    std::string all;
    char buf[65536];
    while (uint64_t len = pm_events(handle(), buf, sizeof buf)) all.append(buf, len);
    return all;
  }
  // Returns whole lines containing the text, in log order, and relies on each event ending in a
  // newline, which the step to end + 1 passes over.
  static std::vector<std::string> lines_with(const std::string& events, const std::string& what) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < events.size()) {
      size_t end = events.find('\n', start);
      const std::string line = events.substr(start, end - start);
      if (line.find(what) != std::string::npos) out.push_back(line);
      start = end + 1;
    }
    return out;
  }
};

TEST_F(Synthesize, DefaultsAreRepeatableAndLogged) {
  PM_SAMPLE(master, kNickelMaster);
  ASSERT_NO_FATAL_FAILURE(add_nickel(master));
  const Toy first = synthesize();
  ASSERT_EQ(first.result, 0) << take_error();
  const std::string events = drain_events();
  EXPECT_EQ(lines_with(events, "toy scan"),
            std::vector<std::string>{"{\"kind\":\"log\",\"text\":\"toy scan: 48 \u00d7 64 patterns of 60 \u00d7 60, 24 grains "
                                     "of 1 phase(s), 0 blank cells, contrast 1.00, 20.0000 electrons a pixel, seed 1\"}"});
  // Progress counts finished cells: two batches of 1165, then the remaining 742 of 48 × 64 = 3072.
  EXPECT_EQ(lines_with(events, "\"kind\":\"progress\""),
            (std::vector<std::string>{
                "{\"kind\":\"progress\",\"stage\":\"synthesize\",\"done\":1165,\"total\":3072}",
                "{\"kind\":\"progress\",\"stage\":\"synthesize\",\"done\":2330,\"total\":3072}",
                "{\"kind\":\"progress\",\"stage\":\"synthesize\",\"done\":3072,\"total\":3072}"}));
  PmScanInfo info;
  pm_scan_info(handle(), &info);
  EXPECT_EQ(info.rows, 48u);
  EXPECT_EQ(info.cols, 64u);
  EXPECT_EQ(info.pattern_height, 60u);
  EXPECT_EQ(info.pattern_width, 60u);
  const Toy second = synthesize();
  ASSERT_EQ(second.result, 0);
  EXPECT_EQ(first.q, second.q);
  EXPECT_EQ(first.phase, second.phase);
  EXPECT_EQ(first.grain, second.grain);
  ASSERT_EQ(first.patterns.size(), 3072u * 3600);
  // Compares the bytes, so the noise as well as the truth must repeat exactly for the same seeds.
  EXPECT_EQ(std::memcmp(first.patterns.data(), second.patterns.data(), first.patterns.size() * 4), 0);
  double sum = 0;
  for (float v : first.patterns) sum += v;
  EXPECT_NEAR(sum / first.patterns.size(), 20, 0.1);  // counts of mean Q
}

TEST_F(Synthesize, TruthFollowsTheSeededDraws) {
  add_analytic();
  add_analytic();  // two phases, so the phase draw matters
  configure(R"({"toy_rows":6,"toy_cols":9,"toy_height":8,"toy_width":8,"toy_grains":7,"toy_seed":42,"toy_counts":0})");
  // 7 grains fit in the 54 cells; 1000 do not and are cut to 54, which the truth and the log must
  // both show.
  for (uint32_t grains : {7u, 1000u}) {
    SCOPED_TRACE(grains);
    engine().settings.toy_grains = grains;
    const Toy toy = synthesize();
    ASSERT_EQ(toy.result, 0) << take_error();
    const uint32_t g = std::min<uint32_t>(grains, 54);
    RandomGenerator rng = RandomGenerator::seeded(42);
    struct G {
      double x, y, q[4];
      int32_t phase;
    };
    std::vector<G> centres(g);
    // The order of draws is part of what is tested: x, y, four normals, then the phase, grain by
    // grain. Moving, adding or dropping one draw shifts all later values from the same generator.
    for (G& c : centres) {
      c.x = rng.uniform() * 9;
      c.y = rng.uniform() * 6;
      double z[4], l = 0;
      for (double& v : z) l += (v = rng.normal()) * v;
      // A quaternion and its negative are the same rotation, so the sign is fixed by making the
      // first component non-negative. For example (-1, 1, 1, 1) turns into (1, -1, -1, -1) before
      // the division.
      for (int i = 0; i < 4; ++i) c.q[i] = (z[0] < 0 ? -z[i] : z[i]) / std::sqrt(l);
      c.phase = static_cast<int32_t>(rng.below(2));
    }
    for (uint32_t cell = 0; cell < 54; ++cell) {
      // Distances are taken from cell centres in units of cells, row by row: cell 10 of a 9-column
      // scan lies at (1.5, 1.5).
      const double x = cell % 9 + 0.5, y = cell / 9 + 0.5;
      size_t best = 0;
      for (size_t i = 1; i < g; ++i) {
        const double d = std::pow(x - centres[i].x, 2) + std::pow(y - centres[i].y, 2);
        // The strict comparison gives a tie to the grain with the lower index.
        if (d < std::pow(x - centres[best].x, 2) + std::pow(y - centres[best].y, 2)) best = i;
      }
      ASSERT_EQ(toy.grain[cell], static_cast<int32_t>(best)) << cell;
      ASSERT_EQ(toy.phase[cell], centres[best].phase) << cell;
      for (int i = 0; i < 4; ++i) ASSERT_EQ(toy.q[4 * cell + i], static_cast<float>(centres[best].q[i])) << cell;
    }
    const std::string log = lines_with(drain_events(), "toy scan")[0];
    EXPECT_NE(log.find(", " + std::to_string(g) + " grains of 2 phase(s)"), std::string::npos) << log;
  }
}

TEST_F(Synthesize, SpreadAndBlankCells) {
  add_analytic();
  configure(R"({"toy_rows":48,"toy_cols":64,"toy_height":8,"toy_width":8,"toy_counts":0})");
  const Toy plain = synthesize();
  ASSERT_EQ(plain.result, 0) << take_error();
  // A spread of 2 degrees: the RMS angle to the spread-free orientations.
  configure(R"({"toy_spread_deg":2})");
  const Toy spread = synthesize();
  ASSERT_EQ(spread.result, 0);
  double squares = 0;
  for (size_t c = 0; c < plain.grain.size(); ++c) {
    double dot = 0;
    for (int i = 0; i < 4; ++i) dot += double(plain.q[4 * c + i]) * spread.q[4 * c + i];
    // The dot product of two unit quaternions is the cosine of half the angle between them, so
    // 0.99985 means about 2 degrees. The absolute value treats q and -q as equal, and the cap at 1
    // keeps rounding from making acos return NaN.
    const double angle = 2 * std::acos(std::min(std::fabs(dot), 1.0)) * 180 / M_PI;
    squares += angle * angle;
  }
  EXPECT_NEAR(std::sqrt(squares / plain.grain.size()), 2, 0.1);
  // Spread turns the orientations within a grain but must leave the assignment of cells to grains
  // alone.
  EXPECT_EQ(spread.grain, plain.grain);
  // 30 % blank cells, within four binomial deviations.
  configure(R"({"toy_spread_deg":0,"toy_blank":0.3})");
  // Drops the lines of the two earlier runs, so that element [0] below belongs to the blank run.
  drain_events();
  const Toy blank = synthesize();
  ASSERT_EQ(blank.result, 0);
  size_t blanks = 0;
  for (int32_t p : blank.phase) blanks += p == -1;
  const double n = blank.phase.size();
  // 0.21 is 0.3 × 0.7, the variance of one blank-or-not draw. With 3072 cells the tolerance comes
  // to about 0.033.
  EXPECT_NEAR(blanks / n, 0.3, 4 * std::sqrt(0.21 / n));
  EXPECT_NE(lines_with(drain_events(), "toy scan")[0].find(", " + std::to_string(blanks) + " blank cells"), std::string::npos);
  // Every cell blank: nothing simulated, no progress, n blank cells logged.
  configure(R"({"toy_blank":1,"toy_counts":20})");
  // Zeroes the counters so that the dispatch check covers this run alone.
  session().counts = GpuCounts{};
  const Toy empty = synthesize();
  ASSERT_EQ(empty.result, 0);
  EXPECT_EQ(session().counts.dispatches, 0u);
  const std::string events = drain_events();
  EXPECT_TRUE(lines_with(events, "progress").empty());
  EXPECT_NE(lines_with(events, "toy scan")[0].find(", 3072 blank cells"), std::string::npos);
  for (int32_t p : empty.phase) ASSERT_EQ(p, -1);
}

// Noise-free patterns are the simulations at the truth, scaled by the scan's
// mean and minimum and mixed with the background.
TEST_F(Synthesize, NoiseFreePatternsAreTheScaledSimulations) {
  PM_SAMPLE(master, kNickelMaster);
  ASSERT_NO_FATAL_FAILURE(add_nickel(master));
  add_analytic();
  configure(R"({"toy_rows":5,"toy_cols":6,"toy_height":30,"toy_width":40,"toy_grains":6,"toy_counts":0,"toy_seed":3})");
  struct Mix {
    double contrast, sigma;
  };
  for (const Mix mix : {Mix{1, 0}, Mix{0.5, 0.3}, Mix{0.2, 0.1}}) {
    SCOPED_TRACE(mix.contrast);
    engine().settings.toy_contrast = mix.contrast;
    engine().settings.toy_background_sigma = mix.sigma;
    const Toy toy = synthesize();
    ASSERT_EQ(toy.result, 0) << take_error();
    std::map<int32_t, int> phases;
    for (int32_t p : toy.phase) ++phases[p];
    // Guards the test itself: if the seed gave all grains one phase, the scaling across phases
    // would go untested.
    ASSERT_EQ(phases.size(), 2u);  // both phases present
    const size_t n = toy.phase.size(), pixels = 1200;
    std::vector<float> sims(n * pixels);
    for (size_t c = 0; c < n; ++c) {
      const uint64_t cell = c;
      // Simulates each cell alone, with its own phase and its reported orientation, so the truth
      // arrays are checked along with the pixels.
      ASSERT_EQ(pm_simulate(handle(), toy.phase[c], &cell, &toy.q[4 * c], 1, 0, &sims[c * pixels], pixels), 0);
    }
    double sum = 0, minimum = INFINITY;
    for (float v : sims) {
      sum += v;
      minimum = std::min(minimum, double(v));
    }
    // One scale serves the whole scan, not one per pattern: subtracting the minimum and
    // multiplying by k gives a mean of 1. With mean 3 and minimum 1, k is 0.5 and a sample of 5
    // becomes 2.
    const double k = 1 / (sum / sims.size() - minimum);
    const std::vector<double> profile = background_profile(30, 40, mix.sigma);
    double worst = 0;
    for (size_t i = 0; i < sims.size(); ++i) {
      // The background repeats in each pattern, hence the index modulo the 1200 pixels. At
      // contrast 1 its weight is zero and just the simulation remains.
      const double expected = (1 - mix.contrast) * profile[i % pixels] + mix.contrast * k * (sims[i] - minimum);
      worst = std::max(worst, std::fabs(expected - toy.patterns[i]));
    }
    EXPECT_LT(worst, 1e-5);
  }
}

TEST(PoissonDeviates, MomentsAndFrequencies) {
  RandomGenerator rng = RandomGenerator::seeded(9);
  for (double lambda : {0.0, 0.5, 3.0, 9.99, 10.0, 30.0, 1000.0, 1e5}) {
    SCOPED_TRACE(lambda);
    constexpr int kDraws = 100000;
    double sum = 0, squares = 0;
    std::map<int64_t, int> counts;
    for (int i = 0; i < kDraws; ++i) {
      const double k = poisson_deviate(rng, lambda);
      ASSERT_GE(k, 0);
      ASSERT_EQ(k, std::floor(k));
      sum += k;
      squares += k * k;
      ++counts[static_cast<int64_t>(k)];
    }
    const double mean = sum / kDraws, variance = squares / kDraws - mean * mean;
    // Draws are non-negative, so a zero sum proves each one was zero. The remaining checks are
    // skipped because they divide by lambda or take its logarithm.
    if (lambda == 0) {
      EXPECT_EQ(sum, 0);
      continue;
    }
    // Five standard errors of the mean: at lambda 1000 that is 5 × 0.1 = 0.5.
    EXPECT_NEAR(mean, lambda, 5 * std::sqrt(lambda / kDraws));
    EXPECT_NEAR(variance / lambda, 1, 5 * std::sqrt(2.0 / kDraws) + 0.01);
    if (lambda == 3 || lambda == 30) {
      for (int64_t k = static_cast<int64_t>(lambda) - 3; k <= static_cast<int64_t>(lambda) + 3; ++k) {
        // The Poisson probability is formed from logarithms, with lgamma(k + 1) as ln k!, which
        // avoids large powers and factorials.
        const double p = std::exp(-lambda + k * std::log(lambda) - std::lgamma(k + 1.0));
        EXPECT_NEAR(counts[k], kDraws * p, 5 * std::sqrt(kDraws * p)) << k;
      }
    }
  }
}

// A first output of 0 makes U exactly -0.5, where the rejection expression is
// -inf: the draw is rejected on the double and the next one taken.
TEST(PoissonDeviates, InfiniteCandidateIsRejected) {
  for (double lambda : {10.0, 30.0, 1e5}) {
    RandomGenerator rng = RandomGenerator::from_state(0, 1, 2, 0);
    const double k = poisson_deviate(rng, lambda);
    EXPECT_TRUE(std::isfinite(k)) << lambda;
    EXPECT_GE(k, 0) << lambda;
  }
}

TEST_F(Synthesize, NoiseSeedsAndTinyBackgrounds) {
  add_analytic();
  // With every cell blank no simulation enters the patterns, so the runs below can differ in their
  // noise but not in grains or orientations.
  configure(R"({"toy_rows":4,"toy_cols":4,"toy_height":60,"toy_width":60,"toy_blank":1,"toy_contrast":0.5})");
  const Toy a = synthesize();
  configure(R"({"toy_seed":2})");
  const Toy b = synthesize();
  configure(R"({"toy_noise_seed":5})");
  const Toy c = synthesize();
  configure(R"({"toy_seed":3})");
  const Toy d = synthesize();
  for (const Toy* t : {&a, &b, &c, &d}) ASSERT_EQ(t->result, 0);
  EXPECT_NE(a.patterns, b.patterns);  // the noise follows toy_seed
  // Between these runs toy_seed goes from 2 to 3 while the noise seed stays at 5, so equal
  // patterns show that the noise ignores toy_seed.
  EXPECT_EQ(c.patterns, d.patterns);  // unless toy_noise_seed is set
  // A background of 1e-4 of the width on an even side: every plain
  // exponential underflows; the profile still has mean 1.
  configure(R"({"toy_background_sigma":1e-4})");
  const Toy tiny = synthesize();
  ASSERT_EQ(tiny.result, 0);
  double sum = 0;
  for (float v : tiny.patterns) {
    ASSERT_FALSE(std::isnan(v));
    sum += v;
  }
  EXPECT_NEAR(sum / tiny.patterns.size(), 20, 0.5);
  const std::vector<double> profile = background_profile(60, 60, 1e-4);
  // On 60 pixels the centre falls between four pixels, which share the whole sum of 3600 equally:
  // 3600 / 4 = 900 each, and the corner gets 0.
  EXPECT_EQ(profile[29 * 60 + 29], 900);
  EXPECT_EQ(profile[0], 0);
}

TEST_F(Synthesize, CancelLeavesTheZeroSetAndTheTruth) {
  add_analytic();
  std::atomic<bool> stop{false};
  // Cancels over and over, since a single call could land before the run has started.
  std::thread canceller([&] {
    while (!stop.load()) pm_cancel(handle());
  });
  const Toy toy = synthesize();
  stop.store(true);
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  EXPECT_EQ(toy.result, -1);
  EXPECT_EQ(take_error(), "synthesize: Cancelled");
  // Even a cancelled run leaves a full-sized source, all zeros, while the grains and phases are
  // already complete.
  ASSERT_EQ(toy.patterns.size(), 3072u * 3600);
  for (float v : toy.patterns) ASSERT_EQ(v, 0.0f);
  for (int32_t g : toy.grain) ASSERT_GE(g, 0);
  for (int32_t p : toy.phase) ASSERT_EQ(p, 0);
}

TEST_F(Synthesize, RefusedCallsKeepThePreviousSource) {
  std::vector<float> old(4 * 64, 1.0f);
  ASSERT_EQ(pm_set_patterns(handle(), old.data(), old.size() * 4, 2, 2, 2, 8, 8), 0);
  std::vector<float> q(4 * 3072);
  std::vector<int32_t> phase(3072), grain(3072);
  EXPECT_EQ(pm_synthesize(handle(), q.data(), phase.data(), grain.data(), 3072), -1);
  EXPECT_EQ(take_error(), "synthesize: NoPhases");
  add_analytic();
  // The cell count must equal rows × columns exactly; 3071 is one short of the default 48 × 64.
  EXPECT_EQ(pm_synthesize(handle(), q.data(), phase.data(), grain.data(), 3071), -1);
  EXPECT_EQ(take_error(), "synthesize: BadLength");
  EXPECT_EQ(pm_synthesize(handle(), q.data(), nullptr, grain.data(), 3072), -1);
  EXPECT_EQ(take_error(), "synthesize: BadLength");
  // 4096 × 4096 patterns of 1024 × 1024 floats: 64 TiB.
  configure(R"({"toy_rows":4096,"toy_cols":4096,"toy_height":1024,"toy_width":1024})");
  const uint64_t n = 4096ull * 4096;
  // n matches the configured grid, so the length check passes and the memory check is reached. The
  // arrays hold 3072 cells only, so the refusal has to come before the truth is written.
  EXPECT_EQ(pm_synthesize(handle(), q.data(), phase.data(), grain.data(), n), -1);
  EXPECT_EQ(take_error(), "synthesize: OutOfMemory");
  PmScanInfo info;
  pm_scan_info(handle(), &info);
  // The 2 × 2 scan of 8 × 8 patterns from the start is still installed after all the refusals.
  EXPECT_EQ(info.rows, 2u);
  EXPECT_EQ(info.pattern_height, 8u);
}

}  // namespace
