// Phases through the C interface: adding .npz masters, the phase-info record,
// clearing, and the orientation exports.
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pallomir.h"
#include "support/api_engine.h"
#include "support/python_fixtures.h"

namespace {

// Loads generated .npz master patterns as phases and follows the phase list through adding,
// describing, a failed add and clearing. The files are made once for the suite and shared, while
// the engine is set up for each test. The orientation calls take a phase index, and the same 90
// degree turn is passed with a loaded and an unloaded index to show the effect of symmetry.
class PhaseApi : public pm::testing::ApiEngineTest {
 protected:
  static void SetUpTestSuite() { masters_ = pm::testing::python_fixture_dir("npz_masters.py"); }
  void SetUp() override {
    // Checked before an engine is set up, so missing fixtures fail at once.
    ASSERT_FALSE(masters_.empty());
    ApiEngineTest::SetUp();
  }

  int32_t add(const std::string& path) { return pm_add_phase(engine_, path.data(), path.size()); }

  static std::string masters_;
};
std::string PhaseApi::masters_;

TEST_F(PhaseApi, AddInfoClearAndOrientations) {
  EXPECT_EQ(pm_phase_count(engine_), 0u);
  ASSERT_EQ(add(masters_ + "/Ni.npz"), 0) << error();
  EXPECT_EQ(pm_phase_count(engine_), 1u);

  PmPhaseInfo info;
  ASSERT_EQ(pm_phase_info(engine_, 0, &info), 0);
  EXPECT_EQ(info.side, 81u);
  EXPECT_EQ(info.point_group, 32u);
  EXPECT_EQ(info.space_group, 225u);
  EXPECT_EQ(info.laue_class, 11u);
  EXPECT_EQ(info.voltage, 20.0);
  EXPECT_STREQ(info.name, "Ni");
  EXPECT_EQ(pm_phase_info(engine_, 1, &info), -1);
  EXPECT_EQ(error(), "phase_info: NoSuchPhase");
  // Reading an error also clears it, so a second read is empty.
  EXPECT_EQ(error(), "");

  // 90 degrees about z is the identity under the cubic phase, not past the count.
  const float id[4] = {1, 0, 0, 0};
  // Scalar part first: cos 45° and sin 45°, half of the 90 degree turn.
  const float quarter[4] = {0.70710677f, 0, 0, 0.70710677f};
  EXPECT_NEAR(pm_disorientation(engine_, 0, id, quarter), 0.0, 1e-6);
  // Index 1 has no phase, so no symmetry applies and the full angle of π/2 remains.
  EXPECT_NEAR(pm_disorientation(engine_, 1, id, quarter), M_PI / 2, 1e-6);
  float q[4] = {0.70710677f, 0, 0, 0.70710677f};
  double euler[3];
  // Overwrites q with the reduced rotation and fills in the Euler angles.
  pm_reduce(engine_, 0, q, euler);
  EXPECT_NEAR(q[0], 1.0f, 1e-7);
  EXPECT_NEAR(euler[1], 0.0, 1e-7);
  float r[4] = {0.70710677f, 0, 0, 0.70710677f};
  pm_reduce(engine_, 1, r, euler);
  // Without symmetry the turn is kept, and its first Euler angle is 270 degrees.
  EXPECT_NEAR(euler[0], 1.5 * M_PI, 1e-6);

  EXPECT_EQ(add(masters_ + "/missing.npz"), -1);
  EXPECT_EQ(error(), "add_phase: FileNotFound");
  // The failed add leaves the list as it was.
  EXPECT_EQ(pm_phase_count(engine_), 1u);

  pm_clear_phases(engine_);
  EXPECT_EQ(pm_phase_count(engine_), 0u);
  // Destroying an engine with phases loaded releases them.
  ASSERT_EQ(add(masters_ + "/Ni_deflated.npz"), 0) << error();
}

}  // namespace
