// The detector pose fit on noise-free toy scans of the nickel master: where
// it ends from a start 2 % off, and how its switches, sample choice, block
// cut, logs, events, cancel and hostile geometries behave.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "calibrate/pose_fit.h"
#include "engine/number_format.h"
#include "index/match_fixture.h"

namespace pm_test {
namespace {

constexpr double kTrue[3] = {0.48, 0.32, 0.58};
constexpr double kStart[3] = {0.50, 0.30, 0.60};
constexpr double kDeg = M_PI / 180;

struct Samples {
  std::vector<uint64_t> cells;
  std::vector<uint32_t> phases;
  std::vector<float> q, ncc;
};

class PoseFit : public MatchTest {
 protected:
  // A 5 × 5 noise-free toy made at the true pattern centre with the
  // detector turned `turn_deg` about its column axis, then the geometry set
  // back to the start with rotation 0. With a pixel size, 40 µm against
  // 200 µm steps puts the block's outer samples ±10 pixels off the centre.
  bool toy(double pixel_um, double turn_deg, const std::string& extra = "") {
    if (!add_nickel()) return false;
    configure(R"({"toy_rows":5,"toy_cols":5,"toy_counts":0,"static_background":"none",)"
              R"("dynamic_background":"none","fit_bandwidth":32,"pose_grid":3})");
    if (!extra.empty()) configure(extra);
    pm::Geometry& g = engine().geometry;
    g.pixel_size_um = pixel_um;
    g.step_x_um = 200;
    g.step_y_um = 200;
    set_pose(kTrue, turn_deg * kDeg);
    truth_ = synthesize();
    set_pose(kStart, 0);
    start_ = g;
    drain();
    return true;
  }
  void set_pose(const double pc[3], double turn) {
    pm::Geometry& g = engine().geometry;
    g.pc_x = pc[0];
    g.pc_y = pc[1];
    g.pc_z = pc[2];
    g.rotation[0] = 0;
    g.rotation[1] = turn;
    g.rotation[2] = 0;
  }
  PmPoseFitResult fit() {
    PmPoseFitResult r;
    std::memset(&r, 0, sizeof r);
    EXPECT_EQ(pm_fit_pose(handle(), &r), 0) << take_error();
    return r;
  }
  Samples samples() {
    Samples s;
    const uint32_t n = pm_fit_patterns(handle(), nullptr, nullptr, nullptr, nullptr, 0);
    s.cells.resize(n);
    s.phases.resize(n);
    s.q.resize(4 * n);
    s.ncc.resize(n);
    EXPECT_EQ(pm_fit_patterns(handle(), s.cells.data(), s.phases.data(), s.q.data(), s.ncc.data(), n), n);
    return s;
  }
  // The text of the last log line holding `what`.
  static std::string log_with(const std::string& events, const std::string& what) {
    const auto lines = lines_with(events, what);
    if (lines.empty()) return {};
    const std::string& line = lines.back();
    const size_t at = line.find("\"text\":\"");
    if (at == std::string::npos || line.size() < at + 10) return line;
    return line.substr(at + 8, line.size() - at - 10);
  }
  static std::string final_log(const std::string& events) { return log_with(events, "pose fit: pattern centre"); }
  // The final log a result should have given, from its own values.
  static std::string expected_log(const PmPoseFitResult& r) {
    using pm::format_fixed;
    return "pose fit: pattern centre " + format_fixed(r.pc_x, 5) + " " + format_fixed(r.pc_y, 5) + " " +
           format_fixed(r.pc_z, 5) + "  swing, tilt, twist " + format_fixed(r.rotation_x / kDeg, 3) + "\u00b0 " +
           format_fixed(r.rotation_y / kDeg, 3) + "\u00b0 " + format_fixed(r.rotation_z / kDeg, 3) +
           "\u00b0  pixel " + format_fixed(r.pixel_size, 2) + " \u00b5m  mean NCC " + format_fixed(r.ncc, 4) +
           " (was " + format_fixed(r.ncc_before, 4) + ") in " + std::to_string(r.iterations) + " iterations";
  }
  ToyTruth truth_;
  pm::Geometry start_;
};

#define PM_NEED_TOY(...) \
  if (!toy(__VA_ARGS__)) GTEST_SKIP() << pm::testing::samples_missing_text()

// From 2 % off with the detector turned 1°, the beam shift separates the
// detector's turn from the crystals': pattern centre, rotation and every
// sample's orientation reach the truth; each accepted step was reported.
TEST_F(PoseFit, ReachesTheTruePoseFromTwoPercentOff) {
  PM_NEED_TOY(40, 1.0);
  const PmPoseFitResult r = fit();
  const std::string events = drain();
  std::printf("pc %.6f %.6f %.6f rot %.4f %.4f %.4f deg ncc %.5f (was %.5f) it %u acc %d k %u conv %u\n", r.pc_x,
              r.pc_y, r.pc_z, r.rotation_x / kDeg, r.rotation_y / kDeg, r.rotation_z / kDeg, r.ncc, r.ncc_before,
              r.iterations, r.accepted, r.samples, r.converged);
  EXPECT_NEAR(r.pc_x, kTrue[0], 0.001);
  EXPECT_NEAR(r.pc_y, kTrue[1], 0.001);
  EXPECT_NEAR(r.pc_z, kTrue[2], 0.001);
  EXPECT_NEAR(r.rotation_x / kDeg, 0, 0.05);
  EXPECT_NEAR(r.rotation_y / kDeg, 1, 0.05);
  EXPECT_NEAR(r.rotation_z / kDeg, 0, 0.05);
  EXPECT_GT(r.ncc, r.ncc_before);
  EXPECT_EQ(r.pc_x_before, kStart[0]);
  EXPECT_EQ(r.rotation_y_before, 0.0);
  EXPECT_EQ(engine().geometry.pc_x, r.pc_x);
  EXPECT_EQ(engine().geometry.rotation[1], r.rotation_y);
  EXPECT_EQ(r.pixel_size, 40.0);

  const Samples s = samples();
  ASSERT_EQ(s.cells.size(), 9u);
  for (size_t i = 0; i < s.cells.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(s.q[4 * i], 0.0f);
    EXPECT_LT(error_deg(0, &s.q[4 * i], &truth_.q[4 * s.cells[i]]), 0.05);
  }

  // One "pose" event per accepted step: iterations rising from 0, the NCC
  // rising to the result's.
  const auto poses = lines_with(events, "\"kind\":\"pose\"");
  ASSERT_EQ(poses.size(), static_cast<size_t>(r.accepted));
  ASSERT_FALSE(poses.empty());
  EXPECT_NE(poses[0].find("\"iter\":0,"), std::string::npos) << poses[0];
  long last_iter = -1;
  double last_ncc = -2;
  for (const std::string& line : poses) {
    const long iter = std::stol(line.substr(line.find("\"iter\":") + 7));
    const double ncc = std::stod(line.substr(line.find("\"ncc\":") + 6));
    EXPECT_GT(iter, last_iter);
    EXPECT_GT(ncc, last_ncc);
    last_iter = iter;
    last_ncc = ncc;
  }
  EXPECT_LT(last_iter, static_cast<long>(r.iterations));
  EXPECT_DOUBLE_EQ(last_ncc, r.ncc);
  EXPECT_EQ(final_log(events), expected_log(r));
}

}  // namespace
}  // namespace pm_test
