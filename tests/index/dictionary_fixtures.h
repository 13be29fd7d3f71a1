// An engine with one phase and a blank pattern source for the dictionary
// and PCA tests, and host references of what their kernels compute.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "gpu/test_engine.h"
#include "index/dictionary_search.h"
#include "index/orientation_dictionary.h"
#include "phase/phase.h"
#include "prep/detector_model.h"
#include "prep/master_sphere.h"
#include "support/python_fixtures.h"
#include "support/sample_files.h"

namespace pm_test {

// Inside the sample folder.
inline constexpr const char* kNickelMaster = "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";
inline constexpr const char* kFlatMaster = "emsoft_ebsd_master_pattern/master_patterns.h5";

class DictionaryTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    engine().settings = pm::Settings{};
    engine().geometry = pm::Geometry{};
    engine().events.bytes.clear();
  }
  void TearDown() override {
    pm::clear_phases(engine());
    pm_close_scan(handle());
    engine().settings = pm::Settings{};
    engine().geometry = pm::Geometry{};
    engine().cancel.store(false);
  }

  static bool add_phase(const std::string& path) { return pm_add_phase(handle(), path.data(), path.size()) >= 0; }
  // The asymmetric analytic master of space group 1.
  static bool add_group_one_phase() {
    const std::string dir = pm::testing::python_fixture_dir("sim_masters.py");
    return !dir.empty() && add_phase(dir + "/analytic.h5");
  }

  static void set_source(uint32_t h, uint32_t w, uint32_t rows = 1, uint32_t cols = 2) {
    std::vector<float> zeros(size_t{rows} * cols * h * w, 0.0f);
    ASSERT_EQ(pm_set_patterns(handle(), zeros.data(), zeros.size() * 4, 2, rows, cols, h, w), 0);
  }

  // The batch of the binned variant with its masters ready; patterns and
  // items are the test's own slots.
  static pm::DictionaryBatch batch(const pm::BufferSlot* patterns, const pm::BufferSlot* items) {
    const uint8_t variant = 0;
    EXPECT_EQ(pm::prepare_masters(engine(), &variant, 1), pm::ErrorCode::None);
    pm::DictionaryBatch b;
    pm::Result<pm::DetectorModel> model = pm::detector_uniform(engine(), pm::PatternVariant::Binned);
    EXPECT_TRUE(model.ok());
    b.search = model.value();
    b.refinement = model.value();
    pm::Result<pm::Vec3d> t = pm::detector_frame(engine(), engine().geometry, pm::PatternVariant::Binned);
    EXPECT_TRUE(t.ok());
    for (int i = 0; i < 3; ++i) b.t0[i] = static_cast<float>(t.value()[i]);
    b.patterns = patterns;
    b.items = items;
    return b;
  }

  // The queued event lines, emptied.
  static std::string take_events() {
    std::string out;
    out.swap(engine().events.bytes);
    return out;
  }

  static size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  template <class T>
  static std::vector<T> read_back(const pm::BufferSlot& slot, size_t count) {
    std::vector<T> out(count);
    pm::schedule_readback(session(), slot.index, out.data(), count * sizeof(T));
    EXPECT_EQ(pm::sync_gpu(session()), pm::ErrorCode::None);
    return out;
  }
};

// Whether pixel (row, col) lies in the model's mask, as the kernels decide.
inline bool in_mask(const pm::DetectorModel& m, uint32_t row, uint32_t col) {
  if (m.mask[2] <= 0) return true;
  const float dr = float(row) - m.mask[0], dc = float(col) - m.mask[1];
  return dr * dr + dc * dc <= m.mask[2];
}

// Zero mean and unit norm under the mask, zero outside, in doubles.
inline std::vector<double> standardised(const float* v, const pm::DetectorModel& m) {
  const uint32_t p = m.height * m.width;
  double sum = 0, count = 0;
  for (uint32_t i = 0; i < p; ++i) {
    if (in_mask(m, i / m.width, i % m.width)) sum += v[i], count += 1;
  }
  const double mean = sum / std::max(count, 1.0);
  std::vector<double> out(p, 0.0);
  double sq = 0;
  for (uint32_t i = 0; i < p; ++i) {
    if (in_mask(m, i / m.width, i % m.width)) out[i] = v[i] - mean, sq += out[i] * out[i];
  }
  const double r = 1 / std::sqrt(std::max(sq, 1e-30));
  for (double& x : out) x *= r;
  return out;
}

}  // namespace pm_test
