/*
 * Refines the detector's position, rotation and scale together with one orientation per sample, by
 * damped Gauss-Newton steps that raise the mean NCC. The fit cells are matched once to get phases,
 * starting orientations and prepared patterns, and evaluate_pose then measures the start and each
 * finite trial pose. Pose and saved always belong together: a better trial is swapped in with its
 * records, and a worse one leaves both alone while the damping grows. Geometry and fit samples are
 * written at the end, after the last allocation that can fail the call, so an error or a cancel
 * before that leaves them untouched.
 */
#include "calibrate/pose_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "calibrate/fit_samples.h"
#include "calibrate/pose_algebra.h"
#include "calibrate/pose_evaluation.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/number_format.h"
#include "index/match_core.h"
#include "index/refinement.h"
#include "index/result_bookkeeping.h"
#include "phase/orientation.h"
#include "phase/phase.h"
#include "phase/quaternion.h"
#include "prep/binning.h"
#include "prep/detector_model.h"
#include "scan/checked_size.h"
#include "scan/scan_source.h"

namespace pm {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRadToDeg = 180.0 / kPi;
constexpr size_t kLogCapacity = 768;
// Damping of the steps. A gain divides it by 3 down to the floor and a rejected step multiplies it
// by 5. From the start value, 16 rejections in a row reach about 1.5e8, pass the stop and end the
// fit.
constexpr double kLambdaStart = 1e-3;
constexpr double kLambdaFloor = 1e-4;
constexpr double kLambdaStop = 1e8;

using M3 = std::array<double, 9>;  // row-major
using V3 = std::array<double, 3>;

M3 mul(const M3& a, const M3& b) {
  M3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
  return r;
}

V3 mat_times(const M3& m, const V3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Mᵀ·v
V3 transposed_times(const M3& m, const V3& v) {
  return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
          m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}

// The quaternion of the rotation vector φ: (cos(θ/2), sin(θ/2)/θ·φ), the
// factor from its series for tiny θ.
Quat rotation_exp(double x, double y, double z) {
  const double theta = std::sqrt(x * x + y * y + z * z);
  // The ratio tends to 0.5 as theta goes to 0, where the plain form would be 0 / 0; a zero vector
  // thus gives the identity.
  const double k = theta < 1e-6 ? 0.5 - theta * theta / 48.0 : std::sin(0.5 * theta) / theta;
  return {std::cos(0.5 * theta), k * x, k * y, k * z};
}

M3 matrix_of(const Quat& q) {
  M3 m;
  quat_to_matrix(q, m.data());
  return m;
}

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// The pattern centre of a pose: its position in detector coordinates.
V3 pattern_centre_of(const M3& R, const V3& P, double H, double W) {
  // Inverse of the way fit_detector_pose sets P from the pattern centre. With H = 100 and pc_y =
  // 0.3 the first local coordinate is 0.5 - 30 = -29.5, and (0.5 + 29.5) / 100 gives 0.3 again.
  const V3 p = transposed_times(R, P);
  return {(0.5 - p[1]) / W, (0.5 - p[0]) / H, p[2] / H};
}

// The rotation vector r with S(α)·exp(r) = R, S the fixed tilt of the
// detector frame.
V3 rotation_vector_of(const M3& R, const Geometry& g) {
  const double alpha = (g.elevation_deg - g.tilt_deg) * kPi / 180.0;
  const double sa = std::sin(alpha), ca = std::cos(alpha);
  const M3 S{-sa, 0, ca, 0, 1, 0, -ca, 0, -sa};
  // S is orthogonal, so its transpose is its inverse and exp(r) = Sᵀ·R.
  const M3 St{S[0], S[3], S[6], S[1], S[4], S[7], S[2], S[5], S[8]};
  const M3 M = mul(St, R);
  auto at = [&](int r, int c) { return M[r * 3 + c]; };
  const double tr = at(0, 0) + at(1, 1) + at(2, 2);
  Quat q;
  // Four forms of the matrix-to-quaternion conversion. The trace or the largest diagonal entry
  // chooses the one whose divisor h stays well away from zero; near a half turn the trace nears -1
  // and the first form would divide by almost nothing.
  if (tr > 0) {
    const double h = 2 * std::sqrt(tr + 1);
    q = {h / 4, (at(2, 1) - at(1, 2)) / h, (at(0, 2) - at(2, 0)) / h, (at(1, 0) - at(0, 1)) / h};
  } else if (at(0, 0) > at(1, 1) && at(0, 0) > at(2, 2)) {
    const double h = 2 * std::sqrt(1 + at(0, 0) - at(1, 1) - at(2, 2));
    q = {(at(2, 1) - at(1, 2)) / h, h / 4, (at(0, 1) + at(1, 0)) / h, (at(0, 2) + at(2, 0)) / h};
  } else if (at(1, 1) > at(2, 2)) {
    const double h = 2 * std::sqrt(1 + at(1, 1) - at(0, 0) - at(2, 2));
    q = {(at(0, 2) - at(2, 0)) / h, (at(0, 1) + at(1, 0)) / h, h / 4, (at(1, 2) + at(2, 1)) / h};
  } else {
    const double h = 2 * std::sqrt(1 + at(2, 2) - at(0, 0) - at(1, 1));
    q = {(at(1, 0) - at(0, 1)) / h, (at(0, 2) + at(2, 0)) / h, (at(1, 2) + at(2, 1)) / h, h / 4};
  }
  q = normalized_positive(q);
  const double s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
  // Rotation angle over sine of the half angle. It tends to 2 for a vanishing rotation, where the
  // division could not be done.
  const double f = s < 1e-9 ? 2.0 : 2 * std::atan2(s, q.w) / s;
  return {f * q.x, f * q.y, f * q.z};
}

// Cuts a log at the queue's capacity on a character boundary and queues it.
void queue_log(Engine& engine, std::string& text) {
  if (text.size() > kLogCapacity) {
    // UTF-8 continuation bytes have the top bits 10, so the cut moves back until it stands on the
    // first byte of a character, which is then dropped whole. The text is longer than the
    // capacity, so the index is valid.
    size_t cut = kLogCapacity;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  push_log(engine, text);
}

// Builds a message through the callback after a common prefix. Running out of memory drops the
// message and lets the fit go on, so logging cannot change the fit's outcome.
template <class Build>
void log_text(Engine& engine, Build&& build) {
  try {
    std::string text = "pose fit: ";
    build(text);
    queue_log(engine, text);
  } catch (const std::bad_alloc&) {
  }
}

// What the fit keeps per sample besides the workspace.
struct SampleState {
  // Reported as the final NCC of a sample that was left out of the fit.
  float match_ncc = 0;
  // Kept to measure how far the fit turned the sample.
  Quat start;
  bool accepted = false;
};

// The 3 × 3 block D = M[7..9][7..9] of a sample's record, damped.
Mat3 damped_block(const PoseNormalEquations& e, double lambda) {
  Mat3 d;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) d[r * 3 + c] = e.m[(7 + r) * 10 + 7 + c];
  const double trace = d[0] + d[4] + d[8];
  // The relative term is the usual damping and the other two guard against weak directions. A zero
  // record leaves 1e-30 on the diagonal, still above the solver's pivot limit, so samples left out
  // solve to a zero step and need no special case.
  for (int i = 0; i < 3; ++i) d[i * 4] = d[i * 4] * (1 + lambda) + 1e-9 * trace + 1e-30;
  return d;
}

Vec3d coupling(const PoseNormalEquations& e, int p) {
  // Row p of the record against the sample's own three parameters, which ties pose parameter p to
  // that orientation.
  return {e.m[p * 10 + 7], e.m[p * 10 + 8], e.m[p * 10 + 9]};
}

double dot3(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

uint32_t pose_block_side(uint32_t pose_grid, double pixels, uint64_t limit) {
  // Patterns of four bytes a pixel may fill half of the limit. For 10000 pixels and a limit of
  // 268435456 bytes, a side of 64 comes down to 57, as 58² · 40000 exceeds 134217728 and 57² ·
  // 40000 does not. The product is formed in doubles and cannot wrap.
  const double half = static_cast<double>(limit / 2);
  uint32_t n = pose_grid;
  // A NaN pixel count compares false and leaves the side as asked.
  while (n >= 2 && static_cast<double>(n) * n * pixels * 4 > half) --n;
  return n;
}

Result<PmPoseFitResult> fit_detector_pose(Engine& engine) {
  // Drops a cancel left from before this call; one that arrives later is seen at the top of an
  // iteration.
  engine.cancel.store(false);
  const Settings& s = engine.settings;
  // A copy, because the result reports the values from before the fit and the rotation is measured
  // against this geometry's tilt.
  const Geometry start = engine.geometry;

  // Set-up: the matching core's refinement variant and its pattern size.
  const uint8_t v = (s.binning != 1 && (s.full_resolution == FullResolution::Refine ||
                                        s.full_resolution == FullResolution::All))
                        ? 1
                        : 0;
  Result<ScanHeader> header_result = scan_header(engine);
  if (!header_result.ok()) return header_result.error();
  const ScanHeader header = header_result.value();
  const double f = variant_factor(engine, static_cast<PatternVariant>(v));
  // Pattern size in pixels of the variant. P and the shifts use the same pixels, so f has to enter
  // both.
  const double H = header.height / f, W = header.width / f;
  const uint64_t phases = engine.phases.size();
  if (phases == 0) return ErrorCode::NoPhases;

  const uint64_t limit =
      std::min(engine.gpu.limits.max_storage_buffer_binding_size, engine.gpu.limits.max_buffer_size);
  const uint32_t side = pose_block_side(s.pose_grid, std::ceil(H * W), limit);
  if (side < s.pose_grid) {
    log_text(engine, [&](std::string& t) {
      t += std::to_string(side) + " \u00d7 " + std::to_string(side) +
           " patterns of this size are what fits in one buffer here (pose_grid asks for " +
           std::to_string(s.pose_grid) + " a side)";
    });
  }

  Result<std::vector<uint64_t>> cells_result = fit_grid_cells(engine, side);
  if (!cells_result.ok()) return cells_result.error();
  std::vector<uint64_t> cells = cells_result.take();
  const uint64_t N = cells.size();
  if (N == 0) return ErrorCode::OutOfRange;
  // Rules out an overflow in the byte size of the sums before the workspace multiplies the same
  // factors.
  if (!checked_mul(N, phases, uint64_t{kDetectorSums} * 4, 1)) return ErrorCode::OutOfMemory;

  std::vector<CellMatch> matches;
  std::vector<SampleState> samples;
  // Records of the current pose, while ws.equations holds those of the latest evaluation.
  std::vector<PoseNormalEquations> saved;
  std::vector<Mat3> blocks;
  PoseWorkspace ws;
  DetectorPose pose, trial;
  try {
    matches.resize(static_cast<size_t>(phases * N));
    samples.resize(static_cast<size_t>(N));
    saved.resize(static_cast<size_t>(N));
    blocks.resize(static_cast<size_t>(N));
    pose.orientations.resize(static_cast<size_t>(4 * N));
    trial.orientations.resize(static_cast<size_t>(4 * N));
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  } catch (const std::length_error&) {
    return ErrorCode::OutOfMemory;
  }
  PM_TRY(size_pose_workspace(ws, N, phases));
  ws.variant = v;

  // The matching core leaves the fit cells' prepared patterns of the
  // variant in its buffer, in cell order; nothing below prepares another.
  const MatchOptions options{s.fit_bandwidth, s.dict_grid, 0};
  PM_TRY(match_cells(engine, cells.data(), N, options, matches.data(), phases * N));

  const Mat3d rows = detector_rotation(start);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) pose.R[r * 3 + c] = rows[r][c];
  // Pixel (0, 0) relative to the beam point, first along the detector's own axes and then turned
  // into the sample frame. The half pixel leads from the pattern's edge to the pixel's centre.
  pose.P = mat_times(pose.R, V3{0.5 - start.pc_y * H, 0.5 - start.pc_x * W, start.pc_z * H});
  pose.scale = 1;

  // Per sample: its phase, whether its match would be accepted, its start
  // orientation and the beam's offset from the map centre, placed as the
  // matching core placed it (the geometry's steps and pixel size).
  const bool by_nmi = s.accept_nmi > 0;
  const double threshold = by_nmi ? s.accept_nmi : s.accept_z;
  const float step_limit = static_cast<float>(s.accept_step_deg * (kPi / 180.0));
  const double pixel = start.pixel_size_um;
  const bool pixel_set = pixel > 0;  // NaN counts as not set, as for the shifts
  uint64_t k = 0;
  for (uint64_t j = 0; j < N; ++j) {
    const uint32_t phase = best_phase(s, matches.data(), phases, N, j);
    const CellMatch& m = matches[uint64_t{phase} * N + j];
    const float criterion = by_nmi ? m.nmi : m.z_score;
    // A NaN criterion compares false, so such a match is not accepted.
    bool accepted = static_cast<double>(criterion) >= threshold;
    if (s.refine) accepted = accepted && m.last_step <= step_limit;
    SampleState& st = samples[j];
    st.match_ncc = m.ncc;
    st.accepted = accepted;
    st.start = normalized_positive(Quat{m.w, m.x, m.y, m.z});
    pose.orientations[4 * j] = st.start.w;
    pose.orientations[4 * j + 1] = st.start.x;
    pose.orientations[4 * j + 2] = st.start.y;
    pose.orientations[4 * j + 3] = st.start.z;
    ws.phase[j] = phase;
    // Stays zero without a pixel size, which puts all samples at one beam point.
    ws.shift[j] = {0, 0, 0};
    if (pixel_set && header.cols != 0) {
      const double r = static_cast<double>(cells[j] / header.cols);
      const double u = static_cast<double>(cells[j] % header.cols);
      // Distance from the middle of the map in variant pixels. In 101 rows, row 60 lies 10 steps
      // from the centre; at 2 µm a step, f = 2 and pixels of 20 µm, that is 20 / 40 = 0.5 pixel,
      // with the sign taken from scan_y_sign.
      ws.shift[j][0] = (r - (header.rows - 1.0) * 0.5) * s.scan_y_sign * start.step_y_um / (f * pixel);
      ws.shift[j][1] = (u - (header.cols - 1.0) * 0.5) * s.scan_x_sign * start.step_x_um / (f * pixel);
    }
    if (accepted) ++k;
  }
  // Too few accepted matches would leave the shared pose poorly determined, so the fit falls back
  // to all samples; k is then N, which is at least 1.
  if (k < 3) {
    log_text(engine, [&](std::string& t) {
      t += std::to_string(k) + " of the " + std::to_string(N) +
           " fit patterns have a match that would be accepted here; fitting to all of them";
    });
    for (uint64_t j = 0; j < N; ++j) ws.used[j] = 1;
    k = N;
  } else {
    for (uint64_t j = 0; j < N; ++j) ws.used[j] = samples[j].accepted ? 1 : 0;
    if (N > k) {
      log_text(engine, [&](std::string& t) {
        t += std::to_string(N - k) + " of the " + std::to_string(N) +
             " fit patterns left out, their matches not accepted";
      });
    }
  }
  ws.k = k;

  // Switches in the order of the detector-frame parameters.
  bool on[7] = {s.pose_y, s.pose_x, s.pose_z, s.pose_swing, s.pose_tilt, s.pose_twist, s.pose_scale};
  if (!pixel_set) {
    // With all shifts zero the scale has a zero derivative as well, so it is switched off along
    // with the rotation.
    on[3] = on[4] = on[5] = on[6] = false;
    log_text(engine, [&](std::string& t) {
      t += "the detector's pixel size is not set, so every pattern is taken to come from the one point of the "
           "sample. A turn of the detector about that point and the same turn of every crystal are then one and "
           "the same, so the detector's rotation is left as set and its position alone is fitted. Set the pixel "
           "size (Geometry) to fit the rotation.";
    });
  }

  Result<double> first = evaluate_pose(engine, ws, pose);
  if (!first.ok()) return first.error();
  const double nu0 = first.value();
  double nu = nu0;
  // Hands the start's records to saved without copying. The array that comes back is stale, but
  // evaluate_pose resets every record before use.
  std::swap(saved, ws.equations);

  // Levenberg-Marquardt over the seven pose parameters, each sample's own
  // three eliminated by its 3 × 3 block.
  double lambda = kLambdaStart;
  uint32_t small_gains = 0;
  uint64_t iterations = 0;
  int32_t accepted_steps = 0;
  bool converged = false;
  for (uint64_t it = 0; it < s.pose_iters; ++it) {
    // Returns before anything is written back, so the geometry and samples stay as they were.
    if (engine.cancel.load()) return ErrorCode::Cancelled;
    ++iterations;

    // A step that cannot be solved raises λ tenfold; past the stopping λ the
    // fit ends as converged, so that a system that stays singular cannot
    // spin through every iteration asked for.
    auto raise_singular = [&]() {
      lambda *= 10;
      if (lambda > kLambdaStop) converged = true;
    };

    // Normal equations of the seven shared parameters, summed over samples, in sample axes.
    Mat7 A{};
    std::array<double, 7> g{};
    for (uint64_t j = 0; j < N; ++j) {
      const PoseNormalEquations& e = saved[j];
      for (int p = 0; p < 7; ++p) {
        g[p] += e.g[p];
        for (int q = 0; q < 7; ++q) A[p * 7 + q] += e.m[p * 10 + q];
      }
    }
    // Kept from before the elimination, because its diagonal scales the damping further down.
    const Mat7 A0 = A;
    bool singular = false;
    for (uint64_t j = 0; j < N && !singular; ++j) {
      const PoseNormalEquations& e = saved[j];
      blocks[j] = damped_block(e, lambda);
      Vec3d x[7];
      for (int p = 0; p < 7 && !singular; ++p) {
        // Solves for D⁻¹ times the coupling once per pose parameter; the results serve the whole
        // row of updates below.
        const Solve3 r = solve_3x3(blocks[j], coupling(e, p));
        singular = !r.ok;
        x[p] = r.x;
      }
      const Solve3 y = solve_3x3(blocks[j], Vec3d{e.g[7], e.g[8], e.g[9]});
      singular = singular || !y.ok;
      if (singular) break;
      for (int p = 0; p < 7; ++p) {
        const Vec3d b = coupling(e, p);
        // Schur complement: eliminating a sample's orientation takes cpᵀ·D⁻¹·cq from the shared
        // matrix, and the next line takes the matching part from the gradient. What remains is a 7
        // × 7 system however many samples there are.
        for (int q = 0; q < 7; ++q) A[p * 7 + q] -= dot3(x[q], b);
        g[p] -= dot3(y.x, b);
      }
    }
    if (singular) {
      raise_singular();
      if (converged) break;
      continue;
    }

    // T is block diagonal, R for the shift, R for the turn and 1 for the scale. It takes a step
    // along detector axes to sample axes, so a switch can hold one detector direction still.
    Mat7 T{};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        T[r * 7 + c] = pose.R[r * 3 + c];
        T[(3 + r) * 7 + 3 + c] = pose.R[r * 3 + c];
      }
    T[48] = 1;
    Mat7 Nm = multiply_7x7(A, T);
    const Mat7 N0 = multiply_7x7(A0, T);
    std::array<double, 7> rhs{};
    for (int i = 0; i < 7; ++i)
      for (int r = 0; r < 7; ++r) rhs[i] += T[r * 7 + i] * g[r];
    for (int i = 0; i < 7; ++i) {
      if (on[i]) {
        // Damping in proportion to the diagonal before elimination, so it does not depend on the
        // units of a parameter. The tiny constants keep a direction without information solvable.
        Nm[i * 8] += (lambda + 1e-12) * N0[i * 8] + 1e-30;
      } else {
        // A parameter that is off gets the equation 1 · d = 0: its step is zero and it no longer
        // acts on the others, while the matrix stays solvable.
        for (int c = 0; c < 7; ++c) {
          Nm[i * 7 + c] = 0;
          Nm[c * 7 + i] = 0;
        }
        Nm[i * 8] = 1;
        rhs[i] = 0;
      }
    }
    const Solve7 solved = solve_7x7(Nm, rhs);
    if (!solved.ok) {
      raise_singular();
      if (converged) break;
      continue;
    }
    const std::array<double, 7>& d = solved.x;
    std::array<double, 7> u{};
    // Back to sample axes, in which the samples' coupling terms are expressed.
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 7; ++c) u[r] += T[r * 7 + c] * d[c];

    // The trial pose.
    const M3 turn = matrix_of(rotation_exp(d[3], d[4], d[5]));
    // The turn is multiplied on the right, so it acts about the detector's own axes.
    trial.R = mul(pose.R, turn);
    const V3 local = transposed_times(pose.R, pose.P);
    // P is expressed in the old detector frame, shifted there and carried along by the new one.
    // The detector thus swings about the beam point as a rigid body, which is what the turn
    // columns of the Jacobian assume.
    trial.P = mat_times(trial.R, V3{local[0] + d[0], local[1] + d[1], local[2] + d[2]});
    // The exponential keeps the scale positive, and the cap limits growth to a factor of about
    // 1.65 in a step.
    trial.scale = pose.scale * std::exp(std::min(d[6], 0.5));
    // Back-substitution: with the shared step known, each sample's own step solves D · dj = gj - Σ
    // up · cp. The blocks must be those damped with this iteration's lambda, or the two halves of
    // the step would not belong together.
    for (uint64_t j = 0; j < N && !singular; ++j) {
      const PoseNormalEquations& e = saved[j];
      Vec3d r{e.g[7], e.g[8], e.g[9]};
      for (int p = 0; p < 7; ++p) {
        const Vec3d b = coupling(e, p);
        for (int i = 0; i < 3; ++i) r[i] -= u[p] * b[i];
      }
      const Solve3 dj = solve_3x3(blocks[j], r);
      if (!dj.ok) {
        singular = true;
        break;
      }
      const double* q = &pose.orientations[4 * j];
      // The small turn is applied on the left, about the crystal axes, as parameters 7-9 are
      // defined. Normalising stops rounding errors from building up over the steps.
      const Quat moved = normalized_positive(rotation_exp(dj.x[0], dj.x[1], dj.x[2]) * Quat{q[0], q[1], q[2], q[3]});
      double* t = &trial.orientations[4 * j];
      t[0] = moved.w;
      t[1] = moved.x;
      t[2] = moved.y;
      t[3] = moved.z;
    }
    if (singular) {
      raise_singular();
      if (converged) break;
      continue;
    }

    // A step that leaves the pose not finite (an overflowing system) is
    // rejected without being evaluated: it would otherwise score the zero
    // records of NaN rays and could be taken over a negative mean NCC.
    double nu_trial = std::numeric_limits<double>::quiet_NaN();
    if (all_finite(trial.R) && all_finite(trial.P) && std::isfinite(trial.scale) && trial.scale > 0) {
      // Overwrites ws.equations but not saved, so a rejected trial needs nothing restored.
      Result<double> evaluated = evaluate_pose(engine, ws, trial);
      if (!evaluated.ok()) return evaluated.error();
      nu_trial = evaluated.value();
    }
    // Strictly better is required, and the NaN of an unevaluated trial fails the comparison and
    // counts as a rejection.
    if (nu_trial > nu) {
      std::swap(pose, trial);
      std::swap(saved, ws.equations);
      const V3 pc = pattern_centre_of(pose.R, pose.P, H, W);
      push_event(engine.events, "pose", [&](JsonObjectWriter& w) {
        w.field("iter", it);
        w.field("ncc", nu_trial);
        w.field("pc", std::span<const double>(pc.data(), 3));
      });
      // A gain is small below one millionth of the mean NCC, such as under 4e-7 at 0.4. Two small
      // gains in a row of accepted steps end the fit; a larger one resets the count, while a
      // rejection leaves it.
      small_gains = nu_trial - nu < std::max(std::fabs(nu_trial), 1e-6) * 1e-6 ? small_gains + 1 : 0;
      ++accepted_steps;
      nu = nu_trial;
      if (small_gains >= 2) {
        converged = true;
        break;
      }
      lambda = std::max(lambda / 3, kLambdaFloor);
    } else {
      // The pose and its records are unchanged, so the next iteration solves the same equations
      // with a shorter, more cautious step.
      lambda *= 5;
      if (lambda > kLambdaStop) {
        converged = true;
        break;
      }
    }
  }

