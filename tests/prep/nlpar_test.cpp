// Neighbour averaging on the device against the double-precision reference:
// window sizes and passes, batches split into sub-batches, a pattern with a
// NaN pixel, and a neighbourhood too large for the binding limit.
#include <cmath>
#include <cstdio>
#include <string>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/test_engine.h"
#include "engine/random.h"
#include "prep/batch.h"
#include "prep/nlpar.h"
#include "prep/nlpar_reference.h"
#include "phase/phase.h"
#include "scan/scan_source.h"
#include "support/sample_files.h"

namespace pm {
namespace {

class NlparTest : public pm_test::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    engine().settings = Settings{};
    engine().settings.nlpar = true;
  }
  void TearDown() override { session().limits = saved_limits_; }

  static void install(const nlpar_ref::MapPatterns& m) {
    const uint64_t bytes = m.values.size() * 4;
    auto buffer = std::make_unique<uint8_t[]>(bytes);
    std::memcpy(buffer.get(), m.values.data(), bytes);
    ASSERT_EQ(install_pattern_set(engine(), std::move(buffer), bytes, PixelType::F32, m.rows, m.cols, m.h, m.w),
              ErrorCode::None);
  }
  static void window(uint32_t radius, uint32_t iterations, double lambda) {
    engine().settings.nlpar_radius = radius;
    engine().settings.nlpar_iterations = iterations;
    engine().settings.nlpar_lambda = lambda;
  }
  // Averages cells and reads the binned variant's prepared patterns back.
  static std::vector<float> average(const std::vector<uint64_t>& cells, uint64_t px, bool view = false) {
    const bool marked[2] = {true, false};
    EXPECT_EQ(nlpar_average_batch(engine(), cells.data(), cells.size(), marked, view), ErrorCode::None);
    std::vector<float> out(cells.size() * px);
    schedule_readback(session(), engine().prep.variants[0].prepared.index, out.data(), out.size() * 4);
    EXPECT_EQ(sync_gpu(session()), ErrorCode::None);
    return out;
  }
  // Largest difference of the averages of `cells` from the reference,
  // relative to the pattern scale; skipped cells are left out.
  static double worst(const std::vector<float>& got, const std::vector<uint64_t>& cells,
                      const nlpar_ref::Result& ref, uint64_t px, uint64_t skip = UINT64_MAX) {
    double worst = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (cells[i] == skip) continue;
      for (uint64_t p = 0; p < px; ++p) {
        const double d = std::fabs(got[i * px + p] - ref.averaged[cells[i]][p]) / 140.0;
        if (!(d <= worst)) worst = d;
      }
    }
    return worst;
  }
  static std::vector<uint64_t> all_cells(uint64_t count) {
    std::vector<uint64_t> cells(count);
    std::iota(cells.begin(), cells.end(), 0);
    return cells;
  }

  DeviceLimits saved_limits_ = session().limits;
};

TEST_F(NlparTest, MatchesTheReferenceForEachWindowAndPassCount) {
  const auto map = nlpar_ref::two_grains(7, 9, 16, 16, 12, 17);
  install(map);
  const auto cells = all_cells(63);
  struct Case {
    uint32_t radius, iterations;
  };
  for (const Case c : {Case{1, 1}, Case{1, 3}, Case{2, 2}, Case{3, 1}}) {
    SCOPED_TRACE(::testing::Message() << "R " << c.radius << ", I " << c.iterations);
    window(c.radius, c.iterations, 0.7);
    const auto ref = nlpar_ref::average(map, static_cast<int>(c.radius), static_cast<int>(c.iterations), 0.7);
    EXPECT_LT(worst(average(cells, 256), cells, ref, 256), 1e-4);
  }
}

