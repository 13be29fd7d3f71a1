// Master spheres: keys and blur plans on the host, each mastersph kernel
// against a CPU reference, and prepare_masters' rebuilds and failures.
#include "prep/master_sphere.h"

#include <gtest/gtest.h>

#include <tuple>
#include <cmath>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "gpu/test_engine.h"
#include "phase/quaternion.h"
#include "phase/symmetry.h"
#include "prep/sphere_reference.h"
#include "support/sample_files.h"

namespace {

using namespace pm;
using pm_test::GpuTest;
using pm_test::Vec3;

// ---- keys and pass plans -------------------------------------------------

struct KeyCase {
  const char* what;
  // Zero makes the angle come from pc_z instead: 1 / (pc_z × stored rows) radians for a stored
  // pixel, times the binning factor.
  double pixel_angle_deg;
  double pc_z;
  // Zero stands for no pattern source.
  uint32_t stored_height;
  double factor;
  // Rows after binning, rounded down: 60 rows by 16 leave 3.
  uint32_t height;
  uint32_t side;
  int32_t step;  // kNoBlurStep for none
  int32_t tiles;
};

// The step is the whole power of 1.05 nearest to s = angle × side / sqrt(2 pi), the sheet pixels
// in a detector pixel. For 0.25 degrees on side 1001, s = 0.00436 × 1001 / 2.507 = 1.74, and ln
// 1.74 / ln 1.05 = 11.4 gives 11. For pc z 0.5 of 60 rows on side 401, s = 5.33 and 34.3 gives 34;
// binning by 2 doubles s and 48.5 rounds to 49.
TEST(MasterKey, BlurStepAndTilesFromThePixelAngle) {
  const KeyCase cases[] = {
      {"0.25 deg on side 1001", 0.25, 0.5, 60, 1, 60, 1001, 11, 0},
      {"pc z 0.5 of 60 rows on side 401", 0, 0.5, 60, 1, 60, 401, 34, 0},
      {"binning 2 doubles the pixel", 0, 0.5, 60, 2, 30, 401, 49, 0},
      {"no source", 0.25, 0.5, 0, 1, 0, 1001, kNoBlurStep, 0},
      {"below 4 rows", 0.25, 0.5, 60, 16, 3, 1001, kNoBlurStep, 0},
      {"pc z NaN", 0, NAN, 60, 1, 60, 401, kNoBlurStep, 0},
      {"pc z +inf", 0, INFINITY, 60, 1, 60, 401, kNoBlurStep, 0},
      {"pixel angle 1e200", 1e200, 0.5, 60, 1, 60, 401, kNoBlurStep, 0},
  };
  for (const KeyCase& c : cases) {
    Settings settings;
    settings.pixel_angle_deg = c.pixel_angle_deg;
    Geometry geometry;
    geometry.pc_z = c.pc_z;
    const MasterVariantKey key = master_variant_key(settings, geometry, c.stored_height, c.factor, c.height,
                                                    c.height, c.side);
    EXPECT_EQ(key.blur_step, c.step) << c.what;
    // A missing step means that no blur is done, not that the key failed.
    EXPECT_EQ(key.valid, 1) << c.what;
    // Band pass and CLAHE are off in default settings, so their widths and tiles stay zero in the
    // key.
    EXPECT_EQ(key.bp_fine, 0) << c.what;
    EXPECT_EQ(key.clahe_tiles, 0) << c.what;
  }
}

TEST(MasterKey, FilterWidthsAndTiles) {
  Settings settings;
  settings.bandpass = true;
  settings.clahe = true;
  Geometry geometry;
  // Binning 2 halves the band-pass sigmas (in variant pixels).
  MasterVariantKey key = master_variant_key(settings, geometry, 60, 2, 30, 30, 401);
  EXPECT_EQ(key.bp_fine, settings.bp_fine / 2);
  EXPECT_EQ(key.bp_coarse, settings.bp_coarse / 2);
  EXPECT_EQ(key.clahe_clip, settings.clahe_clip);
  EXPECT_EQ(key.clahe_bins, 64);
  // s = (1/30) 401 / sqrt(2 pi) = 5.33 sheet pixels a detector pixel:
  // 401 / (5.33 × 60 / 4) = 5.01 tiles.
  key = master_variant_key(settings, geometry, 60, 1, 60, 60, 401);
  EXPECT_EQ(key.clahe_tiles, 5);
  // Tiles clamp to [1, 64].
  settings.pixel_angle_deg = 1e-4;
  // s falls to about 0.00028 and the formula would ask for some 95,700 tiles.
  EXPECT_EQ(master_variant_key(settings, geometry, 60, 1, 60, 60, 401).clahe_tiles, 64);
  settings.pixel_angle_deg = 30;
  // Here s is about 84, which gives 0.32 tiles; fewer than one would leave nothing to work on.
  EXPECT_EQ(master_variant_key(settings, geometry, 60, 1, 60, 60, 401).clahe_tiles, 1);
  // Band pass off: no widths in the key.
  settings.bandpass = false;
  // With zero in the key, a changed width cannot cause a rebuild while the filter is off.
  EXPECT_EQ(master_variant_key(settings, geometry, 60, 1, 60, 60, 401).bp_coarse, 0);
}

// A wide blur is split into passes whose variances add up to sigma squared. They double from 2
// while there is enough left, and the last pass takes the rest.
TEST(MasterKey, BlurPasses) {
  // The 0.25-degree example: sigma_m = 0.3 × 1.05^11 = 0.513, one pass.
  const double sigma_m = 0.3 * std::pow(1.05, 11);
  std::vector<double> passes = sphere_blur_passes(sigma_m);
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_NEAR(passes[0], sigma_m, 1e-12);
  // 4 + 16 + 64 = 84 of the variance of 100 is covered by the doubling passes, which leaves 16 for
  // a last pass of 4.
  EXPECT_EQ(sphere_blur_passes(10), (std::vector<double>{2, 4, 8, 4}));
  // A blur this much narrower than a sheet pixel is dropped altogether.
  EXPECT_TRUE(sphere_blur_passes(0.05).empty());
  EXPECT_TRUE(sphere_blur_passes(1e200).empty());  // sigma^2 overflows
  EXPECT_TRUE(sphere_blur_passes(NAN).empty());
  // Wide but finite blurs end promptly, their variances adding up.
  for (double sigma : {5.0, 1e6, 1e150}) {
    passes = sphere_blur_passes(sigma);
    double v = 0;
    for (double o : passes) v += o * o;
    // Doubling from 2 gets to 1e150 in about 500 passes, so a count under 600 rules out a plan
    // that stops growing.
    EXPECT_LT(passes.size(), 600u);
    // Compared as a ratio, because the variances run from 25 to 1e300, close to the top of the
    // double range.
    EXPECT_NEAR(v / (sigma * sigma), 1, 1e-9) << sigma;
  }
}

// ---- kernels ---------------------------------------------------------------

struct MsPRecord {
  // Copied byte for byte into the uniform buffer, so the order of the fields and the size of 32
  // bytes must agree with the shader.
  uint32_t side, grid_x, radius, n_ops;
  float k[4];
};

// An asymmetric smooth function of the direction.
double asymmetric(const Vec3& d) { return std::sin(2 * d[0]) + 0.5 * d[1] + 0.3 * d[2] * d[2] + d[0] * d[1] + 0.2 * d[2]; }

class MasterKernels : public GpuTest {
 protected:
  static constexpr uint32_t kSide = 65;

