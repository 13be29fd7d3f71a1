// The tuner's exports from the shared library before anything is set up.
#include <gtest/gtest.h>

#include "pallomir.h"
#include "support/api_engine.h"

namespace {

using TuneApi = pm::testing::ApiEngineTest;

TEST_F(TuneApi, NothingToTuneYet) {
  EXPECT_EQ(pm_tune_report(engine_, 0.5), 0);
  EXPECT_EQ(pm_tune_trial(engine_), -1);
  EXPECT_EQ(error(), "tune: NotTuning");
  EXPECT_EQ(pm_tune_begin(engine_), -1);
  EXPECT_EQ(error(), "tune: NoPhases");
  EXPECT_EQ(pm_tune_trial(engine_), -1);
  EXPECT_EQ(error(), "tune: NotTuning");
  EXPECT_EQ(pm_tune_report(engine_, -1.0), 0);
}

}  // namespace
