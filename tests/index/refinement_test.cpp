// Orientation refinement and the detector sums on the software GPU, against
// references computed here in doubles from the buffers the test uploads.
//
// The master is a set of smooth bands on the sphere, f(v) = sum a_k
// exp(-(v.n_k)^2 / 2w^2), uploaded with its analytic gradient; prepared
// patterns are its simulations, normalised under the mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gpu/test_engine.h"
#include "index/refinement.h"
#include "phase/lambert.h"
#include "phase/quaternion.h"
#include "prep/detector_model.h"

namespace {

using pm::Quat;
using pm::Vec3;

constexpr double kDeg = 0.017453292519943295;

Vec3 add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 scale(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec3 unit(Vec3 a) { return scale(a, 1 / std::sqrt(dot(a, a))); }

Vec3 rotate(const Quat& q, Vec3 v) {
  const Quat r = q * Quat{0, v.x, v.y, v.z} * pm::conj(q);
  return {r.x, r.y, r.z};
}

Quat from_vector(Vec3 phi) {
  const double theta = std::sqrt(dot(phi, phi));
  if (theta == 0) return {};
  const double s = std::sin(theta / 2) / theta;
  return {std::cos(theta / 2), phi.x * s, phi.y * s, phi.z * s};
}

// Rotation angle between two orientations, in degrees.
double angle_deg(const Quat& a, const Quat& b) {
  const double c = std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z) /
                   std::sqrt(pm::norm2(a) * pm::norm2(b));
  return 2 * std::acos(std::min(c, 1.0)) / kDeg;
}

Quat random_orientation(std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  Quat q{normal(rng), normal(rng), normal(rng), normal(rng)};
  return pm::normalized_positive(q);
}

// q turned by `deg` degrees about a random axis (applied on the left).
Quat turned(const Quat& q, double deg, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  const Vec3 axis = unit({normal(rng), normal(rng), normal(rng)});
  return pm::normalized_positive(from_vector(scale(axis, deg * kDeg)) * q);
}

// A master of smooth bands with its gradient on the sphere, sampled on the
// sheets the way the GPU lookups read them.
struct ToyMaster {
  uint32_t side = 0;
  std::vector<float> sheets;   // 2 side^2
  std::vector<float> gradval;  // 2 side^2 × (gx, gy, gz, value)
};

ToyMaster make_master(uint32_t side, double width, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> amp(0.5, 1.5);
  std::vector<Vec3> normals;
  std::vector<double> amps;
  for (int k = 0; k < 9; ++k) {
    normals.push_back(unit({normal(rng), normal(rng), normal(rng)}));
    amps.push_back(amp(rng));
  }
  ToyMaster m;
  m.side = side;
  const size_t plane = static_cast<size_t>(side) * side;
  m.sheets.resize(2 * plane);
  m.gradval.resize(8 * plane);
  for (size_t t = 0; t < 2 * plane; ++t) {
    const size_t pix = t % plane;
    const double u = 2.0 * static_cast<double>(pix % side) / (side - 1) - 1;
    const double w = 2.0 * static_cast<double>(pix / side) / (side - 1) - 1;
    const Vec3 v = pm::lambert_inverse(u, w, t < plane);
    double f = 0;
    Vec3 g{};
    for (size_t k = 0; k < normals.size(); ++k) {
      const double s = dot(v, normals[k]);
      const double e = amps[k] * std::exp(-s * s / (2 * width * width));
      f += e;
      g = add(g, scale(normals[k], -e * s / (width * width)));
    }
    g = add(g, scale(v, -dot(g, v)));  // tangent part
    m.sheets[t] = static_cast<float>(f);
    m.gradval[4 * t] = static_cast<float>(g.x);
    m.gradval[4 * t + 1] = static_cast<float>(g.y);
    m.gradval[4 * t + 2] = static_cast<float>(g.z);
    m.gradval[4 * t + 3] = static_cast<float>(f);
  }
  return m;
}

// Bilinear lookup of `comps` floats per texel in direction d (the GPU rule).
void lookup(const ToyMaster& m, const float* data, int comps, Vec3 d, double* out) {
  double u, v;
  pm::lambert_forward(d, &u, &v);
  const uint32_t side = m.side;
  const double last = side - 1.0;
  const double fj = std::clamp((u + 1) * 0.5 * last, 0.0, last);
  const double fi = std::clamp((v + 1) * 0.5 * last, 0.0, last);
  const uint32_t c0 = std::min(static_cast<uint32_t>(fj), side - 2);
  const uint32_t r0 = std::min(static_cast<uint32_t>(fi), side - 2);
  size_t base = static_cast<size_t>(r0) * side + c0;
  if (d.z < 0) base += static_cast<size_t>(side) * side;
  const double fx = fj - c0, fy = fi - r0;
  for (int k = 0; k < comps; ++k) {
    auto at = [&](size_t i) { return static_cast<double>(data[i * comps + k]); };
    const double top = at(base) + (at(base + 1) - at(base)) * fx;
    const double bottom = at(base + side) + (at(base + side + 1) - at(base + side)) * fx;
    out[k] = top + (bottom - top) * fy;
  }
}

// Detector of a 60 × 60 (or other) pattern at tilt 70 with pattern centre
// (0.5, 0.5, 0.5), mask on.
struct Detector {
  pm::DetectorModel model;
  Vec3 c0, c1, t;
};

Detector make_detector(uint32_t height, uint32_t width, bool mask) {
  pm::Geometry g;
  const pm::Mat3d M = pm::detector_rotation(g);
  Detector d;
  d.model.height = height;
  d.model.width = width;
  for (int i = 0; i < 3; ++i) {
    d.model.c0[i] = static_cast<float>(M[i][0]);
    d.model.c1[i] = static_cast<float>(M[i][1]);
    d.model.c2[i] = static_cast<float>(M[i][2]);
  }
  const double a = 0.5 - g.pc_y * height, b = 0.5 - g.pc_x * width, c = g.pc_z * height;
  double t[3];
  for (int i = 0; i < 3; ++i) t[i] = M[i][0] * a + M[i][1] * b + M[i][2] * c;
  d.c0 = {d.model.c0[0], d.model.c0[1], d.model.c0[2]};
  d.c1 = {d.model.c1[0], d.model.c1[1], d.model.c1[2]};
  d.t = {static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2])};
  if (mask) {
    d.model.mask[0] = (height - 1) / 2.0f;
    d.model.mask[1] = (width - 1) / 2.0f;
    const float r = 0.5f * static_cast<float>(std::min(height, width));
    d.model.mask[2] = r * r;
  }
  return d;
}