  // Runs one mastersph kernel on `src` (2 side^2 floats); returns what it
  // wrote to mdst (floats) or mgrad (vec4, when `gradient`).
  std::vector<float> run(const char* entry, MsPRecord p, const std::vector<float>& src,
                         const std::vector<float>& ops = {}) {
    const bool gradient = std::string(entry) == "gradient";
    // A master is two square sheets stored one after the other, so side 65 has 8450 pixels.
    const uint64_t pixels = 2ull * p.side * p.side;
    BufferSlot in, out, op;
    ensure_buffer(session(), in, pixels * 4);
    ensure_buffer(session(), out, pixels * (gradient ? 16 : 4));
    // Symmetrize alone binds this buffer, but it is made for each kernel and kept at 16 bytes or
    // more so that its size is not zero.
    ensure_buffer(session(), op, std::max<size_t>(ops.size() * 4, 16));
    write_buffer(session(), in.index, src.data(), pixels * 4);
    if (!ops.empty()) write_buffer(session(), op.index, ops.data(), ops.size() * 4);
    // One workgroup for 256 pixels, rounded up: 8450 pixels need 34. The fold spreads them over x
    // and y to stay within the limit for one dimension.
    const DispatchGrid grid = fold_workgroups((pixels + 255) / 256);
    // Known only after the fold, so callers pass 0. It must be set before push_uniform reads the
    // record.
    p.grid_x = grid.grid_x;
    // The kernels share one set of binding numbers: 1 is the source, 2 the float output, 3 the
    // operators and 4 the gradient output.
    std::vector<BindEntry> e = {push_uniform(session(), &p, sizeof p), {1, in.index, 0, 0}};
    if (gradient) {
      e.push_back({4, out.index, 0, 0});
    } else {
      e.push_back({2, out.index, 0, 0});
      if (std::string(entry) == "symmetrize") e.push_back({3, op.index, 0, 0});
    }
    Result<int32_t> pipe =
        pipeline_for(session(), std::string("mastersph/") + entry, shader_text(ShaderModuleId::Mastersph), entry);
    EXPECT_TRUE(pipe.ok());
    record_dispatch(session(), pipe.value(), grid.x, grid.y, e.data(), e.size());
    std::vector<float> result(pixels * (gradient ? 4 : 1));
    // The result arrives at the sync below, so the vector must not be resized or destroyed before
    // then.
    schedule_readback(session(), out.index, result.data(), result.size() * 4);
    EXPECT_EQ(sync_gpu(session()), ErrorCode::None);
    // Released after the sync, because the recorded dispatch and the readback use these buffers
    // until then.
    for (BufferSlot* s : {&in, &out, &op}) release_buffer_slot(session(), *s);
    return result;
  }

