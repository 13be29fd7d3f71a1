// The preprocessing chain and its blurs on the GPU against CPU references
// computed in doubles from the definitions. Images are compared after
// normalisation (unit norm) to 2e-5 unless a case says otherwise.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/random.h"
#include "gpu/test_engine.h"
#include "prep/prep_reference.h"
#include "prep/prep_stage.h"
#include "support/sample_files.h"

namespace pm {
namespace {

using pm_test::Image;

// Smooth structure (a gradient, bands and blobs) over noise, like a
// diffraction pattern: values between about 20 and 230.
std::vector<float> pattern_like(uint32_t n, uint32_t h, uint32_t w, uint64_t seed) {
  RandomGenerator rng = RandomGenerator::seeded(seed);
  std::vector<float> out(uint64_t{n} * h * w);
  for (uint32_t b = 0; b < n; ++b) {
    const double a1 = rng.uniform() * 3, a2 = rng.uniform() * 3, f1 = 0.05 + 0.2 * rng.uniform();
    const double cy = rng.uniform() * h, cx = rng.uniform() * w, r = 0.1 * (h + w) + 0.1 * (h + w) * rng.uniform();
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const double band = std::sin(f1 * (x * std::cos(a1) + y * std::sin(a1))) + std::sin(f1 * 0.7 * (x * std::cos(a2) - y * std::sin(a2)));
        const double blob = std::exp(-((y - cy) * (y - cy) + (x - cx) * (x - cx)) / (2 * r * r));
        out[(uint64_t{b} * h + y) * w + x] =
            static_cast<float>(60 + 40.0 * y / h + 25 * band + 80 * blob + 10 * (rng.uniform() - 0.5));
      }
    }
  }
  return out;
}

Image to_double(const std::vector<float>& v) { return Image(v.begin(), v.end()); }

// The nine nickel patterns (60 × 60, 8-bit) as floats, or empty when the
// sample files are not there (the cases on them are then left out).
std::vector<float> nickel_patterns() {
  const std::optional<std::string> path = testing::sample_path("nordif/Pattern.dat");
  if (!path) return {};
  std::FILE* file = std::fopen(path->c_str(), "rb");
  if (file == nullptr) return {};
  std::vector<uint8_t> bytes(9 * 3600);
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  if (got != bytes.size()) return {};
  return std::vector<float>(bytes.begin(), bytes.end());
}

class PrepChainTest : public pm_test::GpuTest {
 protected:
  void TearDown() override {
    release_buffer_slot(session(), images_);
    release_buffer_slot(session(), background_);
    release_buffer_slot(session(), destination_);
    release_buffer_slot(session(), scratch_);
  }
  static PrepStage& stage() { return engine().prep.stage; }

  void upload(BufferSlot& slot, const std::vector<float>& data) {
    ensure_buffer(session(), slot, data.size() * 4);
    write_buffer(session(), slot.index, data.data(), data.size() * 4);
  }
  std::vector<float> read(const BufferSlot& slot, uint64_t count) {
    std::vector<float> out(count);
    schedule_readback(session(), slot.index, out.data(), count * 4);
    EXPECT_EQ(sync_gpu(session()), ErrorCode::None);
    return out;
  }

  // Runs the chain over n images of h × w (with `bg` as the static
  // background when it is not empty) and returns the images.
  std::vector<float> chain(const std::vector<float>& in, uint32_t n, uint32_t h, uint32_t w, PrepParams params,
                           const std::vector<float>& bg = {}) {
    upload(images_, in);
    if (!bg.empty()) {
      upload(background_, bg);
      params.background = background_;
      params.background_present = true;
    }
    EXPECT_EQ(run_prep_chain(stage(), images_, n, h, w, params), ErrorCode::None);
    return read(images_, in.size());
  }

