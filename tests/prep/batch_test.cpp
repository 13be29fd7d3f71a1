// Batch preparation through the settings: variant lists, loading without
// preparation, the settings-derived chain, and the checks made before any
// work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/test_engine.h"
#include "prep/batch.h"
#include "prep/prep_reference.h"
#include "prep/prep_stage.h"
#include "scan/scan_source.h"

namespace pm {
namespace {

// Starts each test with the filters off and puts the device limits back afterwards. A test calls
// install for a scan, prepare for a batch, then prepared to read the result from the GPU.
class BatchTest : public pm_test::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // Copied before a test can lower a limit, and restored in TearDown, which also runs when an
    // ASSERT ends the test early.
    saved_limits_ = session().limits;
    // Every filter off: the chain only normalises.
    configure(R"({"binning":1,"nlpar":false,"static_background":"none","dynamic_background":"none",)"
              R"("clahe":false,"bandpass":false,"mask":true,"mask_radius":1,"dynamic_sigma":0.15})");
  }
  void TearDown() override {
    session().limits = saved_limits_;
    pm_close_scan(handle());
  }
  // ASSERT needs a void function and leaves only this helper when it fails, so the calling test
  // runs on with the old settings and a recorded failure.
  static void configure(const std::string& json) {
    ASSERT_EQ(pm_configure(handle(), json.data(), json.size()), 0) << take_error();
  }
  // rows × cols patterns of h × w 8-bit samples, smooth with some texture.
  static std::vector<uint8_t> install(uint32_t rows, uint32_t cols, uint32_t h, uint32_t w) {
    std::vector<uint8_t> data(uint64_t{rows} * cols * h * w);
    for (uint64_t i = 0; i < uint64_t{rows} * cols; ++i) {
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          // The sum stays within 40 to 40 + 89 + 54 = 183, so the cast never wraps. The terms in i
          // make neighbouring patterns differ, which lets a wrong cell order show up.
          data[(i * h + y) * w + x] = uint8_t(40 + (y * 3 + x * 2 + i * 11) % 90 + ((x * y + i) % 7) * 9);
        }
      }
    }
    // EXPECT instead of ASSERT, because a function that returns a value cannot use ASSERT.
    EXPECT_EQ(pm_set_patterns(handle(), data.data(), data.size(), 0, rows, cols, h, w), 0) << take_error();
    return data;
  }
  static std::vector<float> prepared(PatternVariant v, uint64_t floats) {
    std::vector<float> out(floats);
    // The copy into out is only scheduled here; the values may be read after sync_gpu returns, and
    // out must stay alive until then. The size is in bytes, four per float.
    schedule_readback(session(), engine().prep.variants[static_cast<int>(v)].prepared.index, out.data(), floats * 4);
    EXPECT_EQ(sync_gpu(session()), ErrorCode::None);
    return out;
  }
  // Taking the vectors by value lets tests pass brace lists and still gives prepare_batch pointers
  // that live through the call.
  static ErrorCode prepare(std::vector<uint64_t> cells, std::vector<uint8_t> variants, bool with_chain) {
    return prepare_batch(engine(), cells.data(), cells.size(), variants.data(), variants.size(), with_chain, false);
  }
  static pm_test::Image as_image(const std::vector<uint8_t>& data, const std::vector<uint64_t>& cells, uint64_t px) {
    pm_test::Image img;
    // Keeps the order and the duplicates of the cell list: {2, 0, 2} at 120 pixels copies samples
    // 240–359, 0–119 and 240–359 again.
    for (uint64_t c : cells) img.insert(img.end(), data.begin() + c * px, data.begin() + (c + 1) * px);
    return img;
  }

  DeviceLimits saved_limits_;
};

TEST_F(BatchTest, VariantListsPrepareEachVariantOnce) {
  const auto data = install(2, 2, 12, 10);
  ASSERT_EQ(prepare({3, 1}, {0}, true), ErrorCode::None);
  const uint32_t once = session().counts.dispatches;
  const auto single = prepared(PatternVariant::Binned, 240);
  // Zeroed so that the next call's dispatches stand alone and can be compared with those of the
  // single-variant call.
  session().counts = GpuCounts{};
  ASSERT_EQ(prepare({3, 1}, {0, 0, 0}, true), ErrorCode::None);
  EXPECT_EQ(session().counts.dispatches, once);
  EXPECT_EQ(prepared(PatternVariant::Binned, 240), single);

  // With binning 1 both variants hold the same patterns.
  ASSERT_EQ(prepare({2, 0, 2}, {0, 1}, true), ErrorCode::None);
  const auto binned = prepared(PatternVariant::Binned, 360);
  EXPECT_EQ(prepared(PatternVariant::Full, 360), binned);
  pm_test::Image ref = as_image(data, {2, 0, 2}, 120);
  // The mask for 12 × 10 is centred at (11 / 2, 9 / 2) = (5.5, 4.5), and the third number is the
  // squared radius, (10 / 2)² = 25.
  pm_test::normalize(ref, 3, 12, 10, {5.5, 4.5, 25});
  EXPECT_LT(pm_test::max_abs_diff(binned, ref), 2e-5);
}