  // One blur pass of deviation `o` sheet pixels in doubles.
  static std::vector<float> cpu_blur(const std::vector<float>& m, uint32_t side, double o) {
    // The sphere's area 4 pi is shared by 2 side² pixels of equal area, so a sheet pixel is sqrt(2
    // pi) / side radians wide. The samples lie 0.6 deviations apart, and four to each side reach
    // 2.4 deviations.
    const double x = o * kSqrtTwoPi / side, step = 0.6 * x, k = 1 / (2 * x * x);
    std::vector<float> out(m.size());
    for (uint32_t t = 0; t < m.size(); ++t) {
      const Vec3 d = pm_test::pixel_dir(t, side);
      Vec3 e1, e2;
      pm_test::tangents(d, e1, e2);
      double sum = 0, weights = 0;
      for (int i = -4; i <= 4; ++i) {
        for (int j = -4; j <= 4; ++j) {
          const double a = i * step, b = j * step, w = std::exp(-(a * a + b * b) * k);
          // A step in the tangent plane leaves the sphere, so the direction is normalised before
          // the sheets are read.
          sum += w * pm_test::sheet_at(m, side, pm_test::normalized(pm_test::add(pm_test::add(d, e1, a), e2, b)));
          weights += w;
        }
      }
      // Dividing by the sum of the weights makes up for the cut-off tails, so a constant master
      // keeps its value.
      out[t] = static_cast<float>(sum / weights);
    }
    return out;
  }

  // Goes through the length of a, so b must be at least as long.
  static double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
    return worst;
  }
};

TEST_F(MasterKernels, SphereBlurPassesMatchTheReference) {
  const std::vector<float> master = pm_test::sheets_of(kSide, asymmetric);
  // One, two and three passes: odd counts end in the work buffer and are
  // copied back.
  for (double sigma : {1.5, 2.5, 5.0}) {
    // Sigma 5 shows the chain: passes of 2, 4 and sqrt(5) give 4 + 16 + 5 = 25. Each pass reads
    // the result of the one before, as on the GPU.
    std::vector<float> expected = master;
    for (double o : sphere_blur_passes(sigma)) expected = cpu_blur(expected, kSide, o);
    BufferSlot filtered;
    ensure_buffer(session(), filtered, master.size() * 4);
    write_buffer(session(), filtered.index, master.data(), master.size() * 4);
    // Blurs the buffer in place, so the result is read from the slot that held the master.
    master_sphere_blur(engine().prep.stage, filtered, kSide, sigma);
    std::vector<float> got(master.size());
    schedule_readback(session(), filtered.index, got.data(), got.size() * 4);
    ASSERT_EQ(sync_gpu(session()), ErrorCode::None);
    EXPECT_LT(max_abs_diff(got, expected), 1e-3) << sigma;
    EXPECT_GT(max_abs_diff(got, master), 1e-3) << sigma;  // it did blur
    release_buffer_slot(session(), filtered);
  }
}

