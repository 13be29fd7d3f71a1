// How pm_error hands out the last failure: once, cut to the capacity, and
// the device's pending message when the engine has no text of its own.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/process_texts.h"
#include "gpu/device.h"
#include "pallomir.h"

namespace pm {
namespace {

// Follows error texts from where they are recorded to where pm_error hands them to a caller. Each
// test gets its own engine, puts a failure in with record_error or through the device, and reads
// it back with take_error. Reading empties the text, so a second read shows whether anything was
// left behind. The engine holds one text of its own, and the device's pending one is handed out
// only when that is empty.
struct EngineFixture : ::testing::Test {
  PmEngine* handle = nullptr;
  Engine* engine = nullptr;
  void SetUp() override {
    handle = pm_create(PALLOMIR_WGPU_DIR);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use handle and
    // engine without checking them.
    ASSERT_NE(handle, nullptr);
    engine = engine_from(handle);
  }
  void TearDown() override { pm_destroy(handle); }

  // Reads through pm_error into a buffer filled with '#', so a byte written after the returned
  // count is noticed, even a terminating zero. The default capacity of 2048 exceeds the longest
  // text the engine records, 1024 bytes, so only tests that pass a smaller one see a cut.
  std::string take_error(uint64_t cap = 2048) {
    std::string buf(cap, '#');
    uint64_t n = pm_error(handle, buf.data(), cap);
    EXPECT_LE(n, cap);
    EXPECT_TRUE(buf.find_first_not_of('#', n) == std::string::npos) << "wrote past the count";
    return buf.substr(0, n);
  }
};

TEST_F(EngineFixture, NewEngineStartsClear) {
  EXPECT_EQ(engine->error_len, 0u);
  EXPECT_FALSE(engine->cancel.load());
  EXPECT_EQ(engine->device->error_count, 0u);
  EXPECT_EQ(take_error(), "");
}

TEST_F(EngineFixture, TextIsHandedOutOnce) {
  record_error(*engine, "configure", ErrorCode::BadSetting);
  EXPECT_EQ(take_error(), "configure: BadSetting");
  EXPECT_EQ(take_error(), "");
}

TEST_F(EngineFixture, ShortCapacityCutsAndLosesTheRest) {
  record_error(*engine, "configure", ErrorCode::BadSetting);
  EXPECT_EQ(take_error(5), "confi");
  EXPECT_EQ(take_error(), "");
  record_error(*engine, "index_step", ErrorCode::DeviceLost);
  // A null buffer is allowed with capacity 0: nothing is written and the count is 0, yet the call
  // uses up the text.
  EXPECT_EQ(pm_error(handle, nullptr, 0), 0u);
  EXPECT_EQ(take_error(), "") << "a call with no room still empties the text";
}

TEST_F(EngineFixture, LaterFailureReplacesEarlier) {
  record_error(*engine, "configure", ErrorCode::BadSetting);
  record_error(*engine, "open_scan", ErrorCode::NoScan);
  EXPECT_EQ(take_error(), "open_scan: NoScan");
}

// The unsupported-HDF5 detail belongs to the scan opening that published it;
// any other operation, or another error, records the plain form.
TEST_F(EngineFixture, UnsupportedHdf5DetailOnlyForTheScanThatPublishedIt) {
  // Each row differs from the first in one respect: the operation, the error or an empty detail.
  // Only the full combination gives the long sentence.
  struct Case {
    const char* operation;
    ErrorCode error;
    const char* detail;
    const char* text;
  };
  const Case cases[] = {
      {"open_scan", ErrorCode::UnsupportedHdf5, "B-tree version 2",
       "open_scan: this HDF5 file uses a feature the reader does not cover: B-tree version 2"},
      {"add_phase", ErrorCode::UnsupportedHdf5, "B-tree version 2", "add_phase: UnsupportedHdf5"},
      {"open_scan", ErrorCode::BadHdf5, "B-tree version 2", "open_scan: BadHdf5"},
      {"open_scan", ErrorCode::UnsupportedHdf5, "", "open_scan: UnsupportedHdf5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " / " + c.detail);
    // The detail has to be in place before record_error, which builds the text from it.
    set_unsupported_detail(c.detail);
    record_error(*engine, c.operation, c.error);
    EXPECT_EQ(take_error(), c.text);
  }
  // The detail is set without naming an engine, so destroying this test's engine is not what
  // removes it; left in place, it could reach a later test.
  clear_unsupported_detail();
}

// A text longer than 1024 bytes is not recorded at all, not even cut: the
// earlier text is gone too.
TEST_F(EngineFixture, TextThatDoesNotFitIsNotRecorded) {
  const std::string prefix = "open_scan: this HDF5 file uses a feature the reader does not cover: ";
  // The prefix is 68 bytes long, so 956 letters bring the text to exactly 1024, the longest that
  // is kept.
  const std::string fits(1024 - prefix.size(), 'd');
  set_unsupported_detail(fits);
  record_error(*engine, "open_scan", ErrorCode::UnsupportedHdf5);
  EXPECT_EQ(engine->error_len, 1024u);
  EXPECT_EQ(take_error(), prefix + fits);

  // Puts a text in place first, so the zero length below proves that the oversized failure also
  // removed the earlier one.
  record_error(*engine, "configure", ErrorCode::BadSetting);
  set_unsupported_detail(fits + "d");
  record_error(*engine, "open_scan", ErrorCode::UnsupportedHdf5);
  EXPECT_EQ(engine->error_len, 0u);
  EXPECT_EQ(take_error(), "");
  clear_unsupported_detail();

  // 1020 letters, two for the colon and space, and six for NoScan make 1028 bytes: the limit
  // covers the plain form too.
  record_error(*engine, std::string(1020, 'o'), ErrorCode::NoScan);
  EXPECT_EQ(take_error(), "") << "an operation name and error past 1024 bytes";
}

TEST_F(EngineFixture, DevicePendingTextWhenEngineHasNone) {
  GpuDevice& dev = *engine->device;
  // WGPU_STRLEN marks the view as zero-terminated, so its length is found from the text itself.
  record_device_error(dev, {"first device message", WGPU_STRLEN});
  // Arriving while the first message is still pending, this one does not replace it: pending_error
  // keeps the oldest unread message, last_error the newest, and error_count counts both.
  record_device_error(dev, {"second device message", WGPU_STRLEN});
  // The engine's own text comes first; the device text waits.
  record_error(*engine, "simulate", ErrorCode::NoPhases);
  EXPECT_EQ(take_error(), "simulate: NoPhases");
  EXPECT_EQ(take_error(), "first device message");
  EXPECT_EQ(take_error(), "");
  EXPECT_TRUE(dev.pending_error.empty());
  EXPECT_EQ(dev.last_error.view(), "second device message") << "only the pending text is emptied";
  EXPECT_EQ(dev.error_count, 2u);
}

TEST_F(EngineFixture, RealDeviceErrorIsHandedOut) {
  GpuDevice& dev = *engine->device;
  const WgpuFunctions& w = dev.wgpu;
  WGPUBufferDescriptor desc{};
  desc.usage = WGPUBufferUsage_CopyDst;
  // Size and usage suit a write at offset 0, which leaves the 6-byte length as the only rule
  // broken.
  desc.size = 16;
  WGPUBuffer buffer = w.DeviceCreateBuffer(dev.device, &desc);
  const char bytes[6] = {};
  w.QueueWriteBuffer(dev.queue, buffer, 0, bytes, sizeof bytes);  // not a multiple of 4
  w.BufferDestroy(buffer);
  w.BufferRelease(buffer);
  std::string text = take_error();
  // The wording belongs to the WebGPU library, so the test asks only that some text arrives, and
  // that it arrives once.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(take_error(), "");
}

TEST_F(EngineFixture, CancelSetsTheFlagAndCreateClearsIt) {
  pm_cancel(handle);
  EXPECT_TRUE(engine->cancel.load());
  // Created while the first engine's flag is still set, so a flag shared between engines would
  // fail one of the two checks below.
  PmEngine* other = pm_create(PALLOMIR_WGPU_DIR);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(engine_from(other)->cancel.load());
  EXPECT_TRUE(engine->cancel.load()) << "engines do not share the flag";
  pm_destroy(other);
}

}  // namespace
}  // namespace pm
