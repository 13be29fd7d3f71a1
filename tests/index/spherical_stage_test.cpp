// The spherical transform and the line FFT on the real device, against a
// direct DFT and a host quadrature in double precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "gpu/test_engine.h"
#include "index/sh_fixtures.h"
#include "index/sh_plan.h"
#include "index/spherical_stage.h"

namespace pm {
namespace {

// Device results are read back and held against values computed on the host. For the line FFT, the
// output at the first workgroup size is compared with a directly summed transform, and the other
// sizes must then reproduce that output exactly. For sphere_transform, reference_transform repeats
// the projection, sampling, centring and scaling on the host and returns coefficients and
// statistics in the same layout as the device buffers. Each test makes a plan with plan_for_phases
// before it runs a pass, since the passes work from the engine's current plan. The last two tests
// cover an empty window and an empty item list.
class SphericalStageTest : public pm_test::GpuTest {
 protected:
  void TearDown() override {
    destroy_sh_plans(engine().sh_plans, session());
    // The FFT test leaves the last workgroup size it tried, 256, so the setting is put back here.
    engine().sh_plans.wg_fft = 64;
    release_buffer_slot(session(), scratch_);
    release_buffer_slot(session(), patterns_);
  }
  SphericalStage& stage() { return engine().spherical; }
  template <class T>
  std::vector<T> read(const BufferSlot& slot, size_t count) {
    std::vector<T> out(count);
    schedule_readback(session(), slot.index, out.data(), count * sizeof(T));
    // The readback is only scheduled above, so out must stay alive and unread until this sync.
    // EXPECT is used because ASSERT cannot return from a function that yields a value.
    EXPECT_EQ(sync_gpu(session()), ErrorCode::None);
    return out;
  }
  template <class T>
  void upload(BufferSlot& slot, const std::vector<T>& data) {
    // The slot needs room for the data before the write, and its index is read only after this
    // call because the call may change it.
    ensure_buffer(session(), slot, data.size() * sizeof(T));
    write_buffer(session(), slot.index, data.data(), data.size() * sizeof(T));
  }
  // Held as members so that TearDown releases them even when an ASSERT ends a test early.
  BufferSlot scratch_, patterns_;
};

TEST_F(SphericalStageTest, FftLinesMatchDirectDftForEveryWorkgroupSize) {
  ASSERT_TRUE(pm_test::plan_for_phases(engine(), 8).ok());
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uni(-1, 1);
  // n = 2 to 32 are transformed by one pass that reads and writes the lines
  // itself; 64 points, or two lines of 32, by one invocation in registers;
  // 256 and 512 by two passes that leave out the butterflies of points past
  // keep. Per n: an odd keep past the middle, a small odd keep (as the rings
  // keep B < n / 4), and the middle of each line marked as known zeros (hz)
  // with keep = n: those points hold NaN, which any read of them would
  // spread to every output.
  for (uint32_t n = 2; n <= 1024; n *= 2) {
    struct Case {
      uint32_t keep, hz;
    };
    // For n = 64 these keep 35 and 9 points. The minimum matters for n = 2 and 4, where n / 2 + 3
    // would exceed the line length.
    std::vector<Case> cases{{std::min(n, n / 2 + 3), 0}, {n / 8 + 1, 0}};
    // hz is rounded down to an even number: n = 8 gives 3, then 2, so points 2 to 5 are the known
    // zeros. For n = 4 it would round to 0, which means no zeros at all.
    if (n >= 8) cases.push_back({n, (3 * n / 8) & ~1u});
    for (const auto [keep, hz] : cases) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " keep " << keep << " hz " << hz);
      // The last workgroup partly filled, and an odd count so that a line of
      // 32 points is left without the partner it would be transformed with;
      // one line past the last must be left alone.
      const uint32_t lpw = 1024 / n, lines = 2 * lpw + 1;
      std::vector<std::complex<float>> data(size_t{lines + 1} * n);
      for (auto& v : data) v = {uni(rng), uni(rng)};
      // live is what the transform should behave as if it had read: the same numbers as data, but
      // with true zeros where data holds NaN.
      std::vector<std::complex<float>> live = data;
      for (uint32_t line = 0; line < lines && hz > 0; ++line) {
        for (uint32_t k = hz; k < n - hz; ++k) {
          data[size_t{line} * n + k] = {std::nanf(""), std::nanf("")};
          live[size_t{line} * n + k] = 0;
        }
      }
      std::vector<std::complex<float>> first;
      for (uint32_t wg : {16u, 32u, 64u, 128u, 256u}) {
        engine().sh_plans.wg_fft = wg;
        // The pass overwrites its input, so the lines are uploaded afresh for each workgroup size.
        upload(scratch_, data);
        fft_lines_pass(stage(), scratch_, n, lines, keep, hz);
        const auto out = read<std::complex<float>>(scratch_, data.size());
        if (first.empty()) {
          first = out;
          for (uint32_t line = 0; line < lines; ++line) {
            const std::complex<float>* x = &live[size_t{line} * n];
            double scale = 0;
            std::vector<std::complex<double>> want(keep);
            for (uint32_t m = 0; m < keep; ++m) {
              std::complex<double> sum = 0;
              for (uint32_t k = 0; k < n; ++k) {
                // Reducing m * k modulo n first keeps the angle within one turn and so keeps its
                // precision. With n = 8, m = 3 and k = 5, the product 15 becomes 7.
                sum += std::complex<double>(x[k]) * std::polar(1.0, -2 * M_PI * double((uint64_t{m} * k) % n) / n);
              }
              want[m] = sum;
              // Errors are measured against the largest output of the line, since an output that
              // nearly cancels to zero has no useful relative error of its own.
              scale = std::max(scale, std::abs(sum));
            }
            for (uint32_t m = 0; m < n; ++m) {
              const std::complex<float> got = out[size_t{line} * n + m];
              if (m < keep) {
                EXPECT_LT(std::abs(std::complex<double>(got) - want[m]), 1e-5 * scale) << line << " " << m;
              } else {
                // Points past keep must still hold their input. The lines with NaN points never
                // get here, because they run with keep = n.
                EXPECT_EQ(got, x[m]) << "point past keep was written: " << line << " " << m;
              }
            }
          }
        } else {
          // Equality also catches a NaN that leaked into a result, as NaN is not equal to itself.
          EXPECT_EQ(out, first) << "wg_fft " << wg;
        }
        for (uint32_t m = 0; m < n; ++m) {
          EXPECT_EQ(out[size_t{lines} * n + m], data[size_t{lines} * n + m]) << "line past the last was written: " << m;
        }
      }
    }
  }
}