TEST_F(MasterKernels, SymmetrizeAveragesOverTheOperators) {
  const std::vector<float> master = pm_test::sheets_of(kSide, asymmetric);
  // Identity, a quarter turn about z and a half turn about x.
  const double mats[3][9] = {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, -1, 0, 1, 0, 0, 0, 0, 1}, {1, 0, 0, 0, -1, 0, 0, 0, -1}};
  std::vector<float> ops;
  for (const auto& m : mats) {
    // Each matrix row is padded with a zero to four floats, so an operator takes 12 floats and the
    // three take 36.
    for (int r = 0; r < 3; ++r) ops.insert(ops.end(), {float(m[3 * r]), float(m[3 * r + 1]), float(m[3 * r + 2]), 0});
  }
  MsPRecord p{kSide, 0, 0, 3, {0, 0, 0, 0}};
  const std::vector<float> got = run("symmetrize", p, master, ops);
  std::vector<float> expected(master.size());
  for (uint32_t t = 0; t < master.size(); ++t) {
    const Vec3 d = pm_test::pixel_dir(t, kSide);
    double sum = 0;
    for (const auto& m : mats) {
      // The matrix is stored by rows and applied to d. With the quarter turn, a transposed matrix
      // would turn the other way and read other values of the asymmetric master.
      const Vec3 md = {m[0] * d[0] + m[1] * d[1] + m[2] * d[2], m[3] * d[0] + m[4] * d[1] + m[5] * d[2],
                       m[6] * d[0] + m[7] * d[1] + m[8] * d[2]};
      sum += pm_test::sheet_at(master, kSide, md);
    }
    expected[t] = static_cast<float>(sum / 3);
  }
  EXPECT_LT(max_abs_diff(got, expected), 1e-3);
}

TEST_F(MasterKernels, GradientOnTheSphere) {
  // One sheet pixel in radians, 2.507 / 65 = 0.0386. The kernel gets the same step in k[0] as the
  // reference uses below.
  const double h = kSqrtTwoPi / kSide;
  MsPRecord p{kSide, 0, 0, 0, {static_cast<float>(h), 0, 0, 0}};
  const size_t pixels = 2ull * kSide * kSide;
  // Against the reference differences, on the asymmetric master.
  {
    const std::vector<float> master = pm_test::sheets_of(kSide, asymmetric);
    const std::vector<float> got = run("gradient", p, master);
    double largest = 0, worst = 0, worst_value = 0;
    for (uint32_t t = 0; t < pixels; ++t) {
      const Vec3 c = pm_test::pixel_dir(t, kSide);
      Vec3 e1, e2;
      pm_test::tangents(c, e1, e2);
      auto at = [&](const Vec3& e, double k) { return pm_test::sheet_at(master, kSide, pm_test::normalized(pm_test::add(c, e, k))); };
      // Central differences along two tangents that stand at right angles. Their sum along e1 and
      // e2 gives the gradient as a 3-D vector, which is how the kernel stores it.
      const double g1 = (at(e1, h) - at(e1, -h)) / (2 * h), g2 = (at(e2, h) - at(e2, -h)) / (2 * h);
      for (int i = 0; i < 3; ++i) {
        const double g = g1 * e1[i] + g2 * e2[i];
        largest = std::max(largest, std::fabs(g));
        worst = std::max(worst, std::fabs(g - got[4 * t + i]));
      }
      worst_value = std::max(worst_value, std::fabs(double(got[4 * t + 3]) - master[t]));
    }
    EXPECT_LT(worst, 0.01 * largest);
    // The fourth component carries the master's own value and must come through unchanged, so no
    // tolerance is given.
    EXPECT_EQ(worst_value, 0);
  }
  // A constant master has no gradient.
  {
    const std::vector<float> got = run("gradient", p, std::vector<float>(pixels, 2.5f));
    for (size_t t = 0; t < pixels; ++t) {
      ASSERT_EQ(got[4 * t], 0) << t;
      ASSERT_EQ(got[4 * t + 1], 0) << t;
      ASSERT_EQ(got[4 * t + 2], 0) << t;
      ASSERT_EQ(got[4 * t + 3], 2.5f) << t;
    }
  }
  // k (a.d) + c has the tangential gradient k (a - (a.d) d).
  {
    const Vec3 a = pm_test::normalized({0.3, -0.5, 0.8});
    const double k = 1.7;
    // The constant 0.4 must drop out of the differences; the test fails if the value leaks into
    // the gradient.
    const std::vector<float> got = run("gradient", p, pm_test::sheets_of(kSide, [&](const Vec3& d) { return k * pm_test::dot(a, d) + 0.4; }));
    // The sheets' grid bends along their diagonals and edges, where a
    // one-pixel difference errs most; over the sphere the error is small.
    double squares = 0;
    for (uint32_t t = 0; t < pixels; ++t) {
      const Vec3 d = pm_test::pixel_dir(t, kSide);
      const double ad = pm_test::dot(a, d);
      for (int i = 0; i < 3; ++i) squares += std::pow(k * (a[i] - ad * d[i]) - got[4 * t + i], 2);
    }
    // A root mean square over the pixels, which lets a few of them err more. The bound is 0.02 ×
    // 1.7 = 0.034.
    EXPECT_LT(std::sqrt(squares / pixels), 0.02 * k);
  }
}