  // prep_blur of n images of h × w by sigma.
  std::vector<float> blur(const std::vector<float>& in, uint32_t n, uint32_t h, uint32_t w, double sigma) {
    upload(images_, in);
    ensure_buffer(session(), scratch_, in.size() * 4);
    ensure_buffer(session(), destination_, in.size() * 4);
    PrepP base;
    base.n = n;
    base.h = h;
    base.w = w;
    EXPECT_EQ(prep_blur(stage(), base, images_, scratch_, destination_, sigma), ErrorCode::None);
    return read(destination_, in.size());
  }

  BufferSlot images_, background_, destination_, scratch_;
};

PrepParams normalize_only(const pm_test::Mask& mask = {}) {
  PrepParams p;
  p.normalize = true;
  p.mask_row = static_cast<float>(mask.row);
  p.mask_col = static_cast<float>(mask.col);
  p.mask_radius2 = static_cast<float>(mask.radius2);
  return p;
}

// Raw samples of every pixel type become the same floats on the GPU, bit for
// bit; 8-bit batches whose byte count is not a multiple of 4 included.
TEST_F(PrepChainTest, LoadIsBitExactForEveryPixelType) {
  const uint32_t n = 3, h = 37, w = 53;
  const uint64_t count = uint64_t{n} * h * w;
  RandomGenerator rng = RandomGenerator::seeded(7);
  for (PixelType type : {PixelType::U8, PixelType::U16, PixelType::F32}) {
    SCOPED_TRACE(static_cast<int>(type));
    const uint64_t bps = bytes_per_sample(type);
    std::vector<uint8_t> raw(count * bps);
    std::vector<float> want(count);
    for (uint64_t i = 0; i < count; ++i) {
      if (type == PixelType::U8) {
        raw[i] = static_cast<uint8_t>(rng.below(256));
        want[i] = raw[i];
      } else if (type == PixelType::U16) {
        const uint16_t v = static_cast<uint16_t>(rng.below(65536));
        std::memcpy(&raw[2 * i], &v, 2);
        want[i] = v;
      } else {
        want[i] = static_cast<float>((rng.uniform() - 0.5) * std::ldexp(1.0, static_cast<int>(rng.below(80)) - 40));
        std::memcpy(&raw[4 * i], &want[i], 4);
      }
    }
    BufferSlot raw_slot;
    ensure_buffer(session(), raw_slot, raw.size());
    write_buffer(session(), raw_slot.index, raw.data(), raw.size());
    ensure_buffer(session(), images_, count * 4);
    prep_load(stage(), raw_slot, n, h, w, type, images_);
    const std::vector<float> got = read(images_, count);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), count * 4), 0);
    release_buffer_slot(session(), raw_slot);
  }
}

TEST_F(PrepChainTest, EveryFlagOffRecordsNoDispatchAndLeavesTheImages) {
  const std::vector<float> in = pattern_like(2, 9, 11, 1);
  upload(images_, in);
  PrepParams p;  // the none record: no background, every flag off
  p.dynamic_sigma = 5;  // a width alone switches nothing on
  p.bp_coarse = 8;
  ASSERT_EQ(run_prep_chain(stage(), images_, 2, 9, 11, p), ErrorCode::None);
  EXPECT_EQ(session().counts.dispatches, 0u);
  EXPECT_EQ(read(images_, in.size()), in);
}

TEST_F(PrepChainTest, StaticBackgroundIsSubtractedFromEveryImage) {
  const uint32_t n = 3, h = 37, w = 53;
  const std::vector<float> in = pattern_like(n, h, w, 2), bg = pattern_like(1, h, w, 3);
  const std::vector<float> got = chain(in, n, h, w, PrepParams{}, bg);
  for (uint64_t i = 0; i < in.size(); ++i) ASSERT_EQ(got[i], in[i] - bg[i % (h * w)]) << i;
}

