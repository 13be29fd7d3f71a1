// One pose evaluated on a noise-free toy: the gradient against central
// differences of the evaluated NCC along each of the ten parameters, the
// Gauss-Newton matrix, and samples left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "calibrate/pose_evaluation.h"
#include "index/match_fixture.h"
#include "prep/batch.h"
#include "prep/detector_model.h"
#include "prep/master_sphere.h"

namespace pm_test {
namespace {

std::array<double, 9> turn_matrix(int axis, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  if (axis == 0) return {1, 0, 0, 0, c, -s, 0, s, c};
  if (axis == 1) return {c, 0, s, 0, 1, 0, -s, 0, c};
  return {c, -s, 0, s, c, 0, 0, 0, 1};
}

std::array<double, 9> mul(const std::array<double, 9>& a, const std::array<double, 9>& b) {
  std::array<double, 9> r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
  return r;
}

// exp(angle·e_axis) ⊗ q
void turn_left(double* q, int axis, double angle) {
  const double h[4] = {std::cos(angle / 2), axis == 0 ? std::sin(angle / 2) : 0, axis == 1 ? std::sin(angle / 2) : 0,
                       axis == 2 ? std::sin(angle / 2) : 0};
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  q[0] = h[0] * w - h[1] * x - h[2] * y - h[3] * z;
  q[1] = h[0] * x + h[1] * w + h[2] * z - h[3] * y;
  q[2] = h[0] * y - h[1] * z + h[2] * w + h[3] * x;
  q[3] = h[0] * z + h[1] * y - h[2] * x + h[3] * w;
}

class PoseEvaluation : public MatchTest {
 protected:
  // Four cells of a 3 × 3 noise-free toy, prepared; the pose at the
  // geometry with each orientation 1.5° off its truth and the beam shifted
  // by the pixel size and steps.
  bool set_up() {
    if (!add_nickel()) return false;
    configure(R"({"toy_rows":3,"toy_cols":3,"toy_counts":0,"static_background":"none",)"
              R"("dynamic_background":"none"})");
    engine().geometry.pc_x = 0.48;
    engine().geometry.pc_y = 0.32;
    engine().geometry.pc_z = 0.58;
    engine().geometry.pixel_size_um = 50;
    engine().geometry.step_x_um = 150;
    engine().geometry.step_y_um = 100;
    truth_ = synthesize();
    cells_ = {0, 2, 4, 8};
    const uint8_t v = 0;
    EXPECT_EQ(pm::prepare_masters(engine(), &v, 1), pm::ErrorCode::None);
    EXPECT_EQ(pm::prepare_batch(engine(), cells_.data(), cells_.size(), &v, 1, true, false), pm::ErrorCode::None);
    EXPECT_EQ(pm::size_pose_workspace(ws_, cells_.size(), 1), pm::ErrorCode::None);
    const pm::Mat3d R = pm::detector_rotation(engine().geometry);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) pose_.R[r * 3 + c] = R[r][c];
    pm::Result<pm::Vec3d> t = pm::detector_frame(engine(), engine().geometry, pm::PatternVariant::Binned);
    EXPECT_TRUE(t.ok());
    pose_.P = t.value();
    pose_.orientations.resize(4 * cells_.size());
    const pm::Geometry& g = engine().geometry;
    for (size_t i = 0; i < cells_.size(); ++i) {
      for (int c = 0; c < 4; ++c) pose_.orientations[4 * i + c] = truth_.q[4 * cells_[i] + c];
      turn_left(&pose_.orientations[4 * i], static_cast<int>(i % 3), 1.5 * M_PI / 180);
      const double r = static_cast<double>(cells_[i] / 3), u = static_cast<double>(cells_[i] % 3);
      ws_.shift[i] = {(r - 1) * engine().settings.scan_y_sign * g.step_y_um / g.pixel_size_um,
                      (u - 1) * engine().settings.scan_x_sign * g.step_x_um / g.pixel_size_um, 0};
    }
    return true;
  }
  std::vector<pm::PoseNormalEquations> evaluate(const pm::DetectorPose& pose) {
    pm::Result<double> r = pm::evaluate_pose(engine(), ws_, pose);
    EXPECT_TRUE(r.ok());
    return ws_.equations;
  }
  // The pose moved by h along parameter p (for sample s when p >= 7).
  pm::DetectorPose moved(int p, double h, size_t s) const {
    pm::DetectorPose m = pose_;
    if (p < 3) {
      m.P[p] += h;
    } else if (p < 6) {
      const auto E = turn_matrix(p - 3, h);
      m.R = mul(E, m.R);
      const std::array<double, 3> P = m.P;
      for (int r = 0; r < 3; ++r) m.P[r] = E[r * 3] * P[0] + E[r * 3 + 1] * P[1] + E[r * 3 + 2] * P[2];
    } else if (p == 6) {
      m.scale *= std::exp(h);
    } else {
      turn_left(&m.orientations[4 * s], p - 7, h);
    }
    return m;
  }
  ToyTruth truth_;
  std::vector<uint64_t> cells_;
  pm::PoseWorkspace ws_;
  pm::DetectorPose pose_;
};

TEST_F(PoseEvaluation, GradientMatchesCentralDifferences) {
  if (!set_up()) GTEST_SKIP() << pm::testing::samples_missing_text();
  const std::vector<pm::PoseNormalEquations> base = evaluate(pose_);
  const double steps[10] = {0.05, 0.05, 0.05, 2e-4, 2e-4, 2e-4, 2e-3, 2e-4, 2e-4, 2e-4};
  std::vector<std::array<double, 10>> fd(cells_.size());
  for (int p = 0; p < 10; ++p) {
    for (size_t s = 0; s < (p < 7 ? 1 : cells_.size()); ++s) {
      const auto plus = evaluate(moved(p, steps[p], s));
      const auto minus = evaluate(moved(p, -steps[p], s));
      for (size_t i = 0; i < cells_.size(); ++i) {
        if (p >= 7 && i != s) continue;
        fd[i][p] = (plus[i].ncc - minus[i].ncc) / (2 * steps[p]);
      }
    }
  }
  for (size_t i = 0; i < cells_.size(); ++i) {
    SCOPED_TRACE(i);
    const pm::PoseNormalEquations& e = base[i];
    EXPECT_GT(e.ncc, 0.5);
    // The master's gradient texture runs about 5 % below the slope of its
    // bilinear interpolant, the same for every direction; a wrong Jacobian
    // column or sums derivative breaks the common ratio. Fitted per sample
    // in least squares over the ten parameters, weighted by their units.
    const double unit[10] = {1, 1, 1, 0.02, 0.02, 0.02, 0.1, 0.02, 0.02, 0.02};
    double num = 0, den = 0;
    for (int p = 0; p < 10; ++p) {
      num += fd[i][p] * e.g[p] * unit[p] * unit[p];
      den += e.g[p] * e.g[p] * unit[p] * unit[p];
    }
    const double ratio = num / den;
    EXPECT_NEAR(ratio, 1.0, 0.08);
    for (int p = 0; p < 10; ++p) {
      // Relative to the largest gradient of its kind (pixels or radians).
      double scale = 0;
      const int lo = p < 3 ? 0 : (p == 6 ? 6 : (p < 6 ? 3 : 7)), hi = p < 3 ? 3 : (p == 6 ? 7 : (p < 6 ? 6 : 10));
      for (int k = lo; k < hi; ++k) scale = std::max(scale, std::fabs(e.g[k]));
      EXPECT_NEAR(fd[i][p], ratio * e.g[p], 0.02 * std::fabs(e.g[p]) + 0.01 * scale) << "parameter " << p;
    }
    // Symmetric and positive semidefinite: every diagonal and 2 × 2 minor.
    for (int a = 0; a < 10; ++a) {
      EXPECT_GE(e.m[a * 11], -1e-9);
      for (int b = 0; b < 10; ++b) {
        EXPECT_NEAR(e.m[a * 10 + b], e.m[b * 10 + a], 1e-9 * (1 + std::fabs(e.m[a * 10 + b])));
        EXPECT_GE(e.m[a * 11] * e.m[b * 11] - e.m[a * 10 + b] * e.m[b * 10 + a], -1e-6 * (1 + e.m[a * 11] * e.m[b * 11]));
      }
    }
  }
}

TEST_F(PoseEvaluation, UnusedSamplesGiveZeroRecords) {
  if (!set_up()) GTEST_SKIP() << pm::testing::samples_missing_text();
  const std::vector<pm::PoseNormalEquations> all = evaluate(pose_);
  ws_.used[1] = 0;
  ws_.k = 3;
  pm::Result<double> mean = pm::evaluate_pose(engine(), ws_, pose_);
  ASSERT_TRUE(mean.ok());
  const pm::PoseNormalEquations& e = ws_.equations[1];
  EXPECT_EQ(e.ncc, 0.0);
  for (double v : e.g) EXPECT_EQ(v, 0.0);
  for (double v : e.m) EXPECT_EQ(v, 0.0);
  EXPECT_NEAR(mean.value(), (all[0].ncc + all[2].ncc + all[3].ncc) / 3, 1e-12);
  EXPECT_EQ(ws_.equations[0].ncc, all[0].ncc);
}

}  // namespace
}  // namespace pm_test