bool inside(const pm::DetectorModel& m, uint32_t row, uint32_t col) {
  if (m.mask[2] <= 0) return true;
  const float dr = static_cast<float>(row) - m.mask[0], dc = static_cast<float>(col) - m.mask[1];
  return dr * dr + dc * dc <= m.mask[2];
}

// One item: its detector position (shifted from the detector's t) and
// orientation.
struct Item {
  Vec3 t;
  Quat q;
  uint32_t pattern = 0;
};

Vec3 ray(const Detector& d, const Item& item, uint32_t row, uint32_t col) {
  return add(add(scale(d.c0, row), scale(d.c1, col)), item.t);
}

// The master's intensity at every pixel for the item.
std::vector<double> simulate(const ToyMaster& m, const Detector& d, const Item& item) {
  std::vector<double> out(static_cast<size_t>(d.model.height) * d.model.width);
  for (uint32_t r = 0; r < d.model.height; ++r)
    for (uint32_t c = 0; c < d.model.width; ++c)
      lookup(m, m.sheets.data(), 1, rotate(item.q, unit(ray(d, item, r, c))), &out[r * d.model.width + c]);
  return out;
}

// Zero mean and unit norm under the mask, zero outside, plus optional noise
// before normalising.
std::vector<float> prepared(const std::vector<double>& values, const pm::DetectorModel& m, double noise,
                            std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::vector<double> v = values;
  double sum = 0, count = 0;
  for (uint32_t r = 0; r < m.height; ++r)
    for (uint32_t c = 0; c < m.width; ++c) {
      double& x = v[r * m.width + c];
      if (noise > 0) x += noise * normal(rng);
      if (inside(m, r, c)) sum += x, count += 1;
    }
  const double mean = count > 0 ? sum / count : 0;
  double norm = 0;
  for (uint32_t r = 0; r < m.height; ++r)
    for (uint32_t c = 0; c < m.width; ++c)
      if (inside(m, r, c)) norm += (v[r * m.width + c] - mean) * (v[r * m.width + c] - mean);
  norm = norm > 0 ? std::sqrt(norm) : 1;
  std::vector<float> out(v.size(), 0.0f);
  for (uint32_t r = 0; r < m.height; ++r)
    for (uint32_t c = 0; c < m.width; ++c)
      if (inside(m, r, c)) out[r * m.width + c] = static_cast<float>((v[r * m.width + c] - mean) / norm);
  return out;
}

// The NCC of a prepared pattern with a simulation over the mask.
double ncc(const std::vector<float>& e, const std::vector<double>& s, const pm::DetectorModel& m) {
  double n = 0, si = 0, sii = 0, sie = 0;
  for (uint32_t r = 0; r < m.height; ++r)
    for (uint32_t c = 0; c < m.width; ++c) {
      if (!inside(m, r, c)) continue;
      const double x = s[r * m.width + c];
      n += 1, si += x, sii += x * x, sie += x * e[r * m.width + c];
    }
  const double v = sii - si * si / std::max(n, 1.0);
  return v > 1e-12 ? sie / std::sqrt(v) : -2;
}

