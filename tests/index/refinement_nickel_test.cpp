// Refinement with the nickel master: on the default toy scan (48 × 64
// patterns of 60 × 60 at 20 counts a pixel, and without noise) and on the
// nine real nickel patterns, each prepared by the settings' chain, seeded at
// its known orientation turned 1-3° about a random axis and refined with the
// default settings; and on the real patterns again, seeded by the spherical
// search instead.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gpu/test_engine.h"
#include "index/refinement.h"
#include "index/sh_plan.h"
#include "index/so3_stage.h"
#include "index/spherical_stage.h"
#include "phase/orientation.h"
#include "phase/quaternion.h"
#include "prep/batch.h"
#include "prep/detector_model.h"
#include "prep/master_sphere.h"
#include "support/hdf5_fixtures.h"
#include "support/sample_files.h"

namespace {

constexpr double kDeg = 0.017453292519943295;

// The truth turned by 1-3° about a random axis, applied on the left.
pm::Quat seed_near(const pm::Quat& t, std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> off(1 * kDeg, 3 * kDeg);
  double a[3] = {normal(rng), normal(rng), normal(rng)};
  const double len = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]), angle = off(rng);
  const double s = std::sin(angle / 2) / len;
  return pm::normalized_positive(pm::Quat{std::cos(angle / 2), a[0] * s, a[1] * s, a[2] * s} * t);
}