// ---- prepare_masters -------------------------------------------------------

class PrepareMasters : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // Tests change these fields of the engine directly or through pm_configure, so each one starts
    // from the defaults.
    engine().settings = Settings{};
    engine().geometry = Geometry{};
    // A pattern source of 2 × 2 patterns of 60 × 60.
    std::vector<float> patterns(4 * 3600, 1.0f);
    // Four patterns of 3600 floats. Their values do not matter here; the source supplies the
    // pattern size from which the pixel angle is worked out.
    ASSERT_EQ(pm_set_patterns(handle(), patterns.data(), patterns.size() * 4, 2, 2, 2, 60, 60), 0);
    Phase phase;
    phase.name = "asymmetric";
    phase.side = 65;
    phase.sheets = pm_test::sheets_of(65, asymmetric);
    // Put in directly instead of through a file, and without operators, so these tests depend on
    // no sample.
    engine().phases.push_back(std::move(phase));
  }
  void TearDown() override {
    clear_phases(engine());
    pm_close_scan(handle());
    engine().settings = Settings{};
  }

  ErrorCode prepare(uint8_t variant = 0) { return prepare_masters(engine(), &variant, 1); }
  // Refers into the first phase, so it must be called again after clear_phases and not kept.
  MasterVariant& binned() { return engine().phases[0].masters[0]; }
  void configure(const std::string& json) { ASSERT_EQ(pm_configure(handle(), json.data(), json.size()), 0) << json; }
};

TEST_F(PrepareMasters, RebuildsOnlyWhenTheKeyChanges) {
  ASSERT_EQ(prepare(), ErrorCode::None);
  // The generation counts the builds, which lets the steps below tell a rebuild from a master that
  // was kept.
  ASSERT_EQ(binned().generation, 1u);
  struct Step {
    const char* what;
    std::string json;  // settings applied before the call ("" for none)
    double pc_z;
    bool close;
    uint32_t generation;
  };
  // pc z 0.5 on side 65: s = 0.864, step round(-2.99) = -3; 0.51 keeps it,
  // 0.56 gives -5.
  const Step steps[] = {
      {"unchanged", "", 0.5, false, 1},
      {"z within the step", "", 0.51, false, 1},
      {"z across a step", "", 0.56, false, 2},
      {"band pass", R"({"bandpass":true})", 0.56, false, 3},
      {"binning", R"({"binning":2})", 0.56, false, 4},
      {"master_smooth", R"({"master_smooth":1})", 0.56, false, 5},
      {"unchanged again", "", 0.56, false, 5},
      {"source closed", "", 0.56, true, 6},
  };
  for (const Step& s : steps) {
    if (!s.json.empty()) configure(s.json);
    engine().geometry.pc_z = s.pc_z;
    if (s.close) pm_close_scan(handle());
    // Cleared before each call so that the dispatches counted below belong to that call alone.
    session().counts = GpuCounts{};
    ASSERT_EQ(prepare(), ErrorCode::None) << s.what;
    EXPECT_EQ(binned().generation, s.generation) << s.what;
    // A matching key must cost no GPU work at all. The rfind at position 0 tests whether the name
    // starts with "unchanged".
    if (s.generation == 1 || std::string(s.what).rfind("unchanged", 0) == 0) {
      EXPECT_EQ(session().counts.dispatches, 0u) << s.what;
    }
  }
  // Without a source the master is the raw sheets.
  EXPECT_EQ(binned().host, engine().phases[0].sheets);
}

