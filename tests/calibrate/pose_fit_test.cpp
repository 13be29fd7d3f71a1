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

  // The samples keep each one's NCC at the final pose, whose mean is the
  // result's when all of them were used.
  const Samples s = samples();
  ASSERT_EQ(s.cells.size(), 9u);
  double sum = 0;
  for (size_t i = 0; i < s.cells.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(s.q[4 * i], 0.0f);
    EXPECT_LT(error_deg(0, &s.q[4 * i], &truth_.q[4 * s.cells[i]]), 0.05);
    sum += s.ncc[i];
  }
  if (r.samples == 9) EXPECT_NEAR(sum / 9, r.ncc, 1e-6);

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


// Without a pixel size every pattern comes from one point: the position
// alone is fitted, the rotation stays as set and the reason is logged once.
TEST_F(PoseFit, WithoutAPixelSizeFitsThePositionAlone) {
  PM_NEED_TOY(0, 0.0);
  const PmPoseFitResult r = fit();
  const std::string events = drain();
  EXPECT_NEAR(r.pc_x, kTrue[0], 0.001);
  EXPECT_NEAR(r.pc_y, kTrue[1], 0.001);
  EXPECT_NEAR(r.pc_z, kTrue[2], 0.001);
  for (double v : {r.rotation_x, r.rotation_y, r.rotation_z}) EXPECT_NEAR(v, 0, 1e-12);
  EXPECT_EQ(lines_with(events, "pixel size is not set").size(), 1u);
  EXPECT_EQ(final_log(events), expected_log(r));
}

struct BehaviourCase {
  const char* name;
  const char* settings;
  bool keeps_start;  // pattern centre and rotation stay at the start
  bool keeps_y_z_rotation;
  const char* log;  // a log line expected, or ""
};

// One toy, one fit per row from the same start; every row's final log
// carries the result's own values at 5, 3, 2 and 4 decimals.
TEST_F(PoseFit, SwitchesIterationsAndSampleChoice) {
  PM_NEED_TOY(40, 1.0);
  const BehaviourCase cases[] = {
      {"no_iterations", R"({"pose_iters":0})", true, true, ""},
      {"all_switches_off",
       R"({"pose_x":false,"pose_y":false,"pose_z":false,"pose_swing":false,"pose_tilt":false,)"
       R"("pose_twist":false,"pose_scale":false})",
       true, true, ""},
      {"only_x", R"({"pose_y":false,"pose_z":false,"pose_swing":false,"pose_tilt":false,"pose_twist":false})",
       false, true, ""},
      {"none_accepted", R"({"accept_z":1e30})", false, false,
       "pose fit: 0 of the 9 fit patterns have a match that would be accepted here; fitting to all of them"},
  };
  const pm::Settings defaults = engine().settings;
  for (const BehaviourCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine().settings = defaults;
    engine().geometry = start_;
    configure(c.settings);
    drain();
    const PmPoseFitResult r = fit();
    const std::string events = drain();
    EXPECT_EQ(final_log(events), expected_log(r));
    if (*c.log) EXPECT_EQ(log_with(events, c.log), c.log);
    EXPECT_EQ(r.samples, 9u);
    EXPECT_EQ(engine().geometry.pc_x, r.pc_x);
    EXPECT_EQ(engine().geometry.rotation[1], r.rotation_y);
    EXPECT_EQ(r.ncc_before, r.ncc_before);  // not NaN
    const double moved_x = std::fabs(r.pc_x - kStart[0]);
    if (c.keeps_start) {
      EXPECT_NEAR(moved_x, 0, 1e-9);
    } else {
      EXPECT_LT(std::fabs(r.pc_x - kTrue[0]), 0.5 * std::fabs(kStart[0] - kTrue[0]));
    }
    if (c.keeps_y_z_rotation) {
      EXPECT_NEAR(r.pc_y, kStart[1], 1e-9);
      EXPECT_NEAR(r.pc_z, kStart[2], 1e-9);
      for (double v : {r.rotation_x, r.rotation_y, r.rotation_z}) EXPECT_NEAR(v, 0, 1e-9);
    }
    if (std::string(c.name) == "no_iterations") {
      EXPECT_EQ(r.iterations, 0u);
      EXPECT_EQ(r.converged, 0u);
      EXPECT_EQ(r.accepted, 0);
      EXPECT_EQ(r.ncc, r.ncc_before);
      EXPECT_NEAR(r.orientation_change, 0.0, 1e-7);
      EXPECT_TRUE(lines_with(events, "\"kind\":\"pose\"").empty());
    } else {
      EXPECT_GT(r.accepted, 0);
      EXPECT_GT(r.ncc, r.ncc_before);
      EXPECT_GT(r.orientation_change, 0.0);
    }
  }
}