// Normalised mutual information from an nb × nb joint histogram of the
// masked pixels, each axis spanning its own range.
double nmi(const std::vector<float>& e, const std::vector<double>& s, const pm::DetectorModel& m, uint32_t nb) {
  double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
  for (uint32_t r = 0; r < m.height; ++r)
    for (uint32_t c = 0; c < m.width; ++c) {
      if (!inside(m, r, c)) continue;
      const double x[2] = {e[r * m.width + c], s[r * m.width + c]};
      for (int k = 0; k < 2; ++k) lo[k] = std::min(lo[k], x[k]), hi[k] = std::max(hi[k], x[k]);
    }
  std::vector<double> hist(nb * nb, 0.0);
  double total = 0;
  for (uint32_t r = 0; r < m.height; ++r)
    for (uint32_t c = 0; c < m.width; ++c) {
      if (!inside(m, r, c)) continue;
      const double x[2] = {e[r * m.width + c], s[r * m.width + c]};
      uint32_t bin[2];
      for (int k = 0; k < 2; ++k) {
        const double scale_k = nb / std::max(hi[k] - lo[k], 1e-20);
        bin[k] = std::min(static_cast<uint32_t>(std::floor((x[k] - lo[k]) * scale_k)), nb - 1);
      }
      hist[bin[0] * nb + bin[1]] += 1;
      total += 1;
    }
  auto plogp = [](double x) { return x > 0 ? -x * std::log(x) : 0.0; };
  double joint = 0, marg = 0;
  for (double c : hist) joint += plogp(c);
  for (uint32_t k = 0; k < nb; ++k) {
    double row = 0, col = 0;
    for (uint32_t j = 0; j < nb; ++j) row += hist[k * nb + j], col += hist[j * nb + k];
    marg += plogp(row) + plogp(col);
  }
  const double t = std::max(total, 1.0);
  const double h_joint = std::log(t) + joint / t;
  const double h_marg = 2 * std::log(t) + marg / t;
  return h_marg > 1e-12 ? 2 * (h_marg - h_joint) / h_marg : 0;
}

// The 43 sums of one item in doubles from the gradient-and-value texels,
// with the sum of |term| of each for its tolerance.
void reference_sums(const ToyMaster& m, const Detector& d, const Item& item, const float* pattern, double* sums,
                    double* mags) {
  std::fill(sums, sums + 43, 0.0);
  std::fill(mags, mags + 43, 0.0);
  for (uint32_t r = 0; r < d.model.height; ++r)
    for (uint32_t c = 0; c < d.model.width; ++c) {
      if (!inside(d.model, r, c)) continue;
      const Vec3 u = ray(d, item, r, c);
      const double dist = std::sqrt(dot(u, u));
      const Vec3 dir = rotate(item.q, scale(u, 1 / dist));
      double gv[4];
      lookup(m, m.gradval.data(), 4, dir, gv);
      const Vec3 grad{gv[0], gv[1], gv[2]};
      const double I = gv[3], e = pattern[r * d.model.width + c];
      const Vec3 shift = scale(rotate(pm::conj(item.q), grad), 1 / dist);
      const Vec3 turn = cross(dir, grad);
      const double dd[6] = {shift.x, shift.y, shift.z, turn.x, turn.y, turn.z};
      double terms[43];
      terms[0] = 1, terms[1] = I, terms[2] = I * I, terms[3] = I * e;
      int k = 22;
      for (int i = 0; i < 6; ++i) {
        terms[4 + i] = dd[i];
        terms[10 + i] = I * dd[i];
        terms[16 + i] = e * dd[i];
        for (int j = i; j < 6; ++j) terms[k++] = dd[i] * dd[j];
      }
      for (int i = 0; i < 43; ++i) sums[i] += terms[i], mags[i] += std::fabs(terms[i]);
    }
}

bool is_shift_sum(int i) {
  return (i >= 4 && i <= 6) || (i >= 10 && i <= 12) || (i >= 16 && i <= 18) || (i >= 22 && i <= 36);
}

