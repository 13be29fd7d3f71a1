// The chance level on the real device: pm_chance and its log line, what
// makes it recompute, and its errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "index/match_fixture.h"

namespace pm_test {
namespace {

// Calls pm_chance through the handle and reads the event log to tell a fresh computation from
// stored values: a computation leaves one line per phase, and a call that finds the values valid
// leaves none. chance_lines() does the counting around an action, and the tests change settings,
// geometry, scan or phases between calls. Values need both a phase and a scan, so the nickel
// master is added and a toy scan synthesized before them, and a test skips where the samples are
// absent.
class Chance : public MatchTest {
 protected:
  // Counts the "chance, phase" lines an action leaves.
  size_t chance_lines(const std::function<void()>& action, std::string* last = nullptr) {
    // Drops lines left by earlier steps so that only those of the action are counted.
    drain();
    action();
    const auto lines = lines_with(drain(), "\"chance, phase ");
    // Without a matching line, last keeps its old content, so check the count before relying on
    // it.
    if (last != nullptr && !lines.empty()) *last = lines.back();
    return lines.size();
  }
  // A fatal assertion needs a void function and leaves only this helper; the calling test carries
  // on after a failure.
  void chance(uint32_t phase, float* out) { ASSERT_EQ(pm_chance(handle(), phase, out), 0) << take_error(); }
};

TEST_F(Chance, ValuesAndTheirLogLine) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  // 4 x 6 = 24 cells is below the sample limit of 256, so every cell is used and the line must say
  // 24 patterns.
  configure(R"({"toy_rows":4,"toy_cols":6,"accept_z":3})");
  synthesize();
  float v[2] = {0, 0};
  std::string line;
  ASSERT_EQ(chance_lines([&] { chance(0, v); }, &line), 1u);
  EXPECT_GT(v[0], 0.0f);
  EXPECT_LT(v[0], 0.2f);
  // The spread has a floor of 1e-6, which keeps a z score from dividing by zero.
  EXPECT_GE(v[1], 1e-6f);
  // Turns a z score back into an NMI: with a median of 0.05 and a spread of 0.01, z 3 would be
  // 0.08.
  const double value = 3.0 * double(v[1]) + double(v[0]);
  char want[256];
  std::snprintf(want, sizeof want,
                "\"chance, phase 0: NMI %.4f \xC2\xB1 %.4f over 24 patterns at random orientations; z 3 is NMI %.4f\"",
                double(v[0]), double(v[1]), value);
  EXPECT_NE(line.find(want), std::string::npos) << line << "\n" << want;
  // A second call finds the values valid.
  float again[2];
  ASSERT_EQ(chance_lines([&] { chance(0, again); }), 0u);
  EXPECT_EQ(again[0], v[0]);
  EXPECT_EQ(again[1], v[1]);
}

TEST_F(Chance, RecomputesOnlyWhenWhatItMeasuresChanges) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  configure(R"({"toy_rows":4,"toy_cols":6})");
  synthesize();
  float v[2];
  chance(0, v);
  auto move_pc = [&] {
    PmGeometry g;
    pm_get_geometry(handle(), &g);
    g.pc_x += 0.01;
    pm_set_geometry(handle(), &g);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    size_t lines;
  };
  const std::string master = *pm::testing::sample_path(kNickelMasterRel);
  // The cases share one engine and their changes add up, so order matters: accept_z has to precede
  // nmi_bins, whose line is expected to show z 7. Adding a phase recomputes both phases, hence two
  // lines, and loading the same file after a clear still counts as a change.
  const Case cases[] = {
      {"accept_z", [&] { configure(R"({"accept_z":7})"); }, 0},
      {"refine_iters", [&] { configure(R"({"refine_iters":3})"); }, 0},
      {"batch", [&] { configure(R"({"batch":16})"); }, 0},
      {"toy_seed setting", [&] { configure(R"({"toy_seed":9})"); }, 0},
      {"pc_span", [&] { configure(R"({"pc_span":0.1})"); }, 0},
      {"nmi_bins", [&] { configure(R"({"nmi_bins":12})"); }, 1},
      {"binning", [&] { configure(R"({"binning":2})"); }, 1},
      {"pattern centre", move_pc, 1},
      {"new toy scan", [&] { synthesize(); }, 1},
      {"a new phase", [&] { ASSERT_GE(pm_add_phase(handle(), master.data(), master.size()), 0); }, 2},
      {"clear and another master",
       [&] {
         pm_clear_phases(handle());
         ASSERT_GE(pm_add_phase(handle(), master.data(), master.size()), 0);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    std::string last;
    EXPECT_EQ(chance_lines([&] { chance(0, v); }, &last), c.lines);
    if (std::string(c.name) == "nmi_bins") {
      // The z of the line is the one set earlier in the table.
      EXPECT_NE(last.find("; z 7 is NMI "), std::string::npos) << last;
    }
  }
}

TEST_F(Chance, ComputedOnceForANewPhaseThenMatching) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  configure(R"({"toy_rows":3,"toy_cols":4})");
  synthesize();
  float v[2];
  // The first pm_chance rebuilds the masters inside; matching then finds
  // the values valid.
  EXPECT_EQ(chance_lines([&] { chance(0, v); }), 1u);
  EXPECT_EQ(chance_lines([&] { index_cells(first_cells(2)); }), 0u);
}

TEST_F(Chance, Errors) {
  // Sentinels that no refused call may overwrite; the last line of the test checks the first one.
  float v[2] = {-1, -1};
  EXPECT_EQ(pm_chance(handle(), 0, v), -1);
  EXPECT_EQ(take_error(), "chance: NoPhases");
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  EXPECT_EQ(pm_chance(handle(), 0, v), -1);
  EXPECT_EQ(take_error(), "chance: NoScan");
  configure(R"({"toy_rows":2,"toy_cols":3})");
  synthesize();
  EXPECT_EQ(pm_chance(handle(), 0, nullptr), -1);
  EXPECT_EQ(take_error(), "chance: BadLength");
  // The null call must have been refused before computing. Otherwise the values would already be
  // valid and the next call would leave no line.
  drain();
  EXPECT_EQ(pm_chance(handle(), 1, v), -1);
  EXPECT_EQ(take_error(), "chance: NoSuchPhase");
  // Computed before the index was refused.
  EXPECT_EQ(lines_with(drain(), "\"chance, phase ").size(), 1u);
  EXPECT_EQ(v[0], -1.0f);
}

}  // namespace
}  // namespace pm_test