// Dynamic background against a Gaussian cut at ceil(3 sigma), on random
// patterns and the nickel patterns, subtract and divide.
TEST_F(PrepChainTest, DynamicBackgroundMatchesAGaussianCutAtThreeSigma) {
  struct Case {
    uint32_t n, h, w;
    std::vector<float> images;
  };
  std::vector<Case> cases{{3, 37, 53, pattern_like(3, 37, 53, 4)}, {2, 16, 16, pattern_like(2, 16, 16, 5)}};
  const std::vector<float> nickel = nickel_patterns();
  if (!nickel.empty()) cases.push_back({9, 60, 60, nickel});
  for (const Case& c : cases) {
    for (uint8_t mode : {1, 2}) {
      for (double sigma : {0.15 * c.h, 2.5}) {
        SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w) + " mode " + std::to_string(mode) +
                     " sigma " + std::to_string(sigma));
        PrepParams p = normalize_only();
        p.dynamic_mode = mode;
        p.dynamic_sigma = sigma;
        const std::vector<float> got = chain(c.images, c.n, c.h, c.w, p);
        const Image x = to_double(c.images);
        const Image g = pm_test::gaussian_cut_3(x, c.n, c.h, c.w, sigma);
        Image want(x.size());
        for (size_t i = 0; i < x.size(); ++i) want[i] = mode == 1 ? x[i] - g[i] : x[i] / std::max(g[i], 1e-6);
        pm_test::normalize(want, c.n, c.h, c.w, {});
        EXPECT_LT(pm_test::max_abs_diff(got, want), 2e-5);
      }
    }
  }
}

TEST_F(PrepChainTest, DivideFloorsTheBlurredBackgroundAt1e6) {
  const std::vector<float> in(2 * 8 * 8, -2.0f);
  PrepParams p;
  p.dynamic_mode = 2;
  p.dynamic_sigma = 1.5;
  const std::vector<float> got = chain(in, 2, 8, 8, p);
  for (float v : got) ASSERT_FLOAT_EQ(v, -2e6f);
}

// Both blur paths against a Gaussian carried to 6 sigma: the direct one
// (taps to 3 sigma) within 0.5 % RMS, the wide one within 0.2 %; a constant
// image stays constant to its edges on both.
TEST_F(PrepChainTest, BlurPathsMatchAGaussianToSixSigmaAndKeepConstants) {
  struct Case {
    uint32_t h, w;
    double sigma, rms;
  };
  const Case cases[] = {
      {60, 60, 3, 0.005},     // direct
      {60, 60, 11.9, 0.005},  // direct, radius 36
      {60, 60, 12, 0.002},    // wide, boxes of 2
      {62, 61, 18, 0.002},    // wide, boxes of 3: narrower last box in both directions
      {240, 240, 36, 0.002},  // wide, boxes of 6
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w) + " sigma " + std::to_string(c.sigma));
    const std::vector<float> in = pattern_like(2, c.h, c.w, 11);
    const std::vector<float> got = blur(in, 2, c.h, c.w, c.sigma);
    EXPECT_LT(pm_test::relative_rms(got, pm_test::gaussian_6(to_double(in), 2, c.h, c.w, c.sigma)), c.rms);
    const std::vector<float> flat = blur(std::vector<float>(in.size(), 37.5f), 2, c.h, c.w, c.sigma);
    for (float v : flat) ASSERT_NEAR(v, 37.5f, 37.5f * 2e-6f);
  }
  const std::vector<float> nickel = nickel_patterns();
  if (nickel.empty()) return;
  for (double sigma : {3.0, 12.0}) {
    const std::vector<float> got = blur(nickel, 9, 60, 60, sigma);
    EXPECT_LT(pm_test::relative_rms(got, pm_test::gaussian_6(to_double(nickel), 9, 60, 60, sigma)),
              sigma < 12 ? 0.005 : 0.002);
  }
}