class NickelRefinement : public pm_test::GpuTest {
 protected:
  // Refines the variant's prepared patterns of the cells (pattern i of the
  // buffer for cells[i]) from seeds near `truths`, each cell at the detector
  // position of `geometries[i]`, and returns the mean disorientation to the
  // truths in degrees.
  double refine_near(const std::vector<uint64_t>& cells, const std::vector<pm::Quat>& truths,
                     const std::vector<pm::Geometry>& geometries, uint64_t seed) {
    pm::Engine& e = engine();
    const uint8_t variant = 0;
    EXPECT_EQ(pm::prepare_masters(e, &variant, 1), pm::ErrorCode::None);
    pm::Result<pm::DetectorModel> model = pm::detector_uniform(e, pm::PatternVariant::Binned);
    EXPECT_TRUE(model.ok());
    if (!model.ok()) return 1e9;
    std::mt19937_64 rng(seed);
    std::vector<float> items;
    for (size_t i = 0; i < cells.size(); ++i) {
      const pm::Quat q = seed_near(truths[i], rng);
      pm::Result<std::array<float, 3>> pos =
          pm::pattern_centre_shift(e, geometries[i], cells[i], pm::PatternVariant::Binned);
      EXPECT_TRUE(pos.ok());
      if (!pos.ok()) return 1e9;
      const float item[8] = {pos.value()[0], pos.value()[1], pos.value()[2], static_cast<float>(i),
                             static_cast<float>(q.w), static_cast<float>(q.x), static_cast<float>(q.y),
                             static_cast<float>(q.z)};
      items.insert(items.end(), item, item + 8);
    }
    const uint32_t n = static_cast<uint32_t>(cells.size());
    pm::RefinementStage& stage = e.refine;
    stage.pixel_chunk = e.settings.refine_pixels;
    stage.sums_workgroup = e.settings.wg_refine;
    pm::upload_records(session(), stage.poses, items.data(), n);
    const pm::RefineParams params = pm::refine_params_from(e.settings);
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

  // The nine real nickel patterns prepared with the file's static
  // background, the orientations the file states for them and a geometry
  // per pattern holding its own centre.
  struct RealScan {
    std::vector<uint64_t> cells;
    std::vector<pm::Quat> truths;
    std::vector<pm::Geometry> own;
  };

  void open_real_scan(const std::string& master, RealScan& out) {
    const std::string scan = pm::testing::sample_folder() + "/kikuchipy_h5ebsd/patterns.h5";
    ASSERT_EQ(pm_open_scan(handle(), scan.data(), scan.size()), 0) << take_error();
    if (pm_phase_count(handle()) == 0) {
      ASSERT_EQ(pm_add_phase(handle(), master.data(), master.size()), 0) << take_error();
    }
    const std::string json = R"({"static_background":"file"})";
    ASSERT_EQ(pm_configure(handle(), json.data(), json.size()), 0) << take_error();
    double euler[3][9], pc[3][9];
    {
      pm::testing::OpenedH5 file(scan);
      ASSERT_EQ(file.open_error, pm::ErrorCode::None);
      const char* angles[] = {"phi1", "Phi", "phi2"};
      const char* centre[] = {"pcx", "pcy", "pcz"};
      for (int a = 0; a < 3; ++a) {
        const uint64_t o = file.path(std::string("Scan 1/EBSD/CrystalMap/crystal_map/data/") + angles[a]);
        pm::Result<uint64_t> read = pm::hdf5_read_f64(file.h5, o, euler[a], 9);
        ASSERT_TRUE(read.ok() && read.value() == 9u);
        const uint64_t p = file.path(std::string("Scan 1/EBSD/Header/") + centre[a]);
        read = pm::hdf5_read_f64(file.h5, p, pc[a], 9);
        ASSERT_TRUE(read.ok() && read.value() == 9u);
      }
    }
    for (int c = 0; c < 9; ++c) {
      const double sigma = (euler[0][c] + euler[2][c]) / 2, delta = (euler[0][c] - euler[2][c]) / 2;
      const double half = euler[1][c] / 2;
      out.truths.push_back({std::cos(half) * std::cos(sigma), -std::sin(half) * std::cos(delta),
                            -std::sin(half) * std::sin(delta), -std::cos(half) * std::sin(sigma)});
      out.cells.push_back(c);
      pm::Geometry g = engine().geometry;
      g.pc_x = pc[0][c];
      g.pc_y = pc[1][c];
      g.pc_z = pc[2][c];
      out.own.push_back(g);
    }
    const uint8_t variant = 0;
    ASSERT_EQ(pm::prepare_batch(engine(), out.cells.data(), out.cells.size(), &variant, 1, true, false),
              pm::ErrorCode::None);
  }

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

    std::vector<uint64_t> cells;
    std::vector<pm::Quat> truths;
    for (uint64_t c = 0; c < n_cells; c += 12) {
      cells.push_back(c);
      truths.push_back({truth[4 * c], truth[4 * c + 1], truth[4 * c + 2], truth[4 * c + 3]});
    }
    const uint8_t variant = 0;
    EXPECT_EQ(pm::prepare_batch(engine(), cells.data(), cells.size(), &variant, 1, true, false),
              pm::ErrorCode::None);
    return refine_near(cells, truths, std::vector<pm::Geometry>(cells.size(), engine().geometry), 5);
  }
};

TEST_F(NickelRefinement, ToyScanLandsOnTheTruth) {
  PM_SAMPLE(master, "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5");
  EXPECT_LE(refined_error(master, 20, "average"), 0.05) << "20 counts";
  // Without noise the pattern is the simulation itself. Subtracting the map
  // average (a blend of the 24 grains' patterns) would move the NCC maximum
  // by about 0.02°, a matter of preparation, not of the search.
  EXPECT_LE(refined_error(master, 0, "none"), 0.01) << "noise-free";
}

// The nine real patterns, each at its own pattern centre (the file's per
// pattern arrays), land within 0.2° of the orientations the file states
// (Bunge angles, inverted into the sample-to-crystal convention).
TEST_F(NickelRefinement, RealPatternsLandOnTheirStatedOrientations) {
  PM_SAMPLE(master, "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5");
  RealScan scan;
  ASSERT_NO_FATAL_FAILURE(open_real_scan(master, scan));
  EXPECT_LE(refine_near(scan.cells, scan.truths, scan.own, 9), 0.2);
}