TEST_F(NlparTest, AHugeLambdaGivesThePlainWindowMeanATinyOneStaysFinite) {
  const auto map = nlpar_ref::two_grains(7, 9, 16, 16, 12, 5);
  install(map);
  window(2, 1, 1e6);
  const auto cells = all_cells(63);
  const auto got = average(cells, 256);
  double worst = 0;
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 9; ++c) {
      for (int p = 0; p < 256; ++p) {
        double sum = 0;
        int count = 0;
        for (int y = std::max(r - 2, 0); y <= std::min(r + 2, 6); ++y) {
          for (int x = std::max(c - 2, 0); x <= std::min(c + 2, 8); ++x, ++count) sum += map.pattern(y * 9 + x)[p];
        }
        worst = std::max(worst, std::fabs(got[(r * 9 + c) * 256 + p] - sum / count) / 140.0);
      }
    }
  }
  EXPECT_LT(worst, 1e-4);
  // A tiny lambda keeps only neighbours closer than expected, never a NaN.
  window(2, 1, 1e-30);
  const auto ref = nlpar_ref::average(map, 2, 1, 1e-30);
  EXPECT_LT(this->worst(average(cells, 256), cells, ref, 256), 1e-4);
}

TEST_F(NlparTest, SubBatchesOfALoweredLimitGiveTheSameAverages) {
  const auto map = nlpar_ref::two_grains(7, 9, 16, 16, 12, 23);
  install(map);
  window(1, 2, 0.7);
  const auto ref = nlpar_ref::average(map, 1, 2, 0.7);
  // A scrambled batch with a repeat, split so that no sub-batch's list
  // holds more than 60 patterns.
  const std::vector<uint64_t> cells{40, 3, 12, 13, 62, 0, 31, 30, 8, 54, 13, 27, 44, 45, 46, 9, 18};
  session().limits.max_storage_buffer_binding_size = 60 * 256 * 4;
  ASSERT_EQ(nlpar_pattern_limit(session(), 256, 25), 60u);
  EXPECT_LT(worst(average(cells, 256), cells, ref, 256), 1e-4);
  // Only sub-batches of a few cells fit, so the last one is small.
  EXPECT_LE(engine().nlpar.neighbourhood.list.size(), 60u);
  EXPECT_LT(engine().nlpar.neighbourhood.prefix[0], cells.size());
  // The whole batch at once, the repeated cell included.
  session().limits = saved_limits_;
  EXPECT_LT(worst(average(cells, 256), cells, ref, 256), 1e-4);
  EXPECT_EQ(engine().nlpar.neighbourhood.prefix[0], cells.size());
}

TEST_F(NlparTest, ANaNPixelLeavesOnlyItsOwnCellNaN) {
  auto map = nlpar_ref::two_grains(7, 9, 16, 16, 12, 29);
  const uint64_t bad = 30;
  map.values[bad * 256 + 77] = std::numeric_limits<float>::quiet_NaN();
  install(map);
  const auto cells = all_cells(63);
  for (uint32_t iterations : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << "I " << iterations);
    window(2, iterations, 0.7);
    const auto ref = nlpar_ref::average(map, 2, static_cast<int>(iterations), 0.7);
    const auto got = average(cells, 256);
    EXPECT_LT(worst(got, cells, ref, 256, bad), 1e-4);
    // The bad cell keeps its own pattern: every neighbour weighs 0.
    for (int p = 0; p < 256; ++p) {
      if (p == 77) {
        EXPECT_TRUE(std::isnan(got[bad * 256 + p]));
      } else {
        EXPECT_EQ(got[bad * 256 + p], map.pattern(bad)[p]) << p;
      }
    }
  }
}

TEST_F(NlparTest, ViewStateOfTheFirstCell) {
  const auto map = nlpar_ref::two_grains(7, 9, 16, 16, 12, 31);
  install(map);
  window(1, 2, 0.7);
  const auto ref = nlpar_ref::average(map, 1, 2, 0.7);
  // Corner cell 0 first: its wide window reaches past the map.
  average({0, 40}, 256, true);
  const NlparState& state = engine().nlpar.state;
  ASSERT_EQ(state.m, 2u);
  ASSERT_EQ(state.wide_slots, 25u);
  double sum = 0;
  for (int s = 0; s < 25; ++s) {
    const int dy = s / 5 - 2, dx = s % 5 - 2;
    const bool inside = dy >= 0 && dx >= 0;
    EXPECT_EQ(state.table[s] != kNlparNone, inside) << s;
    const auto found = ref.shares[0].find({dy, dx});
    const double want = found == ref.shares[0].end() ? 0.0 : found->second;
    EXPECT_NEAR(state.shares[s], want, 1e-5) << s;
    sum += state.shares[s];
  }
  EXPECT_NEAR(sum, 1.0, 1e-5);
  for (uint64_t c : {0, 40}) EXPECT_NEAR(state.sigma2[c == 0 ? 0 : 1], ref.sigma2[c], 1e-3 * ref.sigma2[c]);
}