class RefinementTest : public pm_test::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    stage().pixel_chunk = 64;
    stage().sums_workgroup = 64;
  }
  void TearDown() override {
    for (pm::BufferSlot* slot : {&master_.filtered, &master_.gradient, &patterns_, &records_})
      pm::release_buffer_slot(session(), *slot);
    ASSERT_EQ(pm::sync_gpu(session()), pm::ErrorCode::None);
  }

  static pm::RefinementStage& stage() { return engine().refine; }

  static const ToyMaster& toy() {
    static const ToyMaster m = make_master(257, 0.06, 7);
    return m;
  }

  void upload_master(const ToyMaster& m) {
    master_.side = m.side;
    pm::ensure_buffer(session(), master_.filtered, m.sheets.size() * 4);
    pm::write_buffer(session(), master_.filtered.index, m.sheets.data(), m.sheets.size() * 4);
    pm::ensure_buffer(session(), master_.gradient, m.gradval.size() * 4);
    pm::write_buffer(session(), master_.gradient.index, m.gradval.data(), m.gradval.size() * 4);
  }

  void upload_patterns(const std::vector<float>& all) {
    pm::ensure_buffer(session(), patterns_, all.size() * 4);
    pm::write_buffer(session(), patterns_.index, all.data(), all.size() * 4);
  }

  static void upload_items(const std::vector<Item>& items) {
    std::vector<float> poses;
    for (const Item& it : items) {
      const float rec[8] = {static_cast<float>(it.t.x), static_cast<float>(it.t.y), static_cast<float>(it.t.z),
                            static_cast<float>(it.pattern), static_cast<float>(it.q.w), static_cast<float>(it.q.x),
                            static_cast<float>(it.q.y), static_cast<float>(it.q.z)};
      poses.insert(poses.end(), rec, rec + 8);
    }
    pm::upload_records(session(), stage().poses, poses.data(), items.size());
  }

  // Items as the test stores them: orientations rounded to f32 as uploaded.
  static Item stored(Item it) {
    it.q = {static_cast<float>(it.q.w), static_cast<float>(it.q.x), static_cast<float>(it.q.y),
            static_cast<float>(it.q.z)};
    it.t = {static_cast<float>(it.t.x), static_cast<float>(it.t.y), static_cast<float>(it.t.z)};
    return it;
  }

  std::vector<float> run_sums(const Detector& d, size_t n, bool rotation_only) {
    pm::detector_sums(stage(), master_, d.model, patterns_, static_cast<uint32_t>(n), rotation_only);
    std::vector<float> out(43 * n);
    pm::schedule_readback(session(), stage().sums.index, out.data(), out.size() * 4);
    EXPECT_EQ(pm::sync_gpu(session()), pm::ErrorCode::None);
    return out;
  }

  // Refines the items and returns `n_records` records (records before out0
  // keep the value 7).
  std::vector<float> run_refine(const Detector& d, const std::vector<Item>& items, const pm::RefineParams& params,
                                uint32_t out0 = 0) {
    upload_items(items);
    const size_t n_records = out0 + items.size();
    std::vector<float> init(8 * std::max<size_t>(n_records, 1), 7.0f);
    pm::ensure_buffer(session(), records_, init.size() * 4);
    pm::write_buffer(session(), records_.index, init.data(), init.size() * 4);
    pm::refine_orientations(stage(), master_, d.model, patterns_, static_cast<uint32_t>(items.size()), params,
                            records_, out0);
    std::vector<float> out(init.size());
    pm::schedule_readback(session(), records_.index, out.data(), out.size() * 4);
    EXPECT_EQ(pm::sync_gpu(session()), pm::ErrorCode::None);
    return out;
  }

  std::vector<pm::RefineState> read_state(size_t n) {
    std::vector<pm::RefineState> out(n);
    pm::schedule_readback(session(), stage().state.index, out.data(), n * sizeof(pm::RefineState));
    EXPECT_EQ(pm::sync_gpu(session()), pm::ErrorCode::None);
    return out;
  }

  static Quat record_q(const std::vector<float>& rec, size_t i) {
    return {rec[8 * i], rec[8 * i + 1], rec[8 * i + 2], rec[8 * i + 3]};
  }

  // Items with patterns: each the simulation at `truth` (plus noise), seeded
  // at `seed_off` degrees from it; item i's detector position moves a few
  // pixels with i.
  struct Scene {
    Detector det;
    std::vector<Item> truth, seeds;
    std::vector<float> patterns;
  };

  Scene make_scene(size_t n, uint32_t h, uint32_t w, double noise, double off_lo, double off_hi,
                   uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> off(off_lo, off_hi), shift(-3, 3);
    Scene s;
    s.det = make_detector(h, w, true);
    for (size_t i = 0; i < n; ++i) {
      Item it;
      it.t = add(s.det.t, {shift(rng), shift(rng), 0});
      it.q = random_orientation(rng);
      it.pattern = static_cast<uint32_t>(i);
      it = stored(it);
      const std::vector<float> p = prepared(simulate(toy(), s.det, it), s.det.model, noise, rng);
      s.patterns.insert(s.patterns.end(), p.begin(), p.end());
      s.truth.push_back(it);
      Item sd = it;
      sd.q = turned(it.q, off(rng), rng);
      s.seeds.push_back(stored(sd));
    }
    upload_master(toy());
    upload_patterns(s.patterns);
    return s;
  }

  std::vector<float> pattern_of(const Scene& s, size_t i) const {
    const size_t px = static_cast<size_t>(s.det.model.height) * s.det.model.width;
    return std::vector<float>(s.patterns.begin() + i * px, s.patterns.begin() + (i + 1) * px);
  }

  pm::MasterVariant master_;
  pm::BufferSlot patterns_;
  pm::BufferSlot records_;
};

pm::RefineParams default_params(uint32_t iterations) {
  pm::RefineParams p;
  p.iterations = iterations;
  p.largest_step = static_cast<float>(2 * kDeg);
  return p;
}

// ---- sums ----

struct SumsCase {
  bool rotation_only;
  uint32_t chunk;
  uint32_t workgroup;
};

class DetectorSums : public RefinementTest, public ::testing::WithParamInterface<SumsCase> {};