TEST_F(PrepareMasters, BandPassStandardises) {
  configure(R"({"bandpass":true,"master_smooth":0.5})");
  ASSERT_EQ(prepare(), ErrorCode::None);
  const std::vector<float>& m = binned().host;
  double sum = 0, squares = 0;
  for (float v : m) sum += v;
  // Mean and deviation are taken over both sheets together, not for each sheet.
  const double mean = sum / m.size();
  for (float v : m) squares += (v - mean) * (v - mean);
  EXPECT_NEAR(mean, 0, 1e-5);
  EXPECT_NEAR(std::sqrt(squares / m.size()), 1, 1e-5);
  EXPECT_NE(m, engine().phases[0].sheets);
}

TEST_F(PrepareMasters, FlatMasterGivesZeros) {
  // The made-up phase has to go first, so that the one added from the file becomes phases[0],
  // which binned() reads.
  clear_phases(engine());
  PM_SAMPLE(path, "emsoft_ebsd_master_pattern/master_patterns.h5");
  ASSERT_EQ(pm_add_phase(handle(), path.data(), path.size()), 0) << take_error();
  configure(R"({"bandpass":true,"master_smooth":1})");
  ASSERT_EQ(prepare(), ErrorCode::None);
  // A flat master has zero deviation, and dividing by it would give NaN, which fails this
  // comparison.
  for (float v : binned().host) ASSERT_EQ(v, 0.0f);
}

TEST_F(PrepareMasters, GradientBeyondTheBindingLimitIsRefused) {
  const uint64_t limit = session().limits.max_storage_buffer_binding_size;
  // The gradient takes 16 bytes for each of 2 × 65² pixels, 135,200 in all, and the limit is set
  // one byte below that.
  session().limits.max_storage_buffer_binding_size = 32ull * 65 * 65 - 1;
  session().counts = GpuCounts{};
  EXPECT_EQ(prepare(), ErrorCode::OutOfMemory);
  // The size is checked before any work is recorded, and the key stays invalid so that the next
  // call builds the master.
  EXPECT_EQ(session().counts.dispatches, 0u);
  EXPECT_EQ(binned().key.valid, 0);
  session().limits.max_storage_buffer_binding_size = limit;
  EXPECT_EQ(prepare(), ErrorCode::None);
  EXPECT_EQ(binned().key.valid, 1);
}

TEST_F(PrepareMasters, FailedRebuildIsNotMatchedLater) {
  ASSERT_EQ(prepare(), ErrorCode::None);
  const std::vector<float> before = binned().host;
  // A refused dispatch makes the band-pass rebuild's sync point fail.
  Result<int32_t> pipe = pipeline_for(session(), "mastersph/gradient", shader_text(ShaderModuleId::Mastersph), "gradient");
  ASSERT_TRUE(pipe.ok());
  BindEntry none{};
  // One workgroup more than a dimension allows. The refusal is kept in the session and comes up at
  // the next sync, which here belongs to the rebuild.
  record_dispatch(session(), pipe.value(), kMaxWorkgroupsPerDimension + 1, 1, &none, 1);
  configure(R"({"bandpass":true})");
  EXPECT_EQ(prepare(), ErrorCode::DispatchTooLarge);
  // A key left valid could later match a master whose rebuild did not finish.
  EXPECT_EQ(binned().key.valid, 0);
  // Cleared by hand, or the next sync would report the same refusal again.
  session().refused = RefusedDispatch{};
  // With the old settings back the master is built again, like a fresh one.
  configure(R"({"bandpass":false})");
  // Read after the failed call, so the check below holds whether or not the failure raised the
  // count.
  const uint32_t generation = binned().generation;
  ASSERT_EQ(prepare(), ErrorCode::None);
  EXPECT_EQ(binned().generation, generation + 1);
  ASSERT_EQ(binned().host.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) ASSERT_NEAR(binned().host[i], before[i], 1e-6) << i;
}