// Widths the settings accept but no image can hold: the blur is wider than
// the image and gives its mean; a vanishing width gives the image itself.
TEST_F(PrepChainTest, HugeWidthsGiveTheMeanAndTinyOnesTheIdentity) {
  const uint32_t n = 2, h = 13, w = 21;
  const std::vector<float> in = pattern_like(n, h, w, 12);
  for (double sigma : {std::numeric_limits<double>::infinity(), 1e300}) {
    const std::vector<float> got = blur(in, n, h, w, sigma);
    for (uint32_t b = 0; b < n; ++b) {
      double mean = 0;
      for (uint32_t i = 0; i < h * w; ++i) mean += in[b * h * w + i];
      mean /= h * w;
      for (uint32_t i = 0; i < h * w; ++i) ASSERT_NEAR(got[b * h * w + i], mean, mean * 1e-5) << sigma;
    }
  }
  EXPECT_EQ(blur(in, n, h, w, 1e-30), in);

  // Through the chain: finite, and no hang.
  PrepParams p = normalize_only();
  p.dynamic_mode = 2;
  p.dynamic_sigma = std::numeric_limits<double>::infinity();
  p.bandpass = true;
  p.bp_fine = 1e-30;
  p.bp_coarse = 1e300;
  for (float v : chain(in, n, h, w, p)) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(PrepChainTest, BandPassSubtractsTheCoarseBlurFromTheFineOne) {
  const uint32_t n = 2, h = 37, w = 53;
  const std::vector<float> in = pattern_like(n, h, w, 13);
  const Image x = to_double(in);
  for (double fine : {1.0, 0.05, 0.0}) {
    SCOPED_TRACE(fine);
    PrepParams p = normalize_only();
    p.bandpass = true;
    p.bp_fine = fine;
    p.bp_coarse = 8;
    const std::vector<float> got = chain(in, n, h, w, p);
    const Image minuend = fine > 0.05 ? pm_test::gaussian_cut_3(x, n, h, w, fine) : x;
    const Image coarse = pm_test::gaussian_cut_3(x, n, h, w, 8);
    Image want(x.size());
    for (size_t i = 0; i < x.size(); ++i) want[i] = minuend[i] - coarse[i];
    pm_test::normalize(want, n, h, w, {});
    EXPECT_LT(pm_test::max_abs_diff(got, want), 2e-5);
  }
}

TEST_F(PrepChainTest, NormalizeUnderTheMask) {
  const uint32_t n = 2, h = 37, w = 53;
  const std::vector<float> in = pattern_like(n, h, w, 14);
  const pm_test::Mask masks[] = {
      {0, 0, 0},                       // off
      {18, 26, 18.5 * 18.5},           // the circle of the mask setting
      {-100, -100, 4},                 // holds no pixel: zeros, not NaN
  };
  for (const pm_test::Mask& m : masks) {
    SCOPED_TRACE(m.radius2);
    const std::vector<float> got = chain(in, n, h, w, normalize_only(m));
    Image want = to_double(in);
    pm_test::normalize(want, n, h, w, m);
    EXPECT_LT(pm_test::max_abs_diff(got, want), 2e-5);
    for (float v : got) ASSERT_FALSE(std::isnan(v));
  }
}

// CLAHE against a float reference; pixels whose level position lies within
// 1e-6 of a level boundary may round either way and are excused.
TEST_F(PrepChainTest, ClaheMatchesAFloatReference) {
  struct Case {
    uint32_t h, w, tiles, bins;
    double clip;
    bool constant;
  };
  const Case cases[] = {
      {30, 30, 4, 64, 40, false},  // 2 rows and columns of padding, tiles of 8
      {37, 53, 4, 64, 40, false},
      {37, 53, 4, 64, 1.5, false},  // clipping and redistribution
      {37, 53, 1, 32, 40, false},
      {4, 4, 16, 64, 40, false},   // more tiles than pixels: the reflection clamps
      {40, 40, 20, 64, 40, false},  // more tiles than the settings allow, as the master filters ask
      {30, 30, 4, 64, 40, true},   // a constant image stretches to zeros
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w) + " tiles " + std::to_string(c.tiles) +
                 " clip " + std::to_string(c.clip));
    const uint32_t n = 2;
    std::vector<float> in = pattern_like(n, c.h, c.w, 15);
    if (c.constant) in.assign(in.size(), 3.0f);
    PrepParams p;
    p.clahe = true;
    p.clahe_tiles = c.tiles;
    p.clahe_bins = c.bins;
    p.clahe_clip = c.clip;
    const std::vector<float> got = chain(in, n, c.h, c.w, p);
    // The stretch as the GPU computes it, in floats.
    std::vector<float> stretched(in.size());
    const uint64_t px = uint64_t{c.h} * c.w;
    for (uint32_t b = 0; b < n; ++b) {
      float lo = 3.4e38f, hi = -3.4e38f;
      for (uint64_t i = 0; i < px; ++i) lo = std::min(lo, in[b * px + i]), hi = std::max(hi, in[b * px + i]);
      const float k = 1.0f / std::max(hi - lo, 1e-20f);
      for (uint64_t i = 0; i < px; ++i) stretched[b * px + i] = (in[b * px + i] - lo) * k;
    }
    std::vector<bool> excused;
    const std::vector<float> want =
        pm_test::clahe(stretched, n, c.h, c.w, c.tiles, c.bins, static_cast<float>(c.clip), &excused);
    uint64_t checked = 0;
    for (uint64_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(std::isfinite(got[i]));
      if (excused[i]) continue;
      ++checked;
      ASSERT_NEAR(got[i], want[i], 1e-5) << i;
    }
    EXPECT_GT(checked, want.size() / 2);
  }
  // Tiles past 64 or fewer than two levels are refused before recording.
  upload(images_, std::vector<float>(16, 1.0f));
  ASSERT_EQ(sync_gpu(session()), ErrorCode::None);
  session().counts = GpuCounts{};
  for (auto [tiles, bins] : {std::pair{65u, 64u}, {0u, 64u}, {4u, 1u}}) {
    PrepParams p;
    p.clahe = true;
    p.clahe_tiles = tiles;
    p.clahe_bins = bins;
    EXPECT_EQ(run_prep_chain(stage(), images_, 1, 4, 4, p), ErrorCode::BadSetting);
  }
  EXPECT_EQ(session().counts.dispatches, 0u);
}