  // Write-back. A value that comes out not finite (a start geometry that
  // already was) leaves the geometry's field as it was.
  PmPoseFitResult result{};
  result.pc_x_before = start.pc_x;
  result.pc_y_before = start.pc_y;
  result.pc_z_before = start.pc_z;
  result.rotation_x_before = start.rotation[0];
  result.rotation_y_before = start.rotation[1];
  result.rotation_z_before = start.rotation[2];
  result.pixel_size_before = start.pixel_size_um;
  V3 pc = pattern_centre_of(pose.R, pose.P, H, W);
  if (!all_finite(pc)) pc = {start.pc_x, start.pc_y, start.pc_z};
  V3 rotation = rotation_vector_of(pose.R, start);
  if (!all_finite(rotation)) rotation = {start.rotation[0], start.rotation[1], start.rotation[2]};
  double pixel_after = start.pixel_size_um;
  // The shifts are proportional to scale / pixel size, so the fitted scale is folded into the
  // pixel size: 50 µm with a scale of 1.25 becomes 40 µm.
  if (on[6] && std::isfinite(start.pixel_size_um / pose.scale)) pixel_after = start.pixel_size_um / pose.scale;

  double change = 0;
  for (uint64_t j = 0; j < N; ++j) {
    if (ws.used[j] != 1) continue;
    const double* q = &pose.orientations[4 * j];
    const Quat& q0 = samples[j].start;
    // A quaternion and its negative are the same rotation, hence the absolute value. Rounding can
    // push the product just over 1, where acos would give NaN, so it is capped below.
    const double dotq = std::fabs(q[0] * q0.w + q[1] * q0.x + q[2] * q0.y + q[3] * q0.z);
    change += 2 * std::acos(std::fmin(dotq, 1.0));
  }
  // Mean turn per used sample in radians; k is at least 1 here.
  change /= static_cast<double>(k);

