/*
 * Scores one detector pose on the GPU and turns the sums that come back into per-sample normal
 * equations. The workspace is sized first, and the caller then fills in phase, shift, used, k and
 * variant before evaluating. An evaluation uploads one item per sample, runs one pass per phase,
 * waits for the readbacks and then reduces, for each used sample, the sums of its own phase. The
 * reduction works along six directions and maps them to ten parameters through a Jacobian.
 */
#include "calibrate/pose_evaluation.h"

#include <cmath>
#include <new>

#include "engine/engine.h"
#include "gpu/buffers.h"
#include "gpu/submit.h"
#include "index/refinement.h"
#include "prep/detector_model.h"

namespace pm {

namespace {

// Index of Σd_i·d_j (i <= j) among the 43 sums.
int pair_index(int i, int j) {
  if (i > j) std::swap(i, j);
  // The upper triangle is stored row by row after 22 other sums: (0, 0) is 22, (1, 2) is 22 + 6 -
  // 0 + 1 = 29 and (5, 5) is 22 + 30 - 10 = 42, the last.
  return 22 + i * 6 - i * (i - 1) / 2 + (j - i);
}

}  // namespace

ErrorCode size_pose_workspace(PoseWorkspace& ws, uint64_t n, uint64_t phases) {
  try {
    ws.n = n;
    ws.phase.assign(static_cast<size_t>(n), 0);
    ws.shift.assign(static_cast<size_t>(n), {0, 0, 0});
    ws.used.assign(static_cast<size_t>(n), 1);
    ws.equations.assign(static_cast<size_t>(n), PoseNormalEquations{});
    ws.sums.assign(static_cast<size_t>(n * phases * kDetectorSums), 0.0f);
    ws.items.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  } catch (const std::length_error&) {
    return ErrorCode::OutOfMemory;
  }
  // Every sample starts as used; a caller that clears used flags must set k to match, as the mean
  // divides by it.
  ws.k = n;
  return ErrorCode::None;
}

PoseNormalEquations pose_equations(const float* s, const std::array<double, 3>& b, const double* q) {
  PoseNormalEquations out;
  // Keeps the divisions finite when the mask leaves no pixels.
  const double cnt = std::max(s[0], 1.0f);
  const double mean = s[1] / cnt;
  const double var = s[2] - mean * mean * cnt;
  // Written so that a NaN variance also gives the zero record, which adds nothing to the fit.
  if (!(var > 1e-12)) return out;
  const double inv = 1 / std::sqrt(var);
  // No mean or norm of the pattern is removed here, so this is a correlation only for patterns
  // prepared to zero mean and unit norm.
  const double ncc = inv * s[3];
  double a[6], G[6], N[6][6];
  for (int i = 0; i < 6; ++i) {
    // a is the part of a direction's derivative that merely rescales the simulation. Taking it out
    // leaves G, the gradient of the NCC, and the same projection is applied to N below.
    a[i] = inv * (s[10 + i] - mean * s[4 + i]);
    G[i] = inv * (s[16 + i] - ncc * a[i]);
  }
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      N[i][j] = inv * inv * (s[pair_index(i, j)] - static_cast<double>(s[4 + i]) * s[4 + j] / cnt - a[i] * a[j]);

  // J: the six directions (shift x, y, z; crystal turn x, y, z) per parameter.
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  // Rotation matrix of q, which must have unit length for this form to hold.
  const double Q[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                          {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                          {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  double J[6][10] = {};
  for (int k = 0; k < 3; ++k) {
    J[k][k] = 1;
    // e_k × b
    const double e[3] = {k == 0 ? 1.0 : 0.0, k == 1 ? 1.0 : 0.0, k == 2 ? 1.0 : 0.0};
    // Turning the detector about the beam point acts like moving the beam offset b and turning the
    // crystal. With b = 0 the shift part vanishes, and the turn cannot be told from one of the
    // crystal's own.
    J[0][3 + k] = e[1] * b[2] - e[2] * b[1];
    J[1][3 + k] = e[2] * b[0] - e[0] * b[2];
    J[2][3 + k] = e[0] * b[1] - e[1] * b[0];
    for (int r = 0; r < 3; ++r) J[3 + r][3 + k] = Q[r][k];
    // The position is P - scale · shift, so its derivative by the logarithm of the scale is -b.
    J[k][6] = -b[k];
    J[3 + k][7 + k] = 1;
  }
  out.ncc = ncc;
  for (int p = 0; p < 10; ++p) {
    double g = 0;
    for (int i = 0; i < 6; ++i) g += J[i][p] * G[i];
    out.g[p] = g;
  }
  double NJ[6][10];
  // Forms Jᵀ·N·J in two products, NJ first.
  for (int i = 0; i < 6; ++i)
    for (int p = 0; p < 10; ++p) {
      double v = 0;
      for (int j = 0; j < 6; ++j) v += N[i][j] * J[j][p];
      NJ[i][p] = v;
    }
  for (int p = 0; p < 10; ++p)
    for (int r = 0; r < 10; ++r) {
      double v = 0;
      for (int i = 0; i < 6; ++i) v += J[i][p] * NJ[i][r];
      out.m[p * 10 + r] = v;
    }
  return out;
}

Result<double> evaluate_pose(Engine& engine, PoseWorkspace& ws, const DetectorPose& pose) {
  const PatternVariant variant = static_cast<PatternVariant>(ws.variant);
  Result<DetectorModel> model_result = detector_uniform(engine, variant);
  if (!model_result.ok()) return model_result.error();
  DetectorModel model = model_result.value();
  for (uint64_t i = 0; i < ws.n; ++i) {
    PoseItem& it = ws.items[i];
    for (int r = 0; r < 3; ++r) it.t[r] = static_cast<float>(pose.P[r] - pose.scale * ws.shift[i][r]);
    // The pattern index travels as a float because the GPU item holds floats throughout.
    it.pattern = static_cast<float>(i);
    for (int c = 0; c < 4; ++c) it.q[c] = static_cast<float>(pose.orientations[4 * i + c]);
  }
  GpuSession& gpu = engine.gpu;
  RefinementStage& stage = engine.refine;
  stage.pixel_chunk = engine.settings.refine_pixels;
  stage.sums_workgroup = engine.settings.wg_refine;
  upload_records(gpu, stage.poses, ws.items.data(), ws.n);
  for (int r = 0; r < 3; ++r) {
    model.c0[r] = static_cast<float>(pose.R[r * 3 + 0]);
    model.c1[r] = static_cast<float>(pose.R[r * 3 + 1]);
    model.c2[r] = static_cast<float>(pose.R[r * 3 + 2]);
  }
  const uint64_t phases = engine.phases.size();
  const uint64_t bytes = ws.n * kDetectorSums * 4;
  const BufferSlot& patterns = engine.prep.variants[ws.variant].prepared;
  for (uint64_t p = 0; p < phases; ++p) {
    detector_sums(stage, engine.phases[p].masters[ws.variant], model, patterns, static_cast<uint32_t>(ws.n), false);
    // The destination is filled by the time sync_gpu succeeds, so ws.sums must be neither read nor
    // resized before then. Each phase has a block of its own.
    schedule_readback(gpu, stage.sums.index, ws.sums.data() + p * ws.n * kDetectorSums, bytes);
  }
  PM_TRY(sync_gpu(gpu));

  double total = 0;
  for (uint64_t i = 0; i < ws.n; ++i) {
    ws.equations[i] = PoseNormalEquations{};
    const uint32_t p = ws.phase[i];
    // A sample left out keeps a zero record, which callers may still add and solve.
    if (p >= phases || ws.used[i] != 1) continue;
    const std::array<double, 3> b{pose.scale * ws.shift[i][0], pose.scale * ws.shift[i][1],
                                  pose.scale * ws.shift[i][2]};
    // Sums are laid out phase first: with 100 samples, sample 5 of phase 1 starts at 105 · 43 =
    // 4515.
    ws.equations[i] = pose_equations(ws.sums.data() + (p * ws.n + i) * kDetectorSums, b, &pose.orientations[4 * i]);
    total += ws.equations[i].ncc;
  }
  return ws.k ? total / static_cast<double>(ws.k) : 0.0;
}

}  // namespace pm
