// Shared set-up of the matching and driver tests: the nickel master on the
// real device, a small toy scan with its truth, and event helpers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "gpu/submit.h"
#include "gpu/test_engine.h"
#include "phase/phase.h"
#include "support/sample_files.h"

namespace pm_test {

// Gives each test an engine in a known state and wraps the C calls that load a phase, set options,
// make a toy scan, index chosen cells and read events. The engine is reset before and after each
// test, so phases, scan, settings and geometry do not carry over. A test usually calls add_nickel,
// configure and synthesize in that order, because the toy's size is read from the settings.
inline const std::string kNickelMasterRel = "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5";

// Holds four floats a cell in q and one entry a cell in phase and grain, all in cell order.
struct ToyTruth {
  std::vector<float> q;
  std::vector<int32_t> phase, grain;
};

class MatchTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    reset();
  }
  void TearDown() override { reset(); }
  // The events are drained last, so that any raised by the clearing itself do not show up in the
  // next test.
  void reset() {
    pm::clear_phases(engine());
    pm_close_scan(handle());
    engine().settings = pm::Settings{};
    engine().geometry = pm::Geometry{};
    engine().cancel.store(false);
    drain();
  }

  // Adds the nickel master; false when the sample folder is absent.
  bool add_nickel() {
    const auto path = pm::testing::sample_path(kNickelMasterRel);
    if (!path) return false;
    // A failed add marks the test as failed but still returns true, so callers skip only when the
    // sample is absent.
    EXPECT_GE(pm_add_phase(handle(), path->data(), path->size()), 0) << take_error();
    return true;
  }
  void configure(const std::string& json) {
    ASSERT_EQ(pm_configure(handle(), json.data(), json.size()), 0) << json << " " << take_error();
  }
  ToyTruth synthesize() {
    const pm::Settings& s = engine().settings;
    // Widened before multiplying, so the product is formed in 64 bits.
    const uint64_t n = uint64_t{s.toy_rows} * s.toy_cols;
    ToyTruth t;
    t.q.resize(4 * n);
    t.phase.resize(n);
    t.grain.resize(n);
    EXPECT_EQ(pm_synthesize(handle(), t.q.data(), t.phase.data(), t.grain.data(), n), 0) << take_error();
    return t;
  }
  // Records of pm_index_cells for cells, or empty on failure.
  std::vector<float> index_cells(const std::vector<uint64_t>& cells) {
    // Each phase has a block of 8 floats a cell, one block after the other: with 4 cells, phase 1
    // starts at float 32. The call refuses any other length.
    std::vector<float> out(cells.size() * engine().phases.size() * 8);
    if (pm_index_cells(handle(), cells.data(), cells.size(), out.data(), out.size()) != 0) {
      ADD_FAILURE() << take_error();
      return {};
    }
    return out;
  }
  static std::vector<uint64_t> first_cells(uint64_t n) {
    std::vector<uint64_t> c(n);
    for (uint64_t i = 0; i < n; ++i) c[i] = i;
    return c;
  }
  double error_deg(uint32_t phase, const float* q, const float* truth) {
    // pm_disorientation gives radians.
    return pm_disorientation(handle(), phase, q, truth) * 180.0 / M_PI;
  }
  // Reads until no bytes are left, so a later call returns only events raised since.
  std::string drain() {
    std::string all;
    char buf[65536];
    while (uint64_t len = pm_events(handle(), buf, sizeof buf)) all.append(buf, len);
    return all;
  }
  static std::vector<std::string> lines_with(const std::string& events, const std::string& what) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < events.size()) {
      size_t end = events.find('\n', start);
      // A last line without a newline still counts; start then moves past the end and the loop
      // stops.
      if (end == std::string::npos) end = events.size();
      std::string line = events.substr(start, end - start);
      if (line.find(what) != std::string::npos) out.push_back(line);
      start = end + 1;
    }
    return out;
  }
};

}  // namespace pm_test