  // The new samples are made in full before anything is written, so that
  // running out of memory here leaves the geometry and the samples as they were.
  FitSamples fitted;
  try {
    fitted.phases.resize(static_cast<size_t>(N));
    fitted.orientations.resize(static_cast<size_t>(4 * N));
    fitted.ncc.resize(static_cast<size_t>(N));
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  } catch (const std::length_error&) {
    return ErrorCode::OutOfMemory;
  }
  for (uint64_t j = 0; j < N; ++j) {
    const double* q = &pose.orientations[4 * j];
    // The reduction may pick a symmetry equivalent far from the start orientation, so the change
    // above is measured on the unreduced one.
    const Quat reduced =
        reduce_to_fundamental_zone(Quat{q[0], q[1], q[2], q[3]}, rotation_group_for(engine, ws.phase[j]));
    fitted.phases[j] = ws.phase[j];
    fitted.orientations[4 * j] = static_cast<float>(reduced.w);
    fitted.orientations[4 * j + 1] = static_cast<float>(reduced.x);
    fitted.orientations[4 * j + 2] = static_cast<float>(reduced.y);
    fitted.orientations[4 * j + 3] = static_cast<float>(reduced.z);
    // Read from saved because ws.equations may belong to a last trial that was rejected.
    fitted.ncc[j] = ws.used[j] == 1 ? static_cast<float>(saved[j].ncc) : samples[j].match_ncc;
  }
  // cells is given away here and must not be used below.
  fitted.cells = std::move(cells);

