// The pattern queries on the device: raw patterns of the sample scans at
// each binning, averaged and prepared patterns against the references,
// pattern statistics and a phase's filtered master.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/test_engine.h"
#include "phase/phase.h"
#include "prep/binning.h"
#include "prep/nlpar_reference.h"
#include "prep/prep_fixtures.h"
#include "prep/prep_reference.h"
#include "support/sample_files.h"

namespace pm {
namespace {

// Checks the pattern, statistics and master queries of the C interface against values worked out
// on the CPU. Each test puts data in the engine, either by opening a sample scan or by handing
// over synthetic patterns, sets options through JSON, then queries and compares. The settings, the
// open scan and the phases live in the engine behind the handle rather than in the fixture, so
// they are reset around each test. Within a test the order matters: a query answers for the
// settings last configured, and the caller's buffer must have the length those settings give.
class PatternQueryTest : public pm_test::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    engine().settings = Settings{};
    engine().geometry = Geometry{};
  }
  void TearDown() override {
    clear_phases(engine());
    pm_close_scan(handle());
    engine().settings = Settings{};
  }
  // A failed ASSERT returns from this helper only, so the calling test still runs on to its next
  // line.
  static void configure(const std::string& json) {
    ASSERT_EQ(pm_configure(handle(), json.data(), json.size()), 0) << take_error();
  }
  // Mode 0 asks for the raw pattern and mode 1 for the prepared one; px is the sample count after
  // binning. The check is an EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  static std::vector<float> pattern(uint64_t cell, uint32_t mode, uint64_t px) {
    std::vector<float> out(px);
    EXPECT_EQ(pm_pattern(handle(), cell, mode, 0, out.data(), px), 0) << take_error();
    return out;
  }
};

// The nickel scans in every format the samples hold.
const char* const kNickelScans[] = {
    "kikuchipy_h5ebsd/patterns.h5",   "bruker_h5ebsd/patterns.h5", "edax_h5ebsd/patterns.h5",
    "edax_binary/edax_binary.up1",    "edax_binary/edax_binary.up2", "oxford_binary/patterns.ebsp",
};

TEST_F(PatternQueryTest, RawPatternsOfTheSampleScansAtEachBinning) {
  if (!testing::samples_present()) GTEST_SKIP() << testing::samples_missing_text();
  for (const char* name : kNickelScans) {
    SCOPED_TRACE(name);
    const std::string path = *testing::sample_path(name);
    ASSERT_EQ(pm_open_scan(handle(), path.data(), path.size()), 0) << take_error();
    const auto got = pattern(0, 0, 3600);
    // Literal samples pin down the decoding and orientation without going through bin_patterns,
    // which supplies the other expected values.
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 4), (std::vector<float>{90, 90, 94, 105}));
    for (uint64_t cell : {0, 8}) {
      // The 16-bit EDAX file holds the same counts as the 8-bit one.
      std::vector<uint8_t> raw = test::nickel_pattern_bytes(path, cell);
      std::vector<float> want(3600);
      // 3600 bytes for a 60 × 60 pattern give 1 byte per sample, 7200 give 2.
      const uint32_t bytes = static_cast<uint32_t>(raw.size() / 3600);
      ASSERT_EQ(bin_patterns(raw.data(), 1, 60, 60, bytes, want.data(), want.size(), 1), ErrorCode::None);
      EXPECT_EQ(pattern(cell, 0, 3600), want);
      // Comparing pointers is enough here, since name is copied from the array itself. Only cell 8
      // of the first scan goes on to the binned cases.
      if (cell != 8 || name != kNickelScans[0]) continue;
      for (double factor : {2.0, 1.5}) {
        SCOPED_TRACE(factor);
        configure("{\"binning\":" + std::to_string(factor) + "}");
        // 60 / 2 = 30 and 60 / 1.5 = 40 pixels a side.
        const uint32_t side = factor == 2 ? 30 : 40;
        std::vector<float> binned(side * side);
        ASSERT_EQ(bin_patterns(raw.data(), 1, 60, 60, 1, binned.data(), binned.size(), factor), ErrorCode::None);
        EXPECT_EQ(pattern(cell, 0, binned.size()), binned);
        // Back to full size, or the next scan's queries for 3600 samples would no longer match the
        // pattern length.
        configure("{\"binning\":1}");
      }
    }
  }
}

