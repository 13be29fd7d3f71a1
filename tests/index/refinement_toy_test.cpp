// Refinement on the default toy scan of the nickel master: 48 × 64 patterns
// of 60 × 60 at 20 counts a pixel (and without noise), prepared by the
// settings' chain. A spread sample of its cells is seeded at the truth
// turned 1-3° about a random axis and refined with the default settings.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gpu/test_engine.h"
#include "index/refinement.h"
#include "phase/orientation.h"
#include "phase/quaternion.h"
#include "prep/batch.h"
#include "prep/detector_model.h"
#include "prep/master_sphere.h"
#include "support/sample_files.h"

namespace {

constexpr double kDeg = 0.017453292519943295;

class ToyScanRefinement : public pm_test::GpuTest {
 protected:
  // Mean disorientation in degrees after refining every 12th cell of the
  // toy scan drawn with `counts` electrons a pixel (0: noise-free), with
  // the static background of `background` ("average", "none").
  double refined_error(const std::string& master, double counts, const std::string& background) {
    const std::string config = "{\"toy_counts\":" + std::to_string(counts) + ",\"static_background\":\"" +
                               background + "\"}";
    EXPECT_EQ(pm_configure(handle(), config.data(), config.size()), 0) << take_error();
    if (pm_phase_count(handle()) == 0) {
      EXPECT_EQ(pm_add_phase(handle(), master.data(), master.size()), 0) << take_error();
    }
    const uint64_t n_cells = 48 * 64;
    std::vector<float> truth(4 * n_cells);
    std::vector<int32_t> phases(n_cells), grains(n_cells);
    EXPECT_EQ(pm_synthesize(handle(), truth.data(), phases.data(), grains.data(), n_cells), 0) << take_error();

    pm::Engine& e = engine();
    std::vector<uint64_t> cells;
    for (uint64_t c = 0; c < n_cells; c += 12) cells.push_back(c);
    const uint8_t variant = 0;
    EXPECT_EQ(pm::prepare_batch(e, cells.data(), cells.size(), &variant, 1, true, false), pm::ErrorCode::None);
    EXPECT_EQ(pm::prepare_masters(e, &variant, 1), pm::ErrorCode::None);
    pm::Result<pm::DetectorModel> model = pm::detector_uniform(e, pm::PatternVariant::Binned);
    EXPECT_TRUE(model.ok());
    if (!model.ok()) return 1e9;

    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> off(1 * kDeg, 3 * kDeg);
    std::vector<float> items;
    std::vector<pm::Quat> truths;
    for (size_t i = 0; i < cells.size(); ++i) {
      const float* q = &truth[4 * cells[i]];
      const pm::Quat t{q[0], q[1], q[2], q[3]};
      double a[3] = {normal(rng), normal(rng), normal(rng)};
      const double len = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]), angle = off(rng);
      const double s = std::sin(angle / 2) / len;
      const pm::Quat seed = pm::normalized_positive(pm::Quat{std::cos(angle / 2), a[0] * s, a[1] * s, a[2] * s} * t);
      pm::Result<std::array<float, 3>> pos =
          pm::pattern_centre_shift(e, e.geometry, cells[i], pm::PatternVariant::Binned);
      EXPECT_TRUE(pos.ok());
      const float item[8] = {pos.value()[0], pos.value()[1], pos.value()[2], static_cast<float>(i),
                             static_cast<float>(seed.w), static_cast<float>(seed.x), static_cast<float>(seed.y),
                             static_cast<float>(seed.z)};
      items.insert(items.end(), item, item + 8);
      truths.push_back(t);
    }
    const uint32_t n = static_cast<uint32_t>(cells.size());
    pm::RefinementStage& stage = e.refine;
    stage.pixel_chunk = e.settings.refine_pixels;
    stage.sums_workgroup = e.settings.wg_refine;
    pm::upload_records(session(), stage.poses, items.data(), n);
    pm::RefineParams params;
    params.iterations = e.settings.refine_iters;
    params.largest_step = static_cast<float>(e.settings.refine_step * kDeg);
    params.nmi_bins = e.settings.nmi_bins;
    pm::BufferSlot records;
    pm::ensure_buffer(session(), records, uint64_t{n} * 32);
    pm::refine_orientations(stage, e.phases[0].masters[0], model.value(), e.prep.variants[0].prepared, n, params,
                            records, 0);
    std::vector<float> out(8 * n);
    pm::schedule_readback(session(), records.index, out.data(), out.size() * 4);
    EXPECT_EQ(pm::sync_gpu(session()), pm::ErrorCode::None);
    pm::release_buffer_slot(session(), records);
    double mean = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const pm::Quat q{out[8 * i], out[8 * i + 1], out[8 * i + 2], out[8 * i + 3]};
      mean += pm::disorientation_angle(q, truths[i], e.phases[0].rotation_group) / kDeg;
    }
    return mean / n;
  }
};

TEST_F(ToyScanRefinement, DefaultRefinementLandsOnTheTruth) {
  PM_SAMPLE(master, "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5");
  EXPECT_LE(refined_error(master, 20, "average"), 0.05) << "20 counts";
  // Without noise the pattern is the simulation itself. Subtracting the map
  // average (a blend of the 24 grains' patterns) would move the NCC maximum
  // by about 0.02°, a matter of preparation, not of the search.
  EXPECT_LE(refined_error(master, 0, "none"), 0.01) << "noise-free";
}

}  // namespace