  engine.geometry.pc_x = pc[0];
  engine.geometry.pc_y = pc[1];
  engine.geometry.pc_z = pc[2];
  for (int i = 0; i < 3; ++i) engine.geometry.rotation[i] = rotation[i];
  engine.geometry.pixel_size_um = pixel_after;
  // A swap cannot run out of memory; the previous samples are freed with fitted on return.
  std::swap(engine.fit_samples, fitted);

  if (on[6] && pose.scale < 0.1) {
    log_text(engine, [&](std::string& t) {
      t += "the fitted scale leaves ";
      append_fixed(t, 100 * pose.scale, 1);
      t += " % of the beam's travel the pixel size and the steps give. A scale that runs away like this says the "
           "patterns do not move the way the scan says they should: the scan directions (scan_x_sign, "
           "scan_y_sign) are probably the wrong way round.";
    });
  }
  log_text(engine, [&](std::string& t) {
    t += "pattern centre ";
    append_fixed(t, pc[0], 5);
    t += ' ';
    append_fixed(t, pc[1], 5);
    t += ' ';
    append_fixed(t, pc[2], 5);
    t += "  swing, tilt, twist ";
    // The log gives degrees, while the geometry and the result keep radians.
    append_fixed(t, rotation[0] * kRadToDeg, 3);
    t += "\u00b0 ";
    append_fixed(t, rotation[1] * kRadToDeg, 3);
    t += "\u00b0 ";
    append_fixed(t, rotation[2] * kRadToDeg, 3);
    t += "\u00b0  pixel ";
    append_fixed(t, pixel_after, 2);
    t += " \u00b5m  mean NCC ";
    append_fixed(t, nu, 4);
    t += " (was ";
    append_fixed(t, nu0, 4);
    t += ") in " + std::to_string(iterations) + " iterations";
  });

  result.pc_x = pc[0];
  result.pc_y = pc[1];
  result.pc_z = pc[2];
  result.rotation_x = rotation[0];
  result.rotation_y = rotation[1];
  result.rotation_z = rotation[2];
  result.ncc = nu;
  result.ncc_before = nu0;
  result.orientation_change = change;
  // Counts singular and rejected iterations too, so it can exceed the number of accepted steps.
  result.iterations = static_cast<uint32_t>(iterations);
  result.accepted = accepted_steps;
  result.samples = static_cast<uint32_t>(k);
  // Set after two small gains or once lambda passes its stop. It stays 0 when the allowed
  // iterations run out first.
  result.converged = converged ? 1 : 0;
  result.pixel_size = pixel_after;
  return result;
}

}  // namespace pm