// The spherical search on the nine real patterns, each back-projected at its
// own pattern centre and scored against the window of the scan's mean
// centre, puts every peak within one grid step of the stated orientation;
// refining from those peaks with the default settings brings the mean
// within 0.2°.
TEST_F(NickelRefinement, RealPatternsSphericalSearchThenRefinement) {
  PM_SAMPLE(master, "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5");
  RealScan scan;
  ASSERT_NO_FATAL_FAILURE(open_real_scan(master, scan));
  pm::Engine& e = engine();
  const pm::PatternVariant variant = pm::PatternVariant::Binned;
  pm::Result<pm::DetectorModel> model = pm::detector_uniform(e, variant);
  pm::Result<pm::Vec3d> frame = pm::detector_frame(e, e.geometry, variant);
  ASSERT_TRUE(model.ok() && frame.ok());
  const pm::SphereItem window{
      {float(frame.value()[0]), float(frame.value()[1]), float(frame.value()[2])}, 0};
  const uint32_t n = 9;
  std::vector<pm::SphereItem> items(n);
  for (uint32_t c = 0; c < n; ++c) {
    pm::Result<std::array<float, 3>> t = pm::pattern_centre_shift(e, scan.own[c], c, variant);
    ASSERT_TRUE(t.ok());
    items[c] = pm::SphereItem{{t.value()[0], t.value()[1], t.value()[2]}, float(c)};
  }
  const pm::BufferSlot& prepared = e.prep.variants[0].prepared;
  pm::RefinementStage& stage = e.refine;
  stage.pixel_chunk = e.settings.refine_pixels;
  stage.sums_workgroup = e.settings.wg_refine;
  const pm::RefineParams params = pm::refine_params_from(e.settings);
  pm::BufferSlot records;
  pm::ensure_buffer(session(), records, uint64_t{n} * 32);

  for (uint32_t B : {53u, 88u}) {
    SCOPED_TRACE(::testing::Message() << "B " << B);
    pm::Result<pm::ShPlan*> plan = pm::sh_plan_for(e, B, uint8_t(variant));
    ASSERT_TRUE(plan.ok());
    pm::PhaseHarmonics& entry = plan.value()->phases[0];
    ASSERT_EQ(pm::so3_denominators(e.spherical, entry, prepared, &window, 1, model.value(), entry.denominators),
              pm::ErrorCode::None);
    ASSERT_EQ(pm::sphere_transform(e.spherical, prepared, items.data(), n, model.value(),
                                   pm::kSphereCentre | pm::kSphereUnitNorm, e.spherical.coefficients,
                                   e.spherical.statistics),
              pm::ErrorCode::None);
    ASSERT_EQ(pm::so3_peak_search(e.spherical, entry, n, pm::BindEntry{0, entry.denominators.index, 0, 0}, n),
              pm::ErrorCode::None);
    ASSERT_EQ(pm::seed_from_peaks(stage, session(), model.value(), e.spherical.items, e.spherical.peaks, 0, n),
              pm::ErrorCode::None);
    std::vector<pm::So3Peak> peaks(n);
    pm::schedule_readback(session(), e.spherical.peaks.index, peaks.data(), n * sizeof(pm::So3Peak));
    pm::refine_orientations(stage, e.phases[0].masters[0], model.value(), prepared, n, params, records, 0);
    std::vector<float> out(8 * n);
    pm::schedule_readback(session(), records.index, out.data(), out.size() * 4);
    ASSERT_EQ(pm::sync_gpu(session()), pm::ErrorCode::None);

    const double step = 2 * M_PI / plan.value()->p;
    const uint32_t group = e.phases[0].rotation_group;
    double mean = 0;
    for (uint32_t c = 0; c < n; ++c) {
      const pm::Quat found{peaks[c].q[0], peaks[c].q[1], peaks[c].q[2], peaks[c].q[3]};
      EXPECT_LT(pm::disorientation_angle(found, scan.truths[c], group), step) << "peak of cell " << c;
      const pm::Quat refined{out[8 * c], out[8 * c + 1], out[8 * c + 2], out[8 * c + 3]};
      mean += pm::disorientation_angle(refined, scan.truths[c], group) / kDeg / n;
    }
    EXPECT_LE(mean, 0.2);
  }
  pm::release_buffer_slot(session(), records);
}

}  // namespace