// The average of the images, as the map average would be.
std::vector<float> average_of(const std::vector<float>& images, uint32_t n, uint64_t px) {
  std::vector<float> avg(px);
  for (uint64_t i = 0; i < px; ++i) {
    double s = 0;
    for (uint32_t b = 0; b < n; ++b) s += images[b * px + i];
    avg[i] = static_cast<float>(s / n);
  }
  return avg;
}

// The chain's backgrounds composed from the references: static, then
// dynamic (after a stretch when dividing a residual).
Image reference_backgrounds(const std::vector<float>& in, const std::vector<float>& bg, uint32_t n, uint32_t h,
                            uint32_t w, const PrepParams& p) {
  const uint64_t px = uint64_t{h} * w;
  Image x = to_double(in);
  if (!bg.empty())
    for (uint64_t i = 0; i < x.size(); ++i) x[i] -= bg[i % px];
  if (p.dynamic_mode != 0) {
    if (p.dynamic_mode == 2 && !bg.empty()) pm_test::stretch(x, n, px);
    const Image g = pm_test::gaussian_cut_3(x, n, h, w, p.dynamic_sigma);
    for (uint64_t i = 0; i < x.size(); ++i) x[i] = p.dynamic_mode == 1 ? x[i] - g[i] : x[i] / std::max(g[i], 1e-6);
  }
  return x;
}

// The rest of the chain from images after the backgrounds: CLAHE (stretched
// in floats as the GPU does, so both count the same histogram levels), band
// pass and normalisation.
Image reference_filters(Image x, uint32_t n, uint32_t h, uint32_t w, const PrepParams& p) {
  const uint64_t px = uint64_t{h} * w;
  if (p.clahe) {
    std::vector<float> f(x.begin(), x.end());
    for (uint32_t b = 0; b < n; ++b) {
      float lo = 3.4e38f, hi = -3.4e38f;
      for (uint64_t i = 0; i < px; ++i) lo = std::min(lo, f[b * px + i]), hi = std::max(hi, f[b * px + i]);
      const float k = 1.0f / std::max(hi - lo, 1e-20f);
      for (uint64_t i = 0; i < px; ++i) f[b * px + i] = (f[b * px + i] - lo) * k;
    }
    const std::vector<float> c =
        pm_test::clahe(f, n, h, w, p.clahe_tiles, p.clahe_bins, static_cast<float>(p.clahe_clip), nullptr);
    x.assign(c.begin(), c.end());
  }
  if (p.bandpass) {
    const Image fine = pm_test::gaussian_cut_3(x, n, h, w, p.bp_fine);
    const Image coarse = pm_test::gaussian_cut_3(x, n, h, w, p.bp_coarse);
    for (uint64_t i = 0; i < x.size(); ++i) x[i] = fine[i] - coarse[i];
  }
  pm_test::normalize(x, n, h, w, {p.mask_row, p.mask_col, p.mask_radius2});
  return x;
}