TEST_F(PatternQueryTest, NickelStatisticsAreThoseOfTheStoredSamples) {
  if (!testing::samples_present()) GTEST_SKIP() << testing::samples_missing_text();
  const std::string path = *testing::sample_path("kikuchipy_h5ebsd/patterns.h5");
  ASSERT_EQ(pm_open_scan(handle(), path.data(), path.size()), 0) << take_error();
  // Binning does not touch the statistics.
  configure(R"({"binning":2})");
  const uint64_t cells[2] = {0, 8};
  // Two floats per cell, mean then deviation: cell 0 fills stats[0] and [1], cell 8 fills [2] and
  // [3].
  float stats[4];
  ASSERT_EQ(pm_pattern_stats(handle(), cells, 2, stats, 4), 0) << take_error();
  EXPECT_FLOAT_EQ(stats[0], static_cast<float>(523589.0 / 3600));
  EXPECT_FLOAT_EQ(stats[2], static_cast<float>(526011.0 / 3600));
  for (int i = 0; i < 2; ++i) {
    const auto raw = test::nickel_pattern_bytes(path, cells[i]);
    double sum = 0, sum2 = 0;
    for (uint8_t v : raw) sum += v, sum2 += static_cast<double>(v) * v;
    const double mean = sum / 3600;
    // The population deviation: the divisor is 3600, not 3599.
    EXPECT_FLOAT_EQ(stats[2 * i + 1], static_cast<float>(std::sqrt(sum2 / 3600 - mean * mean)));
  }
}

TEST_F(PatternQueryTest, PreparedPatternIsTheAverageNormalised) {
  const auto map = nlpar_ref::two_grains(7, 9, 16, 16, 12, 41);
  ASSERT_EQ(pm_set_patterns(handle(), map.values.data(), map.values.size() * 4, 2, 7, 9, 16, 16), 0);
  configure(R"({"nlpar":true,"nlpar_radius":1,"nlpar_iterations":2,"static_background":"none",)"
            R"("dynamic_background":"none","mask":false})");
  // The JSON gives no lambda, so the 0.7 here has to equal the setting's default.
  const auto ref = nlpar_ref::average(map, 1, 2, 0.7);
  // Two opposite corners, whose windows are cut by the map edge, and the centre, 31 = 3 · 9 + 4.
  for (uint64_t cell : {0, 31, 62}) {
    SCOPED_TRACE(cell);
    pm_test::Image want = ref.averaged[cell];
    pm_test::normalize(want, 1, 16, 16, pm_test::Mask{});
    // At unit norm a typical pixel of 256 is 1 / 16 = 0.0625, so the tolerance is 1e-4 of that.
    EXPECT_LT(pm_test::max_abs_diff(pattern(cell, 1, 256), want), 1e-4 * 0.0625);
  }
}

TEST_F(PatternQueryTest, MasterImageIsThePhasesFilteredMaster) {
  Phase phase;
  phase.name = "two sheets";
  phase.side = 17;
  phase.sheets.resize(2 * 17 * 17);
  for (size_t i = 0; i < phase.sheets.size(); ++i) phase.sheets[i] = static_cast<float>(std::sin(0.37 * i));
  // The engine gets a copy, so the local phase keeps the unfiltered sheets for the comparisons
  // below.
  engine().phases.push_back(phase);
  std::vector<float> out(2 * 17 * 17);
  // Without a source the master is the raw sheets.
  ASSERT_EQ(pm_master_image(handle(), 0, out.data(), out.size()), 0) << take_error();
  EXPECT_EQ(out, phase.sheets);

  std::vector<float> patterns(4 * 3600, 1.0f);
  ASSERT_EQ(pm_set_patterns(handle(), patterns.data(), patterns.size() * 4, 2, 2, 2, 60, 60), 0);
  configure(R"({"clahe":true})");
  ASSERT_EQ(pm_master_image(handle(), 0, out.data(), out.size()), 0) << take_error();
  // This shows that the query returns the stored master, and the next check that CLAHE changed it;
  // whether the filter itself is right is not tested here.
  EXPECT_EQ(out, engine().phases[0].masters[0].host);
  EXPECT_NE(out, phase.sheets);

  struct Case {
    uint32_t phase;
    float* out;
    uint64_t len;
    const char* error;
  };
  // With one phase loaded, index 1 is the first past the end. A length one short and a null buffer
  // of the right length give the same error.
  for (const Case c : {Case{1, out.data(), out.size(), "master_image: NoSuchPhase"},
                       Case{0, out.data(), out.size() - 1, "master_image: BadLength"},
                       Case{0, nullptr, out.size(), "master_image: BadLength"}}) {
    EXPECT_EQ(pm_master_image(handle(), c.phase, c.out, c.len), -1);
    EXPECT_EQ(take_error(), c.error);
  }
}

}  // namespace
}  // namespace pm