using Detector = pm_test::TestDetector;
using pm_test::make_detector;

// Item i starts at i * pair_count in coefficients and at 4 * i in stats. The four statistics are
// the window's area, the mean removed, the norm and the first coefficient.
struct Expected {
  std::vector<ComplexD> coefficients;  // per item, pairs each
  std::vector<double> stats;           // four per item
};

// The host reference: inside or outside decided in 32-bit floats exactly as
// the kernel states it, everything after in double precision through the
// host transform.
Expected reference_transform(const ShPlan& plan, const std::vector<float>& patterns, const std::vector<SphereItem>& items,
                             const DetectorModel& win, uint32_t flags) {
  // The grid has p rings of L points each, stored ring by ring, so point k of ring y is at y * L +
  // k.
  const uint32_t p = plan.p, L = 2 * p, B = plan.bandwidth;
  Result<LegendreTables> t = legendre_tables(B, p, L);
  EXPECT_TRUE(t.ok());
  Expected e;
  for (const SphereItem& item : items) {
    std::vector<double> value(size_t{p} * L), window(size_t{p} * L);
    for (uint32_t y = 0; y < p; ++y) {
      const float ct = float(t.value().nodes[y]);
      // Rounding can push 1 - ct * ct just below zero near a pole, and the root would then be NaN.
      const float st = std::sqrt(std::max(1.0f - ct * ct, 0.0f));
      for (uint32_t k = 0; k < L; ++k) {
        const float phi = 6.28318530717959f * float(k) / float(L);
        const float d[3] = {st * std::cos(phi), st * std::sin(phi), ct};
        auto dot = [](const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
        const float nd = dot(win.c2, d), nt = dot(win.c2, item.t);
        // Skips directions that run along the detector plane or away from it, and a plane that is
        // not in front of the source. Writing the test as a negation also skips NaN, for which
        // both comparisons are false.
        if (!(nd > 1e-4f && nt > 0)) continue;
        float h[3];
        // Scaling d by nt / nd carries it to the detector plane; subtracting t leaves an offset
        // within that plane, since its product with c2 is nt - nt = 0.
        for (int i = 0; i < 3; ++i) h[i] = (nt / nd) * d[i] - item.t[i];
        const float row = dot(win.c0, h), col = dot(win.c1, h);
        bool inside = row >= 0 && row <= float(win.height) - 1 && col >= 0 && col <= float(win.width) - 1;
        // mask[2] is compared with a squared distance, so it is a squared radius around the row
        // and column in mask[0] and mask[1]. Zero or less means no mask.
        if (inside && win.mask[2] > 0) {
          const float dr = row - win.mask[0], dc = col - win.mask[1];
          inside = dr * dr + dc * dc <= win.mask[2];
        }
        if (!inside) continue;
        // With kSphereWindow the window itself is transformed: each point inside counts as 1 and
        // the patterns are not read.
        double v = 1;
        if (!(flags & kSphereWindow)) {
          // The clamp keeps the lower neighbour in the image. At row 59 of 60, r0 becomes 58 and
          // fr becomes 1, so the full weight falls on row 59.
          const uint32_t r0 = std::min<uint32_t>(uint32_t(std::floor(row)), win.height - 2);
          const uint32_t q0 = std::min<uint32_t>(uint32_t(std::floor(col)), win.width - 2);
          const double fr = row - double(r0), fq = col - double(q0);
          const float* img = &patterns[size_t(item.pattern) * win.height * win.width];
          auto px = [&](uint32_t r, uint32_t q) { return double(img[size_t{r} * win.width + q]); };
          v = (px(r0, q0) * (1 - fq) + px(r0, q0 + 1) * fq) * (1 - fr) +
              (px(r0 + 1, q0) * (1 - fq) + px(r0 + 1, q0 + 1) * fq) * fr;
        }
        value[size_t{y} * L + k] = v;
        window[size_t{y} * L + k] = 1;
      }
    }
    double s0 = 0, s1 = 0;
    for (uint32_t y = 0; y < p; ++y) {
      for (uint32_t k = 0; k < L; ++k) {
        // Only the ring weights are summed. The longitude step 2π / L is the same for all points,
        // cancels in the mean, and is put back when the area is stored.
        s0 += value[size_t{y} * L + k] * t.value().weights[y];
        s1 += window[size_t{y} * L + k] * t.value().weights[y];
      }
    }
    // In an empty window both sums are 0, and the floor turns 0 / 0 into a mean of 0.
    const double mean = (flags & kSphereCentre) ? s0 / std::max(s1, 1e-20) : 0;
    // Multiplying by the window keeps points outside at zero; without it they would become -mean.
    for (size_t i = 0; i < value.size(); ++i) value[i] = (value[i] - mean) * window[i];
    std::vector<ComplexD> a;
    EXPECT_EQ(sh_forward_transform(t.value(), value.data(), a), ErrorCode::None);
    double energy = 0;
    for (uint32_t m = 0; m < B; ++m) {
      // Only orders m >= 0 are stored. For real input each order -m has the same magnitude as m,
      // so orders above zero count twice.
      for (uint32_t l = m; l < B; ++l) energy += (m ? 2.0 : 1.0) * std::norm(a[sh_pair(m, l, B)]);
    }
    // The norm is reported even when it is not divided out. Its floor is the root of 1e-30, or
    // 1e-15, which the empty-window test expects.
    const double nrm = std::sqrt(std::max(energy, 1e-30));
    if (flags & kSphereUnitNorm) {
      for (auto& c : a) c /= nrm;
    }
    e.coefficients.insert(e.coefficients.end(), a.begin(), a.end());
    // a[0] is read after the division, so with kSphereUnitNorm it is the scaled value.
    e.stats.insert(e.stats.end(), {s1 * 2 * M_PI / L, mean, nrm, a[0].real()});
  }
  return e;
}

TEST_F(SphericalStageTest, TransformMatchesHostQuadrature) {
  const uint32_t H = 60, W = 60;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  // Two smooth patterns plus noise, and a third item reusing pattern 0 from
  // another detector position.
  std::vector<float> patterns(2 * H * W);
  for (uint32_t i = 0; i < 2; ++i) {
    for (uint32_t r = 0; r < H; ++r) {
      for (uint32_t c = 0; c < W; ++c) {
        // The phase and the row of the step both depend on i, so using the wrong pattern for an
        // item would show up in the coefficients.
        patterns[(i * H + r) * W + c] =
            float(std::sin(0.21 * r + 1.3 * i) * std::cos(0.17 * c) + 0.3 * (r > 30 + 5 * i) + 0.1 * normal(rng));
      }
    }
  }
  upload(patterns_, patterns);
  for (uint32_t B : {16u, 19u, 32u, 65u}) {
    ASSERT_TRUE(pm_test::plan_for_phases(engine(), B).ok());
    const ShPlan& plan = *engine().sh_plans.current;
    for (uint32_t flags : {3u, 4u}) {
      for (bool mask : {false, true}) {
        SCOPED_TRACE(testing::Message() << "B " << B << " flags " << flags << " mask " << mask);
        const Detector d = make_detector(H, W, 0.5, mask);
        std::vector<SphereItem> items(3);
        for (int i = 0; i < 3; ++i) {
          // Only the third item is moved, by 3 and -2 in the first two components, so it has a
          // projection of its own.
          items[i].t[0] = d.t[0] + (i == 2 ? 3.0f : 0.0f);
          items[i].t[1] = d.t[1] - (i == 2 ? 2.0f : 0.0f);
          items[i].t[2] = d.t[2];
        }
        items[1].pattern = 1;
        BufferSlot coefficients, statistics;
        ASSERT_EQ(sphere_transform(stage(), patterns_, items.data(), 3, d.window, flags, coefficients, statistics),
                  ErrorCode::None);
        const auto got = read<std::complex<float>>(coefficients, 3 * plan.pair_count);
        const auto stats = read<float>(statistics, 12);
        const Expected want = reference_transform(plan, patterns, items, d.window, flags);
        for (int i = 0; i < 3; ++i) {
          double scale = 0, worst = 0;
          for (uint32_t q = 0; q < plan.pair_count; ++q) scale = std::max(scale, std::abs(want.coefficients[i * plan.pair_count + q]));
          for (uint32_t q = 0; q < plan.pair_count; ++q) {
            worst = std::max(worst, std::abs(std::complex<double>(got[i * plan.pair_count + q]) -
                                             want.coefficients[i * plan.pair_count + q]));
          }
          // Makes sure the reference is not all zeros, which would mean that the detector saw
          // nothing.
          EXPECT_GT(scale, 0) << i;
          EXPECT_LT(worst, 1e-4 * scale) << "item " << i;
          for (int s = 0; s < 4; ++s) {
            // The tolerance is absolute up to 1 and relative above it: a statistic of 0.02 may be
            // off by 1e-5, one of 50 by 5e-4.
            EXPECT_NEAR(stats[4 * i + s], want.stats[4 * i + s], 1e-5 * std::max(1.0, std::fabs(want.stats[4 * i + s])))
                << "item " << i << " statistic " << s;
          }
        }
        release_buffer_slot(session(), coefficients);
        release_buffer_slot(session(), statistics);
      }
    }
  }
}

// A detector behind the source, or one with NaN fields, shows nothing: the
// window is empty and the coefficients stay zero.
TEST_F(SphericalStageTest, DetectorBehindTheSourceOrNaNGivesAnEmptyWindow) {
  const uint32_t H = 60, W = 60;
  upload(patterns_, std::vector<float>(H * W, 1.5f));
  ASSERT_TRUE(pm_test::plan_for_phases(engine(), 32).ok());
  const uint32_t pairs = engine().sh_plans.current->pair_count;
  Detector behind = make_detector(H, W, -0.5, false);
  Detector nan = make_detector(H, W, 0.5, false);
  // One NaN in c2 makes both products with it NaN, whatever the direction, so no point passes the
  // test for being inside.
  nan.window.c2[1] = std::nanf("");
  for (const Detector* d : {&behind, &nan}) {
    for (uint32_t flags : {3u, 4u}) {
      SphereItem item;
      std::copy(d->t, d->t + 3, item.t);
      BufferSlot coefficients, statistics;
      ASSERT_EQ(sphere_transform(stage(), patterns_, &item, 1, d->window, flags, coefficients, statistics),
                ErrorCode::None);
      const auto got = read<std::complex<float>>(coefficients, pairs);
      const auto stats = read<float>(statistics, 4);
      for (const auto& c : got) ASSERT_EQ(c, std::complex<float>(0, 0));
      EXPECT_EQ(stats[0], 0.0f);
      EXPECT_EQ(stats[1], 0.0f);
      // With zero energy the norm rests on its floor, which also keeps the division by it from
      // producing NaN coefficients.
      EXPECT_FLOAT_EQ(stats[2], 1e-15f);
      EXPECT_EQ(stats[3], 0.0f);
      release_buffer_slot(session(), coefficients);
      release_buffer_slot(session(), statistics);
    }
  }
}

TEST_F(SphericalStageTest, NoItemsWritesNothing) {
  ASSERT_TRUE(pm_test::plan_for_phases(engine(), 16).ok());
  upload(patterns_, std::vector<float>(16 * 16, 1.0f));
  BufferSlot coefficients, statistics;
  // Sevens would reveal a buffer that was cleared as well as one that was written with results.
  const std::vector<float> sentinel(64, 7.0f);
  upload(coefficients, sentinel);
  upload(statistics, sentinel);
  const Detector d = make_detector(16, 16, 0.5, false);
  ASSERT_EQ(sphere_transform(stage(), patterns_, nullptr, 0, d.window, 3, coefficients, statistics), ErrorCode::None);
  EXPECT_EQ(read<float>(coefficients, 64), sentinel);
  EXPECT_EQ(read<float>(statistics, 64), sentinel);
  release_buffer_slot(session(), coefficients);
  release_buffer_slot(session(), statistics);
}

}  // namespace
}  // namespace pm