// The default chain (map average, dynamic subtract, masked normalisation)
// and the chain with every step on, within 5e-5 of the composed references.
// CLAHE counts levels, so a float difference upstream could move a pixel to
// the next level: with CLAHE on, the filters after the backgrounds start
// from the GPU's own background result, which is itself checked.
TEST_F(PrepChainTest, DefaultAndAllOnChainsMatchTheComposedReference) {
  struct Data {
    uint32_t n, h, w;
    std::vector<float> images;
  };
  std::vector<Data> data{{3, 37, 53, pattern_like(3, 37, 53, 21)}};
  const std::vector<float> nickel = nickel_patterns();
  if (!nickel.empty()) data.push_back({9, 60, 60, nickel});
  for (const Data& d : data) {
    const std::vector<float> bg = average_of(d.images, d.n, uint64_t{d.h} * d.w);
    PrepParams p;
    p.dynamic_mode = 1;
    p.dynamic_sigma = 0.15 * d.h;
    p.normalize = true;
    p.mask_row = (d.h - 1) / 2.0f;
    p.mask_col = (d.w - 1) / 2.0f;
    p.mask_radius2 = 0.25f * std::min(d.h, d.w) * std::min(d.h, d.w);
    PrepParams all = p;
    all.dynamic_mode = 2;
    all.clahe = true;
    all.bandpass = true;
    all.bp_fine = 1;
    all.bp_coarse = 8;
    for (const PrepParams& params : {p, all}) {
      SCOPED_TRACE(std::to_string(d.h) + (params.clahe ? " all on" : " default"));
      const Image backgrounds = reference_backgrounds(d.images, bg, d.n, d.h, d.w, params);
      Image start = backgrounds;
      if (params.clahe) {
        PrepParams first = params;
        first.clahe = first.bandpass = first.normalize = false;
        const std::vector<float> mid = chain(d.images, d.n, d.h, d.w, first, bg);
        double scale = 0;
        for (double v : backgrounds) scale = std::max(scale, std::fabs(v));
        EXPECT_LT(pm_test::max_abs_diff(mid, backgrounds), 2e-5 * scale);
        start = to_double(mid);
      }
      const std::vector<float> got = chain(d.images, d.n, d.h, d.w, params, bg);
      EXPECT_LT(pm_test::max_abs_diff(got, reference_filters(start, d.n, d.h, d.w, params)), 5e-5);
    }
  }
}

// Dividing by the dynamic background after the map average was subtracted:
// the residual is stretched first, so divide and subtract agree in shape on
// every nickel pattern instead of blowing up through the 1e-6 floor.
TEST_F(PrepChainTest, DivideAfterTheMapAverageStaysCloseToSubtract) {
  const std::vector<float> nickel = nickel_patterns();
  PM_REQUIRE_SAMPLES();
  ASSERT_FALSE(nickel.empty()) << "nordif/Pattern.dat is missing or short";
  const std::vector<float> bg = average_of(nickel, 9, 3600);
  PrepParams p = normalize_only({29.5, 29.5, 900});
  p.dynamic_sigma = 9;
  p.dynamic_mode = 1;
  const std::vector<float> subtract = chain(nickel, 9, 60, 60, p, bg);
  p.dynamic_mode = 2;
  const std::vector<float> divide = chain(nickel, 9, 60, 60, p, bg);
  for (uint32_t b = 0; b < 9; ++b) {
    double r = 0;
    for (uint32_t i = 0; i < 3600; ++i) r += double{subtract[b * 3600 + i]} * divide[b * 3600 + i];
    EXPECT_GE(r, 0.95) << "pattern " << b;
  }
}