TEST_F(BatchTest, WithoutPreparationThePatternsAreTheBinnedFloats) {
  const auto data = install(1, 3, 12, 10);
  configure(R"({"binning":1.5})");
  // The patterns must come out in the order of the cells, 2 before 1, so the host input below is
  // swapped to match. The variants are listed with the full one first.
  ASSERT_EQ(prepare({2, 1}, {1, 0}, false), ErrorCode::None);
  // 12 / 1.5 = 8 rows and 10 / 1.5 = 6.67, cut to 6 columns, for two patterns.
  std::vector<float> host(2 * 8 * 6);
  const std::vector<uint8_t> raw(data.begin() + 120, data.end());
  std::vector<uint8_t> swapped(raw.begin() + 120, raw.end());
  swapped.insert(swapped.end(), raw.begin(), raw.begin() + 120);
  ASSERT_EQ(bin_patterns(swapped.data(), 2, 12, 10, 1, host.data(), host.size(), 1.5), ErrorCode::None);
  // Exact equality, with no tolerance: without the chain the GPU buffer has to hold the very
  // floats that bin_patterns gives on the host.
  EXPECT_EQ(prepared(PatternVariant::Binned, host.size()), host);
  const auto full = prepared(PatternVariant::Full, 240);
  EXPECT_EQ(std::vector<float>(full.begin(), full.begin() + 120), std::vector<float>(swapped.begin(), swapped.begin() + 120));
}

// The dynamic sigma is a fraction of the pattern height: 0.15 of 40 rows is
// 6 pixels on a 40 × 60 detector (0.15 of the width would be 9).
TEST_F(BatchTest, DynamicSigmaScalesWithTheHeight) {
  const auto data = install(1, 2, 40, 60);
  configure(R"({"dynamic_background":"subtract","mask":false})");
  const auto params = settings_prep_params(engine(), PatternVariant::Binned, 40, 60, {});
  EXPECT_EQ(params.dynamic_sigma, 6.0);
  ASSERT_EQ(prepare({0, 1}, {0}, true), ErrorCode::None);
  const auto got = prepared(PatternVariant::Binned, 2 * 2400);
  const pm_test::Image in = as_image(data, {0, 1}, 2400);
  // Host version of the chain: subtract the blurred pattern, then normalise over all pixels, since
  // the mask is off.
  auto residual = [&](double sigma) {
    pm_test::Image blur = pm_test::gaussian_cut_3(in, 2, 40, 60, sigma);
    pm_test::Image r(in.size());
    for (size_t i = 0; i < in.size(); ++i) r[i] = in[i] - blur[i];
    pm_test::normalize(r, 2, 40, 60, {});
    return r;
  };
  EXPECT_LT(pm_test::max_abs_diff(got, residual(6)), 2e-5);
  // Guards the check above: a sigma taken from the width would miss by at least 50 times the
  // tolerance, so the test can tell the two apart.
  EXPECT_GT(pm_test::max_abs_diff(got, residual(9)), 1e-3);
}

TEST_F(BatchTest, ChecksComeBeforeAnyWork) {
  std::vector<uint64_t> cells{0, 1};
  const uint8_t both[] = {0, 1};
  // Remembered so the last check can show that none of the refused calls changed the staging
  // buffer.
  const uint64_t staged = engine().pattern_fetch.staging.length;
  EXPECT_EQ(prepare_batch(engine(), cells.data(), 2, both, 2, true, false), ErrorCode::NoScan);
  // With an averaged background a batch that got past the checks would have to compute the
  // average; average_count staying 0 shows that none did.
  configure(R"({"static_background":"average"})");

  // 7 × 7 patterns at binning 2 are 3 × 3: neither variant is prepared.
  install(1, 2, 7, 7);
  configure(R"({"binning":2})");
  EXPECT_EQ(prepare_batch(engine(), cells.data(), 2, both, 2, true, false), ErrorCode::PatternTooSmall);

  configure(R"({"binning":1})");
  const std::vector<uint64_t> past{0, 1, 2};
  EXPECT_EQ(prepare(past, {0}, true), ErrorCode::OutOfRange);
  // 2^61 cells of 8 bytes make 2^64, which wraps to 0 in 64 bits. The count has to be refused
  // before the cells are read, as the vector holds only two.
  EXPECT_EQ(prepare_batch(engine(), cells.data(), uint64_t{1} << 61, both, 1, true, false), ErrorCode::OutOfMemory);
  EXPECT_EQ(session().counts.dispatches, 0u);
  EXPECT_EQ(engine().static_background.average_count, 0u);
  EXPECT_EQ(engine().pattern_fetch.staging.length, staged);
}

// A batch whose full-resolution images pass the device's binding limit fails
// there, with the binned variant already prepared.
TEST_F(BatchTest, FailureInTheSecondVariantLeavesTheFirstPrepared) {
  const auto data = install(1, 4, 40, 40);
  configure(R"({"binning":2})");
  session().limits.max_storage_buffer_binding_size = 4 * 400 * 4;  // binned fits, full does not
  const std::vector<uint64_t> cells{3, 0, 1, 2};
  // The list names the full variant first, yet the binned one is expected to be ready after the
  // failure: preparation does not follow the order of the list.
  EXPECT_EQ(prepare(cells, {1, 0}, false), ErrorCode::OutOfMemory);
  session().limits = saved_limits_;
  std::vector<float> host(4 * 400);
  const pm_test::Image raw = as_image(data, cells, 1600);
  // bin_patterns takes raw samples, so the floats of as_image go back to bytes, already in batch
  // order.
  const std::vector<uint8_t> bytes(raw.begin(), raw.end());
  ASSERT_EQ(bin_patterns(bytes.data(), 4, 40, 40, 1, host.data(), host.size(), 2), ErrorCode::None);
  EXPECT_EQ(prepared(PatternVariant::Binned, host.size()), host);
}

}  // namespace
}  // namespace pm