TEST_F(PrepareMasters, ClaheOnAOneOperatorPhaseIsNotSymmetrised) {
  engine().phases[0].operators = {Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  configure(R"({"clahe":true})");
  ASSERT_EQ(prepare(), ErrorCode::None);
  // No pipeline of that name exists in the session, so the kernel cannot have run. Averaging over
  // the identity alone would change nothing anyway.
  EXPECT_EQ(find_pipeline(session(), "mastersph/symmetrize"), -1);
  EXPECT_NE(binned().host, engine().phases[0].sheets);
}

// Mean and largest |m(o d) - m(d)| over the 24 rotations of m-3m, on a
// sample of sheet pixels.
std::pair<double, double> asymmetry(const std::vector<float>& m, uint32_t side) {
  double sum = 0, worst = 0;
  size_t n = 0;
  // Every 97th pixel of the two sheets: on side 401 that is 3316 of 321,602 pixels, each compared
  // under 24 rotations.
  for (uint32_t t = 0; t < 2 * side * side; t += 97) {
    const Vec3 d = pm_test::pixel_dir(t, side);
    // Read through the same lookup as the rotated direction, so both values are treated alike. The
    // identity is among the operators and adds about zero to the mean.
    const double here = pm_test::sheet_at(m, side, d);
    for (const Quat& o : symmetry_operators(11)) {
      double r[9];
      quat_to_matrix(o, r);
      const Vec3 od = {r[0] * d[0] + r[1] * d[1] + r[2] * d[2], r[3] * d[0] + r[4] * d[1] + r[5] * d[2],
                       r[6] * d[0] + r[7] * d[1] + r[8] * d[2]};
      const double diff = std::fabs(pm_test::sheet_at(m, side, od) - here);
      sum += diff;
      worst = std::max(worst, diff);
      ++n;
    }
  }
  return {sum / n, worst};
}

// On the real nickel master, a wide blur keeps the 24 rotations of m-3m, and
// CLAHE on the flat sheets is followed by the average over the operators.
TEST_F(PrepareMasters, FiltersKeepTheCrystalSymmetry) {
  clear_phases(engine());
  PM_SAMPLE(master, "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5");
  PM_SAMPLE(scan, "kikuchipy_h5ebsd/patterns.h5");
  ASSERT_EQ(pm_add_phase(handle(), master.data(), master.size()), 0) << take_error();
  ASSERT_EQ(pm_open_scan(handle(), scan.data(), scan.size()), 0) << take_error();
  configure(R"({"master_smooth":1.5})");
  ASSERT_EQ(prepare(), ErrorCode::None);
  ASSERT_EQ(binned().side, 401u);
  ASSERT_NE(binned().key.blur_step, kNoBlurStep);
  // The blur is master_smooth times the rounded spacing 1.05^step. The bounds 7 and 9 therefore
  // ask for a spacing between about 4.7 and 6 sheet pixels.
  const double sigma = 1.5 * std::pow(1.05, binned().key.blur_step);
  EXPECT_GT(sigma, 7);
  EXPECT_LT(sigma, 9);
  auto [mean, worst] = asymmetry(binned().host, 401);
  EXPECT_LE(mean, 0.02);
  EXPECT_LE(worst, 0.3);
  configure(R"({"clahe":true})");
  ASSERT_EQ(prepare(), ErrorCode::None);
  // This phase has more than one operator, so CLAHE must be followed by the symmetrize kernel,
  // unlike in the test with a single operator.
  EXPECT_NE(find_pipeline(session(), "mastersph/symmetrize"), -1);
  // Writes into the two names bound above, so the same bounds are applied to the CLAHE result.
  std::tie(mean, worst) = asymmetry(binned().host, 401);
  EXPECT_LE(mean, 0.02);
  EXPECT_LE(worst, 0.3);
}

}  // namespace