TEST_F(NlparTest, OneCellWhoseNeighbourhoodDoesNotFitFailsBeforeAnyDispatch) {
  // 19 × 19 patterns of 320 × 320: the centre cell at radius 8 lists the
  // whole map, 361 patterns, more than a 128 MiB binding holds.
  const uint32_t side = 19, h = 320;
  const uint64_t bytes = uint64_t{side} * side * h * h;
  auto buffer = std::make_unique<uint8_t[]>(bytes);
  std::memset(buffer.get(), 7, bytes);
  ASSERT_EQ(install_pattern_set(engine(), std::move(buffer), bytes, PixelType::U8, side, side, h, h), ErrorCode::None);
  window(8, 1, 0.7);
  session().limits.max_storage_buffer_binding_size = 134217728;
  const bool marked[2] = {true, false};
  const uint64_t centre = 9 * side + 9;
  session().counts = GpuCounts{};
  EXPECT_EQ(nlpar_average_batch(engine(), &centre, 1, marked, false), ErrorCode::OutOfMemory);
  EXPECT_EQ(session().counts.dispatches, 0u);
  const uint64_t outside = uint64_t{side} * side;
  EXPECT_EQ(nlpar_average_batch(engine(), &outside, 1, marked, false), ErrorCode::OutOfRange);
}


TEST_F(NlparTest, ABatchPastOneBindingIsSplitAndMatchesSingleCells) {
  // 25 × 25 patterns of 256 × 256 reaching 8 cells: a 16 × 16 corner batch
  // lists all 625 (164 MB of floats, past a 128 MiB binding), so it must be
  // split. Eight passes of radius 1 reach as far as one of radius 8 at a
  // small part of the distances.
  const uint32_t side = 25, h = 256;
  const uint64_t px = uint64_t{h} * h;
  const uint64_t bytes = uint64_t{side} * side * px;
  auto buffer = std::make_unique<uint8_t[]>(bytes);
  std::vector<uint8_t> bands[2] = {std::vector<uint8_t>(px), std::vector<uint8_t>(px)};
  for (uint64_t p = 0; p < px; ++p) {
    bands[0][p] = static_cast<uint8_t>(120 + 60 * std::cos(0.03 * static_cast<double>(p / h)));
    bands[1][p] = static_cast<uint8_t>(120 + 60 * std::sin(0.05 * static_cast<double>(p % h) + 0.02 * static_cast<double>(p / h)));
  }
  uint32_t noise = 11;  // xorshift: cheap enough for 41 million samples
  for (uint64_t c = 0; c < uint64_t{side} * side; ++c) {
    const uint8_t* band = bands[c % side + c / side > side ? 1 : 0].data();
    uint8_t* out = buffer.get() + c * px;
    for (uint64_t p = 0; p < px; ++p) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      out[p] = static_cast<uint8_t>(band[p] + (noise >> 27));
    }
  }
  ASSERT_EQ(install_pattern_set(engine(), std::move(buffer), bytes, PixelType::U8, side, side, h, h), ErrorCode::None);
  window(1, 8, 0.7);
  session().limits.max_storage_buffer_binding_size = 134217728;
  std::vector<uint64_t> cells;
  for (uint64_t r = 0; r < 16; ++r) {
    for (uint64_t c = 0; c < 16; ++c) cells.push_back(r * side + c);
  }
  const uint8_t variant = 0;
  ASSERT_EQ(prepare_batch(engine(), cells.data(), cells.size(), &variant, 1, false, false), ErrorCode::None);
  std::vector<float> batch(cells.size() * px);
  schedule_readback(session(), engine().prep.variants[0].prepared.index, batch.data(), batch.size() * 4);
  ASSERT_EQ(sync_gpu(session()), ErrorCode::None);
  // The first cell of each half: the second half lands at its offset.
  for (size_t i : {size_t{0}, size_t{128}}) {
    std::vector<float> one(px);
    ASSERT_EQ(pm_pattern(handle(), cells[i], 2, 0, one.data(), px), 0) << take_error();
    EXPECT_EQ(std::vector<float>(batch.begin() + static_cast<ptrdiff_t>(i * px),
                                 batch.begin() + static_cast<ptrdiff_t>((i + 1) * px)),
              one)
        << i;
  }
}

