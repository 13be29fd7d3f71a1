/*
 * Drives the exported phase calls against the registry held in an Engine, and compares what they
 * report with the Engine's own list of phases. In the add and info tests a failing call returns -1
 * and leaves its text in the Engine, where take_error reads and empties it. Those tests load
 * generated master files, while the orientation test fills in a Phase by hand and needs no file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "engine/engine.h"
#include "pallomir.h"
#include "phase/phase.h"
#include "phase/symmetry.h"
#include "support/python_fixtures.h"

namespace pm {
namespace {

// The error text is counted, not terminated, so the copy goes by length and is cut at the buffer
// size. Resetting the length keeps an old error from passing as the result of the next call.
std::string take_error(Engine& e) {
  char buf[1024];
  const size_t n = std::min(e.error_len, sizeof buf);
  std::memcpy(buf, e.error_text, n);
  e.error_len = 0;
  return std::string(buf, n);
}

class AddPhase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    masters_ = pm::testing::python_fixture_dir("npz_masters.py");
    // The archive tests' files are borrowed for the failure cases: broken zips, and a readable one
    // that holds no master pattern.
    archives_ = pm::testing::python_fixture_dir("npz_archives.py");
  }
  void SetUp() override { ASSERT_FALSE(masters_.empty() || archives_.empty()); }
  void TearDown() override { clear_phases(engine_); }

  int32_t add(const std::string& path) {
    return pm_add_phase(handle_from(&engine_), path.data(), path.size());
  }
  std::string scratch(const std::string& name, const std::string& bytes) {
    const std::string p = masters_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is used.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // googletest builds a new fixture object for each test, so each starts with its own Engine and
  // an empty registry.
  Engine engine_;
  static std::string masters_, archives_;
};
std::string AddPhase::masters_, AddPhase::archives_;

TEST_F(AddPhase, AddsDescribesAndClearsPhases) {
  PmEngine* h = handle_from(&engine_);
  EXPECT_EQ(pm_phase_count(h), 0u);
  ASSERT_EQ(add(masters_ + "/Ni.npz"), 0) << take_error(engine_);
  ASSERT_EQ(add(masters_ + "/Ni_deflated.npz"), 1) << take_error(engine_);
  EXPECT_EQ(pm_phase_count(h), 2u);

  PmPhaseInfo info;
  // The record is filled with a nonzero pattern first, so the fields expected to be 0 pass only if
  // the call writes them.
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(pm_phase_info(h, 0, &info), 0);
  EXPECT_EQ(info.side, 81u);
  EXPECT_EQ(info.point_group, 32u);
  EXPECT_EQ(info.space_group, 225u);
  EXPECT_EQ(info.laue_class, 11u);
  EXPECT_EQ(info.rotation_order, 0u);
  EXPECT_EQ(info.mirror, 0u);
  EXPECT_EQ(info.inversion, 0u);
  EXPECT_EQ(info.reserved, 0u);
  EXPECT_EQ(info.voltage, 20.0);
  EXPECT_STREQ(info.name, "Ni");
  // "Ni" and its terminator take bytes 0 to 2; the rest of the 64-byte field must be zeroed too.
  for (size_t i = 3; i < 64; ++i) ASSERT_EQ(info.name[i], 0) << i;

  // The cubic master obeys all 48 operators of m-3m; both copies agree.
  const Phase& p0 = engine_.phases[0];
  EXPECT_EQ(p0.operators.size(), 48u);
  EXPECT_EQ(engine_.phases[1].operators, p0.operators);
  EXPECT_EQ(engine_.phases[1].name, "Ni_deflated");
  EXPECT_EQ(phase_log_text(0, p0), "phase 0: Ni (vendrel, 81 px, point group m-3m)");

  // An index past the count fails and leaves the record alone.
  std::memset(&info, 0x5C, sizeof info);
  EXPECT_EQ(pm_phase_info(h, 2, &info), -1);
  EXPECT_EQ(take_error(engine_), "phase_info: NoSuchPhase");
  // The fill pattern is still there, which shows that the failed call wrote nothing.
  EXPECT_EQ(info.side, 0x5C5C5C5Cu);

  pm_clear_phases(h);
  EXPECT_EQ(pm_phase_count(h), 0u);
  EXPECT_EQ(add(masters_ + "/Ni.npz"), 0) << "indices start again at 0";
}

TEST_F(AddPhase, FailuresRecordTheirErrorAndLeaveTheRegistryAlone) {
  // One good phase is added first, so each failure below can be seen to leave the count at 1.
  ASSERT_EQ(add(masters_ + "/Ni.npz"), 0);
  struct Case {
    std::string path;
    const char* text;
  };
  const Case cases[] = {
      {masters_ + "/does-not-exist.npz", "add_phase: FileNotFound"},
      {scratch("three.bin", "abc"), "add_phase: EndOfFile"},
      {scratch("text.txt", "just some text, no master in here\n"), "add_phase: NotAMasterPattern"},
      {archives_ + "/tiny.npz", "add_phase: NotAZip"},
      {archives_ + "/bad_central_sig.npz", "add_phase: BadZip"},
      {archives_ + "/stored.npz", "add_phase: NotAMasterPattern"},
      {masters_ + "/missing_pg_operators.npz", "add_phase: NotAMasterPattern"},
      {masters_ + "/meta_unicode.npz", "add_phase: UnsupportedNpy"},
      {masters_ + "/huge_halfw.npz", "add_phase: OutOfMemory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add(c.path), -1) << c.path;
    EXPECT_EQ(take_error(engine_), c.text) << c.path;
    EXPECT_EQ(engine_.phases.size(), 1u);
  }
}

TEST_F(AddPhase, LongNamesAreCutInTheInfoRecord) {
  const std::string long_name(70, 'n');
  const std::string path = masters_ + "/" + long_name + ".npz";
  std::ifstream src(masters_ + "/Ni.npz", std::ios::binary);
  std::ofstream(path, std::ios::binary) << src.rdbuf();
  ASSERT_EQ(add(path), 0) << take_error(engine_);
  PmPhaseInfo info;
  ASSERT_EQ(pm_phase_info(handle_from(&engine_), 0, &info), 0);
  // The 64-byte field keeps 63 characters and a terminator, while the registry keeps all 70.
  EXPECT_EQ(std::string(info.name), std::string(63, 'n'));
  EXPECT_EQ(engine_.phases[0].name, long_name);
}

TEST(PhaseNames, FromPaths) {
  // An "@...:" prefix is dropped, then the name runs from the last slash or backslash to the last
  // dot after it. So "@x:/data/al.master.h5" gives "al.master", dots in directory names do not
  // count, and ".hidden" leaves an empty name because its only dot comes first.
  const std::pair<const char*, const char*> cases[] = {
      {"/data/Ni.npz", "Ni"},
      {"D:\\masters\\fe.h5", "fe"},
      {"@x:/data/al.master.h5", "al.master"},
      {"@x:al.h5", "al"},
      {"@:b.h5", "b"},
      {"@nocolon/c.h5", "c"},
      {"/data/.hidden", ""},
      {"/data/noext", "noext"},
      {"plain", "plain"},
      {"", ""},
      {"/dir.with.dots/file", "file"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(phase_name_from_path(path), name) << path;
}

TEST(PhaseOrientationExports, UseThePhaseGroupOrTheIdentityPastTheCount) {
  Engine engine;
  Phase cubic;
  cubic.rotation_group = 11;
  cubic.laue_class = 11;
  engine.phases.push_back(cubic);
  PmEngine* h = handle_from(&engine);

  const float s = 0.70710677f;
  // The scalar part comes first: cosine and sine of 45 degrees, half the rotation angle. A quarter
  // turn about z is a symmetry of the cubic group, so it reduces to the identity.
  float q[4] = {s, 0, 0, s};  // 90 degrees about z
  double euler[3];
  pm_reduce(h, 0, q, euler);
  EXPECT_FLOAT_EQ(q[0], 1.0f);
  EXPECT_NEAR(q[3], 0.0f, 1e-7);
  EXPECT_NEAR(euler[1], 0.0, 1e-7);

  // Past the count: only normalised with a positive w.
  float neg[4] = {-1, 0, 0, 0};
  pm_reduce(h, 5, neg, euler);
  EXPECT_EQ(neg[0], 1.0f);
  EXPECT_EQ(euler[0], 0.0);
  EXPECT_EQ(euler[1], 0.0);
  EXPECT_EQ(euler[2], 0.0);

  const float id[4] = {1, 0, 0, 0};
  const float quarter[4] = {s, 0, 0, s};
  EXPECT_NEAR(pm_disorientation(h, 0, id, quarter), 0.0, 1e-6);
  // Index 1 equals the count, so no symmetry is applied and the full quarter turn remains, where
  // phase 0 gives zero.
  EXPECT_NEAR(pm_disorientation(h, 1, id, quarter), 3.141592653589793 / 2, 1e-6);
  const float zero[4] = {0, 0, 0, 0};
  // Zero quaternions have no direction to normalise, yet the result must be 0 and not NaN.
  EXPECT_EQ(pm_disorientation(h, 0, zero, zero), 0.0);
  // Unlike pm_phase_info, these calls record no error for an index past the count.
  EXPECT_EQ(engine.error_len, 0u);
}

}  // namespace
}  // namespace pm
