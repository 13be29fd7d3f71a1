// The spherical search end to end on toy scans of the nickel master:
// prepared patterns, their transform, the window's denominators and the peak
// search put every cell within one grid step of its true orientation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/test_engine.h"
#include "index/sh_plan.h"
#include "index/so3_stage.h"
#include "index/spherical_stage.h"
#include "phase/orientation.h"
#include "prep/batch.h"
#include "prep/detector_model.h"
#include "support/sample_files.h"

namespace pm {
namespace {

// Twelve synthetic cells with known orientations pass through prepare_batch, sphere_transform and
// so3_peak_search, and the quaternion found for each is compared with the one pm_synthesize
// reported. For a given bandwidth so3_denominators has to run before the search, which is handed
// the index of its output buffer. Coefficients and peaks stay in buffers of the engine's spherical
// stage between the calls, and only the peaks are read back. The test also changes settings,
// geometry, events, phases and plans held by the engine, so TearDown puts these back for whatever
// runs next.
class SphericalSearch : public pm_test::GpuTest {
 protected:
  void TearDown() override {
    destroy_sh_plans(engine().sh_plans, session());
    clear_phases(engine());
    pm_close_scan(handle());
    engine().settings = Settings{};
    engine().geometry = Geometry{};
    engine().events.bytes.clear();
  }
};

TEST_F(SphericalSearch, ToyScanPeaksLieWithinOneGridStepOfTheTruth) {
  PM_SAMPLE(path, "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5");
  ASSERT_TRUE(load_master_phase(engine(), path).ok());
  engine().geometry.pc_x = 0.425;
  engine().geometry.pc_y = 0.213;
  engine().geometry.pc_z = 0.501;
  const PatternVariant variant = PatternVariant::Binned;
  for (double counts : {0.0, 20.0}) {
    SCOPED_TRACE(::testing::Message() << "counts " << counts);
    // std::to_string writes 20.0 as 20.000000, which is still a valid JSON number. Three rows by
    // four columns give the twelve cells of n below.
    const std::string json = R"({"toy_rows":3,"toy_cols":4,"toy_counts":)" + std::to_string(counts) + "}";
    ASSERT_EQ(pm_configure(handle(), json.data(), json.size()), 0);
    const uint64_t n = 12;
    std::vector<float> truth(4 * n);
    std::vector<int32_t> phases(n), grains(n);
    ASSERT_EQ(pm_synthesize(handle(), truth.data(), phases.data(), grains.data(), n), 0);
    std::vector<uint64_t> cells(n);
    for (uint64_t c = 0; c < n; ++c) cells[c] = c;
    const uint8_t variants[] = {uint8_t(variant)};
    ASSERT_EQ(prepare_batch(engine(), cells.data(), n, variants, 1, true, false), ErrorCode::None);
    const BufferSlot& prepared = engine().prep.variants[uint8_t(variant)].prepared;
    Result<DetectorModel> model = detector_uniform(engine(), variant);
    Result<Vec3d> frame = detector_frame(engine(), engine().geometry, variant);
    ASSERT_TRUE(model.ok() && frame.ok());
    std::vector<SphereItem> items(n);
    for (uint64_t c = 0; c < n; ++c) {
      Result<std::array<float, 3>> t = pattern_centre_shift(engine(), engine().geometry, c, variant);
      ASSERT_TRUE(t.ok());
      // The last field picks the pattern within the prepared batch. It can be the cell number
      // itself because cells was filled with 0 to 11 in order.
      items[c] = SphereItem{{t.value()[0], t.value()[1], t.value()[2]}, float(c)};
    }
    // One window taken from the detector frame, not from a cell's own shift, yields the
    // denominators that the search then uses for all twelve cells.
    const SphereItem window{{float(frame.value()[0]), float(frame.value()[1]), float(frame.value()[2])}, 0};

    // Noise-free at the smallest bandwidth; 20 counts at all three.
    for (uint32_t B : counts == 0 ? std::vector<uint32_t>{32} : std::vector<uint32_t>{32, 53, 88}) {
      SCOPED_TRACE(::testing::Message() << "B " << B);
      Result<ShPlan*> plan = sh_plan_for(engine(), B, uint8_t(variant));
      ASSERT_TRUE(plan.ok());
      PhaseHarmonics& e = plan.value()->phases[0];
      ASSERT_EQ(e.fold, 4u);
      ASSERT_EQ(so3_denominators(engine().spherical, e, prepared, &window, 1, model.value(), e.denominators),
                ErrorCode::None);
      std::vector<So3Peak> first;
      // Only bandwidth 53 is run with several workgroup sizes. The first run is kept in first, and
      // the later ones must match it.
      for (uint32_t wg : B == 53 ? std::vector<uint32_t>{16, 64, 256} : std::vector<uint32_t>{64}) {
        engine().sh_plans.wg_fft = wg;
        ASSERT_EQ(sphere_transform(engine().spherical, prepared, items.data(), uint32_t(n), model.value(),
                                   kSphereCentre | kSphereUnitNorm, engine().spherical.coefficients,
                                   engine().spherical.statistics),
                  ErrorCode::None);
        ASSERT_EQ(so3_peak_search(engine().spherical, e, uint32_t(n), BindEntry{0, e.denominators.index, 0, 0},
                                  uint32_t(n)),
                  ErrorCode::None);
        std::vector<So3Peak> peaks(n);
        schedule_readback(session(), engine().spherical.peaks.index, peaks.data(), n * sizeof(So3Peak));
        ASSERT_EQ(sync_gpu(session()), ErrorCode::None);
        if (first.empty()) {
          first = peaks;
        } else {
          // Comparing bytes is stricter than comparing floats: even a zero with the other sign
          // would fail.
          EXPECT_EQ(std::memcmp(peaks.data(), first.data(), n * sizeof(So3Peak)), 0) << "wg_fft " << wg;
        }
      }
      // The tolerance follows the grid: with p = 64, for example, it would be 2π/64, about 5.6
      // degrees.
      const double step = 2 * M_PI / plan.value()->p;
      for (uint64_t c = 0; c < n; ++c) {
        const So3Peak& k = first[c];
        const Quat t{truth[4 * c], truth[4 * c + 1], truth[4 * c + 2], truth[4 * c + 3]};
        const Quat q{k.q[0], k.q[1], k.q[2], k.q[3]};
        // The angle is the smallest over the crystal's symmetry rotations, so a peak at an
        // equivalent orientation counts as correct.
        EXPECT_LT(disorientation_angle(t, q, engine().phases[0].rotation_group), step) << "cell " << c;
        // q and -q are the same rotation, and the search must return the one whose first component
        // is not negative.
        EXPECT_GE(k.q[0], 0.0f);
        // With a fold of 4 the correlation repeats every 2π/4 in gamma, so peaks belong in the
        // first quarter turn. The small margin absorbs float rounding.
        EXPECT_LT(k.gamma, M_PI / 2 + 1e-6);
      }
    }
  }
}

}  // namespace
}  // namespace pm