TEST_P(DetectorSums, MatchSumsFromTheGradientBuffer) {
  const SumsCase k = GetParam();
  Scene s = make_scene(3, 60, 60, 0.2, 1, 3, 11);
  stage().pixel_chunk = k.chunk;
  stage().sums_workgroup = k.workgroup;
  upload_items(s.seeds);
  const std::vector<float> got = run_sums(s.det, s.seeds.size(), k.rotation_only);
  for (size_t b = 0; b < s.seeds.size(); ++b) {
    double ref[43], mag[43];
    reference_sums(toy(), s.det, s.seeds[b], pattern_of(s, b).data(), ref, mag);
    for (int i = 0; i < 43; ++i) {
      const float v = got[43 * b + i];
      if (k.rotation_only && is_shift_sum(i)) {
        EXPECT_EQ(v, 0.0f) << "item " << b << " sum " << i;
      } else {
        EXPECT_NEAR(v, ref[i], 1e-4 * mag[i] + 1e-30) << "item " << b << " sum " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DetectorSums,
                         ::testing::Values(SumsCase{true, 64, 64}, SumsCase{false, 64, 64},
                                           SumsCase{true, 8, 64}, SumsCase{false, 8, 32},
                                           SumsCase{true, 65536, 64}, SumsCase{false, 65536, 128}),
                         [](const ::testing::TestParamInfo<SumsCase>& info) {
                           const SumsCase& k = info.param;
                           return std::string(k.rotation_only ? "rotation" : "full") + "_chunk" +
                                  std::to_string(k.chunk) + "_wg" + std::to_string(k.workgroup);
                         });

// The workgroup size only regroups invocations: the sums are bit for bit the
// same. The chunk size regroups the additions: they agree to 1e-5.
TEST_F(RefinementTest, SumsAgreeAcrossWorkgroupAndChunkSizes) {
  Scene s = make_scene(5, 60, 60, 0.2, 1, 3, 12);
  upload_items(s.seeds);
  for (bool rotation_only : {true, false}) {
    stage().pixel_chunk = 64;
    stage().sums_workgroup = 16;
    const std::vector<float> first = run_sums(s.det, s.seeds.size(), rotation_only);
    for (uint32_t wg : {32u, 64u, 128u, 256u}) {
      stage().sums_workgroup = wg;
      const std::vector<float> got = run_sums(s.det, s.seeds.size(), rotation_only);
      EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * 4), 0)
          << "workgroup " << wg << (rotation_only ? " rotation only" : " full");
    }
    stage().sums_workgroup = 64;
    for (uint32_t chunk : {8u, 65536u}) {
      stage().pixel_chunk = chunk;
      const std::vector<float> got = run_sums(s.det, s.seeds.size(), rotation_only);
      for (size_t b = 0; b < s.seeds.size(); ++b) {
        double ref[43], mag[43];
        reference_sums(toy(), s.det, s.seeds[b], pattern_of(s, b).data(), ref, mag);
        for (int i = 0; i < 43; ++i)
          EXPECT_NEAR(got[43 * b + i], first[43 * b + i], 1e-5 * mag[i] + 1e-30)
              << "chunk " << chunk << " item " << b << " sum " << i;
      }
    }
  }
}

// 240 × 240 at chunk 8: 1024 chunks of 57 pixels, the last 13 empty. Their
// zeros must be stored over whatever an earlier call left in the buffer.
TEST_F(RefinementTest, EmptyChunksStoreTheirZeros) {
  ASSERT_EQ(pm::pixel_chunks(240, 240, 8), 1024u);
  ASSERT_GE(57u * 1011u, 240u * 240u);
  Scene s = make_scene(1, 240, 240, 0.1, 1, 2, 13);
  stage().pixel_chunk = 8;
  const std::vector<float> junk(43 * 1024, 1000.0f);
  pm::ensure_buffer(session(), stage().part, junk.size() * 4);
  pm::write_buffer(session(), stage().part.index, junk.data(), junk.size() * 4);
  upload_items(s.seeds);
  const std::vector<float> got = run_sums(s.det, 1, false);
  double ref[43], mag[43];
  reference_sums(toy(), s.det, s.seeds[0], s.patterns.data(), ref, mag);
  for (int i = 0; i < 43; ++i) EXPECT_NEAR(got[i], ref[i], 1e-4 * mag[i] + 1e-30) << "sum " << i;
}

// ---- records ----

class RefinementScores : public RefinementTest, public ::testing::WithParamInterface<uint32_t> {};

// Each record's NCC and NMI equal the scores of its pattern against the
// simulation at the record's orientation; the poses end at that orientation.
TEST_P(RefinementScores, RecordsScoreTheirOrientation) {
  const uint32_t bins = GetParam();
  Scene s = make_scene(4, 60, 60, 0.5, 1, 3, 21);
  pm::RefineParams params = default_params(4);
  params.nmi_bins = bins;
  const std::vector<float> rec = run_refine(s.det, s.seeds, params);
  std::vector<float> poses(8 * s.seeds.size());
  pm::schedule_readback(session(), stage().poses.index, poses.data(), poses.size() * 4);
  ASSERT_EQ(pm::sync_gpu(session()), pm::ErrorCode::None);
  for (size_t b = 0; b < s.seeds.size(); ++b) {
    Item at = s.seeds[b];
    at.q = record_q(rec, b);
    const std::vector<double> sim = simulate(toy(), s.det, at);
    const std::vector<float> e = pattern_of(s, b);
    EXPECT_NEAR(rec[8 * b + 4], ncc(e, sim, s.det.model), 1e-4) << "item " << b;
    EXPECT_NEAR(rec[8 * b + 5], nmi(e, sim, s.det.model, bins), 1e-3) << "item " << b;
    EXPECT_EQ(rec[8 * b + 7], 0.0f);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(poses[8 * b + 4 + k], rec[8 * b + k]) << "item " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(Bins, RefinementScores, ::testing::Values(2u, 16u, 32u));

// 100 x 100 pixels: the histogram pass takes the first 6144 simulated values
// kept from the extremes pass and simulates the later pixels again; both
// parts must count.
TEST_F(RefinementTest, NmiOfAPatternLargerThanTheKeptValues) {
  Scene s = make_scene(2, 100, 100, 0.5, 1, 3, 23);
  const std::vector<float> rec = run_refine(s.det, s.seeds, default_params(0));
  for (size_t b = 0; b < s.seeds.size(); ++b) {
    const std::vector<double> sim = simulate(toy(), s.det, s.seeds[b]);
    EXPECT_NEAR(rec[8 * b + 5], nmi(pattern_of(s, b), sim, s.det.model, 16), 1e-3) << "item " << b;
  }
}

// A pattern of NaN keeps its seed with NCC -2 and leaves every other record
// as it is without it.
TEST_F(RefinementTest, NanPatternChangesOnlyItsOwnRecord) {
  Scene s = make_scene(3, 60, 60, 0.3, 1, 3, 22);
  const std::vector<float> clean = run_refine(s.det, s.seeds, default_params(3));
  std::vector<float> poisoned = s.patterns;
  const size_t px = 60 * 60;
  std::fill(poisoned.begin() + px, poisoned.begin() + 2 * px, std::numeric_limits<float>::quiet_NaN());
  upload_patterns(poisoned);
  const std::vector<float> got = run_refine(s.det, s.seeds, default_params(3));
  for (size_t b : {0u, 2u})
    EXPECT_EQ(std::memcmp(&got[8 * b], &clean[8 * b], 32), 0) << "item " << b;
  EXPECT_EQ(got[8 + 4], -2.0f);
  EXPECT_LT(angle_deg(record_q(got, 1), s.seeds[1].q), 1e-4);
}

// ---- rules ----

TEST_F(RefinementTest, NoIterationsKeepTheSeed) {
  Scene s = make_scene(3, 60, 60, 0.3, 1, 3, 31);
  const std::vector<float> rec = run_refine(s.det, s.seeds, default_params(0), 2);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(rec[i], 7.0f) << "record before out0, word " << i;
  for (size_t b = 0; b < s.seeds.size(); ++b) {
    const size_t r = 2 + b;
    EXPECT_EQ(rec[8 * r], static_cast<float>(s.seeds[b].q.w));
    EXPECT_EQ(rec[8 * r + 1], static_cast<float>(s.seeds[b].q.x));
    EXPECT_EQ(rec[8 * r + 2], static_cast<float>(s.seeds[b].q.y));
    EXPECT_EQ(rec[8 * r + 3], static_cast<float>(s.seeds[b].q.z));
    EXPECT_NEAR(rec[8 * r + 4], ncc(pattern_of(s, b), simulate(toy(), s.det, s.seeds[b]), s.det.model), 1e-4);
    EXPECT_EQ(rec[8 * r + 6], 0.0f);
  }
}

TEST_F(RefinementTest, NoItemsWriteNothing) {
  Scene s = make_scene(1, 60, 60, 0, 1, 2, 32);
  const std::vector<float> rec = run_refine(s.det, {}, default_params(8));
  for (float v : rec) EXPECT_EQ(v, 7.0f);
}

// 97541 items: sums_reduce needs more than 65535 workgroups and nmi one per
// item, so both fold into a second row, whose items must still read and
// write their own words.
TEST_F(RefinementTest, ManyItemsFoldIntoASecondRow) {
  constexpr size_t kItems = 97541;
  ASSERT_GT((kItems * 43 + 63) / 64, 65535u);
  const Detector det = make_detector(4, 4, false);
  std::mt19937_64 rng(38);
  std::vector<Item> items(kItems);
  for (Item& it : items) {
    it.t = det.t;
    it.q = random_orientation(rng);
    it = stored(it);
  }
  Item truth = items[0];
  truth.q = random_orientation(rng);
  const std::vector<float> pattern = prepared(simulate(toy(), det, stored(truth)), det.model, 0, rng);
  upload_master(toy());
  upload_patterns(pattern);
  const std::vector<float> rec = run_refine(det, items, default_params(0));
  for (size_t b : {size_t{0}, size_t{1}, size_t{65534}, size_t{65535}, size_t{65536}, kItems - 2, kItems - 1}) {
    const std::vector<double> sim = simulate(toy(), det, items[b]);
    EXPECT_EQ(rec[8 * b], static_cast<float>(items[b].q.w)) << "item " << b;
    EXPECT_NEAR(rec[8 * b + 4], ncc(pattern, sim, det.model), 1e-4) << "item " << b;
    EXPECT_NEAR(rec[8 * b + 5], nmi(pattern, sim, det.model, 16), 1e-3) << "item " << b;
  }
}

// A pattern that is its own normalised simulation at the seed is already at
// the NCC's maximum: every step is refused.
TEST_F(RefinementTest, ExactSeedStaysPut) {
  Scene s = make_scene(4, 60, 60, 0, 0, 0, 33);
  const std::vector<float> rec = run_refine(s.det, s.seeds, default_params(8));
  for (size_t b = 0; b < s.seeds.size(); ++b) {
    EXPECT_LT(angle_deg(record_q(rec, b), s.seeds[b].q), 0.001) << "item " << b;
    EXPECT_GT(rec[8 * b + 4], 0.999f);
  }
}

// One iteration with a 0.5° bound from 3° off: the Gauss-Newton step is far
// longer, so it is cut to exactly 0.5°, it improves, and the record reports
// it.
TEST_F(RefinementTest, OneBoundedStepMovesExactlyTheBound) {
  Scene s = make_scene(4, 60, 60, 0, 3, 3, 34);
  pm::RefineParams params = default_params(1);
  params.largest_step = static_cast<float>(0.5 * kDeg);
  const std::vector<float> rec = run_refine(s.det, s.seeds, params);
  for (size_t b = 0; b < s.seeds.size(); ++b) {
    EXPECT_NEAR(angle_deg(record_q(rec, b), s.seeds[b].q), 0.5, 1e-3) << "item " << b;
    EXPECT_NEAR(rec[8 * b + 6], 0.5 * kDeg, 1e-6) << "item " << b;
    EXPECT_LT(angle_deg(record_q(rec, b), s.truth[b].q), angle_deg(s.seeds[b].q, s.truth[b].q));
  }
}

// Bounds of 0, a negative one and NaN take no step at all.
TEST_F(RefinementTest, ZeroNegativeAndNanBoundsNeverMove) {
  Scene s = make_scene(16, 60, 60, 0, 1, 3, 35);
  // Seeds a few ulps off unit length: a pose renormalised without a step
  // would differ from them.
  for (Item& seed : s.seeds) {
    const float k = 1.0f + 4e-7f;
    seed.q = {static_cast<float>(seed.q.w) * k, static_cast<float>(seed.q.x) * k, static_cast<float>(seed.q.y) * k,
              static_cast<float>(seed.q.z) * k};
  }
  for (float bound : {0.0f, static_cast<float>(-2 * kDeg), std::numeric_limits<float>::quiet_NaN()}) {
    pm::RefineParams params = default_params(4);
    params.largest_step = bound;
    const std::vector<float> rec = run_refine(s.det, s.seeds, params);
    for (size_t b = 0; b < s.seeds.size(); ++b) {
      EXPECT_EQ(rec[8 * b], static_cast<float>(s.seeds[b].q.w)) << "bound " << bound << " item " << b;
      EXPECT_EQ(rec[8 * b + 1], static_cast<float>(s.seeds[b].q.x)) << "bound " << bound << " item " << b;
      EXPECT_EQ(rec[8 * b + 6], 0.0f) << "bound " << bound << " item " << b;
    }
  }
}

// No pixel inside the mask: NCC -2, NMI 0, the seed kept, and the curvature
// scale tripled every pass up to its largest value.
TEST_F(RefinementTest, EmptyMaskScoresNothing) {
  Scene s = make_scene(2, 60, 60, 0, 1, 3, 36);
  s.det.model.mask[2] = 0.01f;  // no pixel centre within 0.1 of (29.5, 29.5)
  const std::vector<float> rec = run_refine(s.det, s.seeds, default_params(12));
  const std::vector<pm::RefineState> st = read_state(s.seeds.size());
  for (size_t b = 0; b < s.seeds.size(); ++b) {
    EXPECT_EQ(rec[8 * b + 4], -2.0f);
    EXPECT_EQ(rec[8 * b + 5], 0.0f);
    EXPECT_EQ(rec[8 * b + 6], 0.0f);
    EXPECT_EQ(rec[8 * b], static_cast<float>(s.seeds[b].q.w));
    EXPECT_EQ(st[b].scale, 10000.0f);
    EXPECT_EQ(st[b].accepted, 0.0f);
  }
}

// Non-finite geometry or master values give no variance to accept: every
// record keeps its seed with NCC -2.
TEST_F(RefinementTest, NonFiniteInputsKeepTheSeed) {
  struct Case {
    const char* what;
    void (*spoil)(Scene&, ToyMaster&);
  };
  const Case cases[] = {
      {"NaN row step", [](Scene& s, ToyMaster&) { s.det.model.c0[1] = std::numeric_limits<float>::quiet_NaN(); }},
      {"infinite detector position",
       [](Scene& s, ToyMaster&) {
         for (Item& it : s.seeds) it.t.z = std::numeric_limits<float>::infinity();
       }},
      {"NaN master",
       [](Scene&, ToyMaster& m) {
         std::fill(m.sheets.begin(), m.sheets.end(), std::numeric_limits<float>::quiet_NaN());
         std::fill(m.gradval.begin(), m.gradval.end(), std::numeric_limits<float>::quiet_NaN());
       }},
  };
  for (const Case& c : cases) {
    Scene s = make_scene(3, 60, 60, 0.1, 1, 3, 39);
    ToyMaster m = toy();
    c.spoil(s, m);
    upload_master(m);
    const std::vector<float> rec = run_refine(s.det, s.seeds, default_params(4));
    for (size_t b = 0; b < s.seeds.size(); ++b) {
      EXPECT_EQ(rec[8 * b + 4], -2.0f) << c.what << ", item " << b;
      EXPECT_EQ(rec[8 * b], static_cast<float>(s.seeds[b].q.w)) << c.what << ", item " << b;
      EXPECT_EQ(rec[8 * b + 6], 0.0f) << c.what << ", item " << b;
    }
  }
}

// The curvature scale stays within its bounds on noisy patterns from far
// seeds, where steps are both refused and accepted.
TEST_F(RefinementTest, CurvatureScaleStaysWithinItsBounds) {
  Scene s = make_scene(16, 60, 60, 2.0, 1, 6, 37);
  const std::vector<float> rec = run_refine(s.det, s.seeds, default_params(12));
  const std::vector<pm::RefineState> st = read_state(s.seeds.size());
  bool refused = false;
  for (size_t b = 0; b < s.seeds.size(); ++b) {
    EXPECT_GE(st[b].scale, 0.02f) << "item " << b;
    EXPECT_LE(st[b].scale, 10000.0f) << "item " << b;
    EXPECT_GE(st[b].accepted, 1.0f);
    refused = refused || st[b].accepted < 13.0f;
  }
  EXPECT_TRUE(refused);
}

// ---- convergence ----

// Noise-free patterns: the default refinement lands on the truth. Noisy
// ones: it lands where a long refinement started at the truth ends, the
// NCC maximum that the noise moved.
TEST_F(RefinementTest, ConvergesFromSeedsAFewDegreesOff) {
  for (double noise : {0.0, 0.3}) {
    Scene s = make_scene(8, 60, 60, noise, 1, 3, 41);
    const std::vector<float> rec = run_refine(s.det, s.seeds, default_params(8));
    std::vector<Quat> target;
    for (const Item& it : s.truth) target.push_back(it.q);
    if (noise > 0) {
      const std::vector<float> from_truth = run_refine(s.det, s.truth, default_params(30));
      for (size_t b = 0; b < s.truth.size(); ++b) target[b] = record_q(from_truth, b);
    }
    double mean = 0;
    for (size_t b = 0; b < s.seeds.size(); ++b) mean += angle_deg(record_q(rec, b), target[b]);
    mean /= s.seeds.size();
    EXPECT_LT(mean, 0.01) << "noise " << noise;
  }
}

// Refinement recorded but never synced when the engine goes: teardown
// releases the stage and the work in flight cleanly.
TEST(RefinementTeardown, DestroyWithRefinementRecordedButNotSynced) {
  PmEngine* handle = pm_test::create_vulkan_engine();
  ASSERT_NE(handle, nullptr);
  pm::Engine& engine = *pm::engine_from(handle);
  const ToyMaster& m = make_master(33, 0.1, 3);
  pm::MasterVariant master;
  master.side = m.side;
  pm::ensure_buffer(engine.gpu, master.filtered, m.sheets.size() * 4);
  pm::write_buffer(engine.gpu, master.filtered.index, m.sheets.data(), m.sheets.size() * 4);
  pm::ensure_buffer(engine.gpu, master.gradient, m.gradval.size() * 4);
  pm::write_buffer(engine.gpu, master.gradient.index, m.gradval.data(), m.gradval.size() * 4);
  const Detector d = make_detector(16, 16, true);
  std::vector<float> patterns(2 * 16 * 16, 0.01f), items(16, 0.0f);
  items[4] = items[12] = 1.0f;
  items[11] = 1.0f;
  items[2] = items[10] = 8.0f;  // detector positions in front of the source
  pm::BufferSlot pattern_slot, records;
  pm::ensure_buffer(engine.gpu, pattern_slot, patterns.size() * 4);
  pm::write_buffer(engine.gpu, pattern_slot.index, patterns.data(), patterns.size() * 4);
  pm::ensure_buffer(engine.gpu, records, 2 * 32);
  pm::upload_records(engine.gpu, engine.refine.poses, items.data(), 2);
  pm::refine_orientations(engine.refine, master, d.model, pattern_slot, 2, default_params(3), records, 0);
  std::vector<float> out(16);
  pm::schedule_readback(engine.gpu, records.index, out.data(), out.size() * 4);
  for (pm::BufferSlot* slot : {&master.filtered, &master.gradient, &pattern_slot, &records})
    pm::release_buffer_slot(engine.gpu, *slot);
  pm_destroy(handle);
}

}  // namespace