// A batch whose largest binding passes the device's limits fails before
// anything is recorded, whichever binding it is.
TEST_F(PrepChainTest, BindingsPastTheDeviceLimitsFailBeforeRecording) {
  const DeviceLimits saved = session().limits;
  const uint32_t n = 4, h = 40, w = 40;
  upload(images_, std::vector<float>(uint64_t{n} * h * w, 1.0f));
  ASSERT_EQ(sync_gpu(session()), ErrorCode::None);
  session().counts = GpuCounts{};
  struct Case {
    const char* what;
    uint64_t binding, buffer;
    PrepParams params;
  };
  PrepParams wide = normalize_only();
  wide.dynamic_mode = 1;
  wide.dynamic_sigma = 12;  // coarse pairs: 4 · 13 · 40 · 8 = 16640 bytes
  PrepParams clahe = normalize_only();
  clahe.clahe = true;
  clahe.clahe_tiles = 64;  // histograms: 4 · 4096 · 64 · 4 bytes
  const Case cases[] = {
      {"images by the binding size", n * h * w * 4 - 4, UINT64_MAX, normalize_only()},
      {"images by the buffer size", UINT64_MAX, n * h * w * 4 - 4, normalize_only()},
      {"coarse pairs", 16000, UINT64_MAX, wide},
      {"histograms", 1 << 20, UINT64_MAX, clahe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session().limits.max_storage_buffer_binding_size = c.binding;
    session().limits.max_buffer_size = c.buffer;
    EXPECT_EQ(run_prep_chain(stage(), images_, n, h, w, c.params), ErrorCode::OutOfMemory);
  }
  session().limits = saved;
  EXPECT_EQ(session().counts.dispatches, 0u);
  // A byte count past 64 bits.
  EXPECT_EQ(check_prep_chain_fits(session(), UINT32_MAX, UINT32_MAX, UINT32_MAX, normalize_only()),
            ErrorCode::OutOfMemory);
}

// 300 patterns of 240 × 240 need more than 65535 workgroups per pixel pass:
// the folded dispatches give every pattern what a batch of three gives.
TEST_F(PrepChainTest, FoldedBatchMatchesASmallBatch) {
  const uint32_t n = 300, h = 240, w = 240;
  const uint64_t px = uint64_t{h} * w;
  ASSERT_GT(n * px / 256, 65535u);
  std::vector<float> in(n * px);
  RandomGenerator rng = RandomGenerator::seeded(31);
  for (float& v : in) v = static_cast<float>(rng.below(256));
  const std::vector<float> bg = pattern_like(1, h, w, 32);
  PrepParams p = normalize_only({119.5, 119.5, 120 * 120});
  p.dynamic_mode = 1;
  p.dynamic_sigma = 36;
  const std::vector<float> big = chain(in, n, h, w, p, bg);
  const uint32_t picks[] = {0, 151, 299};
  std::vector<float> few;
  for (uint32_t b : picks) few.insert(few.end(), in.begin() + b * px, in.begin() + (b + 1) * px);
  const std::vector<float> small = chain(few, 3, h, w, p, bg);
  for (uint32_t k = 0; k < 3; ++k) {
    ASSERT_EQ(std::memcmp(&big[picks[k] * px], &small[k * px], px * 4), 0) << "pattern " << picks[k];
  }
  release_buffer_slot(session(), images_);
  release_buffer_slot(session(), stage().w1);
  release_buffer_slot(session(), stage().w2);
  release_buffer_slot(session(), stage().w3);
  release_buffer_slot(session(), stage().coarse_a);
  release_buffer_slot(session(), stage().coarse_b);
}

}  // namespace
}  // namespace pm