// Large patterns cut the block to what fits in half the smaller buffer
// limit: 300 × 300 patterns over a 15 × 15 map, 13 a side on this adapter.
TEST_F(PoseFit, LargePatternsCutTheBlock) {
  PM_NEED_TOY(0, 0.0, R"({"toy_rows":15,"toy_cols":15,"toy_height":300,"toy_width":300,"pose_grid":15,)"
                      R"("pose_iters":0,"refine":false})");
  const pm::DeviceLimits& l = engine().gpu.limits;
  const uint32_t side =
      pm::pose_block_side(15, 300.0 * 300.0, std::min(l.max_storage_buffer_binding_size, l.max_buffer_size));
  EXPECT_EQ(side, 13u);  // lavapipe: 128 MiB bindings
  const PmPoseFitResult r = fit();
  const std::string events = drain();
  const std::string s = std::to_string(side);
  const std::string cut = "pose fit: " + s + " \u00d7 " + s +
                          " patterns of this size are what fits in one buffer here (pose_grid asks for 15 a side)";
  EXPECT_EQ(log_with(events, "what fits in one buffer"), cut);
  EXPECT_EQ(pm_fit_patterns(handle(), nullptr, nullptr, nullptr, nullptr, 0), side * side);
  EXPECT_LE(r.samples, side * side);
}

TEST(PoseBlockSide, CutsToHalfTheLimit) {
  // 15² patterns of 100 pixels are 90,000 bytes: 15 fits in 180,000, 14 in
  // half of 160,000 less one, and NaN or 1 stays as asked.
  EXPECT_EQ(pm::pose_block_side(15, 100, 180000), 15u);
  EXPECT_EQ(pm::pose_block_side(15, 100, 179999), 14u);
  EXPECT_EQ(pm::pose_block_side(15, 1e30, 1000), 1u);
  EXPECT_EQ(pm::pose_block_side(1, 1e30, 0), 1u);
  EXPECT_EQ(pm::pose_block_side(15, NAN, 1000), 15u);
}

// A cancel from another thread fails the fit with nothing changed: the
// geometry, the samples of the previous fit and the caller's record.
TEST_F(PoseFit, CancelFromAnotherThreadChangesNothing) {
  PM_NEED_TOY(40, 1.0, R"({"pose_iters":0})");
  fit();
  const Samples before = samples();
  ASSERT_EQ(before.cells.size(), 9u);
  engine().geometry = start_;
  configure(R"({"pose_iters":30})");
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load()) pm_cancel(handle());
  });
  PmPoseFitResult r;
  std::memset(&r, 0xAB, sizeof r);
  const int32_t rc = pm_fit_pose(handle(), &r);
  done.store(true);
  canceller.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(take_error(), "fit_pose: Cancelled");
  for (size_t i = 0; i < sizeof r; ++i) EXPECT_EQ(reinterpret_cast<const uint8_t*>(&r)[i], 0xAB);
  EXPECT_EQ(std::memcmp(&engine().geometry, &start_, sizeof start_), 0);
  const Samples after = samples();
  EXPECT_EQ(after.cells, before.cells);
  EXPECT_EQ(after.q, before.q);
  EXPECT_EQ(after.ncc, before.ncc);
}