TEST_F(NlparTest, NoiseOfAToyScanIsItsPoissonDeviation) {
  PM_SAMPLE(master, "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5");
  ASSERT_GE(pm_add_phase(handle(), master.data(), master.size()), 0) << take_error();
  for (double counts : {20.0, 400.0}) {
    SCOPED_TRACE(counts);
    const std::string json = "{\"toy_rows\":6,\"toy_cols\":8,\"toy_grains\":3,\"toy_counts\":" +
                             std::to_string(counts) + ",\"nlpar\":true,\"nlpar_radius\":2}";
    ASSERT_EQ(pm_configure(handle(), json.data(), json.size()), 0) << take_error();
    std::vector<float> q(4 * 48);
    std::vector<int32_t> phases(48), grains(48);
    ASSERT_EQ(pm_synthesize(handle(), q.data(), phases.data(), grains.data(), 48), 0) << take_error();
    const std::vector<uint64_t> cells = all_cells(48);
    const uint8_t variant = 0;
    ASSERT_EQ(prepare_batch(engine(), cells.data(), cells.size(), &variant, 1, false, true), ErrorCode::None);
    ASSERT_EQ(sync_gpu(session()), ErrorCode::None);
    const NlparSummary summary = nlpar_noise_summary(engine());
    std::printf("toy counts %.0f: noise %.4f against %.4f, left over %.3f, own share %.3f\n", counts, summary.noise,
                std::sqrt(counts), summary.left_over, summary.self_share);
    EXPECT_NEAR(summary.noise, std::sqrt(counts), 0.05 * std::sqrt(counts));
    EXPECT_LT(summary.left_over, 1.0);
    EXPECT_LT(summary.self_share, 1.0);
  }
  clear_phases(engine());
  pm_close_scan(handle());
}

TEST_F(NlparTest, NeighbourhoodRingsAndTable) {
  std::vector<float> zeros(uint64_t{15} * 15 * 16, 0.0f);
  ASSERT_EQ(pm_set_patterns(handle(), zeros.data(), zeros.size() * 4, 2, 15, 15, 4, 4), 0);
  window(3, 1, 0.7);
  const uint64_t centre = 7 * 15 + 7;
  ASSERT_EQ(nlpar_neighbourhood(engine(), &centre, 1), ErrorCode::None);
  const NlparNeighbourhood& hood = engine().nlpar.neighbourhood;
  EXPECT_EQ(hood.prefix, (std::vector<uint32_t>{1, 9, 25, 49, 81}));
  ASSERT_EQ(hood.table.size(), 81u * 49);
  // Row 0 (the centre) names every cell of its wide window.
  for (int s = 0; s < 49; ++s) {
    const uint32_t j = hood.table[s];
    ASSERT_NE(j, kNlparNone);
    EXPECT_EQ(hood.list[j], centre + (s / 7 - 3) * 15 + (s % 7 - 3)) << s;
  }
  // Two corner cells repeated: each ring is listed once, offsets outside the
  // map are none, and the repeat points at the first entry.
  window(1, 2, 0.7);
  const uint64_t corners[3] = {0, 224, 0};
  ASSERT_EQ(nlpar_neighbourhood(engine(), corners, 3), ErrorCode::None);
  EXPECT_EQ(hood.prefix, (std::vector<uint32_t>{3, 9, 19, 33}));
  for (int s = 0; s < 25; ++s) {
    const bool inside = s / 5 >= 2 && s % 5 >= 2;
    EXPECT_EQ(hood.table[s] != kNlparNone, inside) << s;
    EXPECT_EQ(hood.table[2 * 25 + s], hood.table[s]) << s;
  }
  EXPECT_EQ(hood.table[2 * 25 + 12], 0u);
}

}  // namespace
}  // namespace pm