// Refusals record their error and change nothing; a null record is refused
// before any work, so not even a log is queued.
TEST_F(PoseFit, RefusalsChangeNothing) {
  PmPoseFitResult r;
  EXPECT_EQ(pm_fit_pose(handle(), &r), -1);
  EXPECT_EQ(take_error(), "fit_pose: NoScan");
  configure(R"({"toy_rows":2,"toy_cols":2})");
  ToyTruth t;
  t.q.resize(16);
  t.phase.resize(4);
  t.grain.resize(4);
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  ASSERT_EQ(pm_synthesize(handle(), t.q.data(), t.phase.data(), t.grain.data(), 4), 0) << take_error();
  drain();
  const pm::Geometry g = engine().geometry;
  EXPECT_EQ(pm_fit_pose(handle(), nullptr), -1);
  EXPECT_EQ(take_error(), "fit_pose: BadLength");
  EXPECT_EQ(drain(), "");
  pm::clear_phases(engine());
  EXPECT_EQ(pm_fit_pose(handle(), &r), -1);
  EXPECT_EQ(take_error(), "fit_pose: NoPhases");
  EXPECT_EQ(std::memcmp(&engine().geometry, &g, sizeof g), 0);
}

struct HostileCase {
  const char* name;
  int field;  // index of the geometry's double
  double value;
  uint32_t iters;
  uint32_t ends_after;  // iterations the λ rule allows, or 0 when not fixed
};

// Hostile geometries never crash, hang or turn a finite field into NaN:
// every row ends by its own rule, even with 2³² − 1 iterations allowed.
TEST_F(PoseFit, HostileGeometriesEndAndStayFinite) {
  PM_NEED_TOY(40, 1.0, R"({"pose_grid":2})");
  const double inf = INFINITY;
  // A NaN detector frame leaves every system singular: λ grows tenfold per
  // iteration and passes 1e8 at the 12th. NaN beam shifts score every
  // sample 0, so every step is rejected: fivefold, past 1e8 at the 16th.
  const HostileCase cases[] = {
      {"nan_rotation", 6, NAN, 0xFFFFFFFFu, 12}, {"inf_tilt", 3, inf, 0xFFFFFFFFu, 12},
      {"nan_pixel", 8, NAN, 30, 0},              {"inf_pixel", 8, inf, 30, 0},
      {"inf_step_x", 9, inf, 0xFFFFFFFFu, 16},   {"nan_step_y", 10, NAN, 30, 16},
      {"many_iterations", 0, kStart[0], 0xFFFFFFFFu, 0},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    pm::Geometry g = start_;
    reinterpret_cast<double*>(&g)[c.field] = c.value;
    engine().geometry = g;
    configure(R"({"pose_iters":)" + std::to_string(c.iters) + "}");
    PmPoseFitResult r;
    std::memset(&r, 0, sizeof r);
    if (pm_fit_pose(handle(), &r) != 0) {
      ADD_FAILURE() << take_error();
      continue;
    }
    drain();
    EXPECT_LT(r.iterations, 1000u);
    if (c.ends_after) {
      EXPECT_EQ(r.iterations, c.ends_after);
      EXPECT_EQ(r.converged, 1u);
      EXPECT_EQ(r.accepted, 0);
    }
    const double* before = reinterpret_cast<const double*>(&g);
    const double* after = reinterpret_cast<const double*>(&engine().geometry);
    for (int i = 0; i < 11; ++i) {
      if (std::isfinite(before[i])) EXPECT_TRUE(std::isfinite(after[i])) << "field " << i;
      if (!std::isnan(before[i])) EXPECT_FALSE(std::isnan(after[i])) << "field " << i;
    }
    const double pairs[7][2] = {{r.pc_x, r.pc_x_before},           {r.pc_y, r.pc_y_before},
                                {r.pc_z, r.pc_z_before},           {r.rotation_x, r.rotation_x_before},
                                {r.rotation_y, r.rotation_y_before}, {r.rotation_z, r.rotation_z_before},
                                {r.pixel_size, r.pixel_size_before}};
    for (const auto& p : pairs)
      if (!std::isnan(p[1])) EXPECT_FALSE(std::isnan(p[0]));
    for (double v : {r.ncc, r.ncc_before, r.orientation_change}) EXPECT_FALSE(std::isnan(v));
  }
}

}  // namespace
}  // namespace pm_test
