// Folded and refused dispatches, failed pipelines and the order in which the
// sync point reports its errors, on the real device.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "gpu/test_engine.h"
#include "gpu/test_kernels.h"
#include "gpu/buffers.h"
#include "gpu/commands.h"

namespace {

using pm::BindEntry;
using pm::BufferSlot;
using pm::ErrorCode;
using pm_test::TestP;

// Each test gets a compiled affine pipeline and two 4096-byte buffers, room for 1024 u32 each. The
// engine is shared by the whole suite, so a test has to take out the errors it causes and undo any
// device state it fakes.
class SyncErrors : public pm_test::GpuTest {
 protected:
  // The base set-up comes first because it syncs, drains the error text and zeroes the counters
  // before this fixture touches the session.
  void SetUp() override {
    GpuTest::SetUp();
    auto built = pm::pipeline_for(session(), "test/affine", pm_test::affine_kernel_text(), "affine");
    ASSERT_TRUE(built.ok());
    affine_ = built.value();
    pm::ensure_buffer(session(), src_, 4096);
    pm::ensure_buffer(session(), dst_, 4096);
  }
  void TearDown() override {
    pm::release_buffer_slot(session(), src_);
    pm::release_buffer_slot(session(), dst_);
  }

  // Passes x and y on unfolded, so a test can ask for a grid over the limit. With the default n of
  // 0 each invocation returns before it writes, which suits tests that look only at the error
  // code. The scale is 1, so an element that is written becomes src[i] + i.
  void record(int32_t pipeline, uint32_t x, uint32_t y, uint32_t n = 0, uint32_t grid_x = 1) {
    const TestP params{n, grid_x, 1, 0};
    const BindEntry entries[] = {pm::push_uniform(session(), &params, sizeof params),
                                 {1, src_.index, 0, 0},
                                 {2, dst_.index, 0, 0}};
    pm::record_dispatch(session(), pipeline, x, y, entries, 3);
  }

  // -1 is the index that names no pipeline.
  int32_t affine_ = -1;
  BufferSlot src_, dst_;
};

// Up to 65535 workgroups stay in one row. 65536 becomes 65535 × 2, which is 131070 workgroups, so
// the kernel has to skip the surplus by its own element count. The last case shows that folding
// does not clamp: y comes out as 65536, over the limit, and refusing it is left to
// record_dispatch.
TEST_F(SyncErrors, FoldTable) {
  struct Case {
    uint64_t workgroups;
    uint32_t x, y;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 1}, {1, 1, 1}, {65535, 65535, 1}, {65536, 65535, 2},
                                         {65535ull * 65535, 65535, 65535}, {65535ull * 65535 + 1, 65535, 65536}}) {
    const pm::DispatchGrid grid = pm::fold_workgroups(c.workgroups);
    EXPECT_EQ(grid.x, c.x) << c.workgroups;
    EXPECT_EQ(grid.y, c.y) << c.workgroups;
    EXPECT_EQ(grid.grid_x, c.x) << c.workgroups;
  }
}

// More workgroups than one dimension holds: folded into 65535 × 2, every
// element written exactly once.
TEST_F(SyncErrors, WideDispatchIsFoldedAndCoversEveryElement) {
  // This makes 4194404 elements, or 65538 workgroups after rounding up. The first row covers 65535
  // * 64 = 4194240 elements, so the last 164 are written only if flat_id takes the second row into
  // account.
  const uint32_t n = 65536 * 64 + 100;
  BufferSlot src, dst;
  pm::ensure_buffer(session(), src, 4ull * n);
  pm::ensure_buffer(session(), dst, 4ull * n);
  std::vector<uint32_t> data(n);
  // Each element gets a different value, so a result taken from the wrong index shows.
  std::iota(data.begin(), data.end(), 11u);
  pm::write_buffer(session(), src.index, data.data(), 4ull * n);
  const pm::DispatchGrid grid = pm::fold_workgroups((uint64_t{n} + 63) / 64);
  ASSERT_EQ(grid.x, 65535u);
  ASSERT_EQ(grid.y, 2u);
  const TestP params{n, grid.grid_x, 2, 0};
  const BindEntry entries[] = {pm::push_uniform(session(), &params, sizeof params), {1, src.index, 0, 0}, {2, dst.index, 0, 0}};
  pm::record_dispatch(session(), affine_, grid.x, grid.y, entries, 3);
  std::vector<uint32_t> out(n);
  pm::schedule_readback(session(), dst.index, out.data(), 4ull * n);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  // With scale 2, element 0 becomes 11 * 2 + 0 = 22 and element 1 becomes 12 * 2 + 1 = 25. The
  // assert stops at the first mismatch instead of printing millions.
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], data[i] * 2 + i) << i;
  pm::release_buffer_slot(session(), src);
  pm::release_buffer_slot(session(), dst);
}

// A 0 × 0 request is carried out as 1 × 1. The 128 elements would need two workgroups of 64, so
// exactly the first half changes, for example out[10] = 5 + 10 = 15.
TEST_F(SyncErrors, ZeroWorkgroupsRunOne) {
  std::vector<uint32_t> data(128, 5);
  pm::write_buffer(session(), src_.index, data.data(), 512);
  std::vector<uint32_t> zeros(128, 0);
  // The destination is cleared so that the untouched second half has a known value to compare
  // with.
  pm::write_buffer(session(), dst_.index, zeros.data(), 512);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  record(affine_, 0, 0, 128, 1);
  std::vector<uint32_t> out(128);
  pm::schedule_readback(session(), dst_.index, out.data(), 512);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(out[i], 5 + i) << "first workgroup";
  for (uint32_t i = 64; i < 128; ++i) EXPECT_EQ(out[i], 0u) << "only one workgroup runs";
}

// The refused dispatch is reported at every sync point until pm_error hands
// its detail out; only the first one is kept.
TEST_F(SyncErrors, RefusedDispatchIsReportedUntilHandedOut) {
  // Both dispatches are over the limit, the first in x and the second in y. Only the first one's
  // numbers appear in the message below.
  record(affine_, 65536, 1);
  record(affine_, 7, 70000);
  // The counter goes up for each call to record_dispatch, refused ones included.
  EXPECT_EQ(session().counts.dispatches, 2u);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::DispatchTooLarge);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::DispatchTooLarge);
  pm::record_error(engine(), "index_step", ErrorCode::DispatchTooLarge);
  // The bytes C3 97 are the multiplication sign in UTF-8. The literal is split after each one
  // because a hex escape takes in all hex digits that follow, and the "1" would become part of it.
  EXPECT_EQ(take_error(),
            "index_step: DispatchTooLarge (test/affine: 65536\xC3\x97"
            "1\xC3\x97"
            "1 workgroups, limit 65535 per dimension)");
  EXPECT_EQ(take_error(), "") << "handed out once";
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::None);

  // The next refused dispatch is kept again; a pipeline without a label reads "?".
  auto unlabelled = pm::compile_pipeline(device(), pm_test::affine_kernel_text(), "affine");
  ASSERT_TRUE(unlabelled.ok());
  record(unlabelled.value(), 1, 65536);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::DispatchTooLarge);
  pm::record_error(engine(), "x", ErrorCode::DispatchTooLarge);
  EXPECT_EQ(take_error(),
            "x: DispatchTooLarge (?: 1\xC3\x97"
            "65536\xC3\x97"
            "1 workgroups, limit 65535 per dimension)");
}

// The error text is filled by hand with 1000 bytes, which leaves too little room for the detail.
// pm_error then returns the filler unchanged but still clears the refused dispatch, so the next
// sync point reports None.
TEST_F(SyncErrors, DetailThatDoesNotFitIsDroppedButTheRecordCleared) {
  record(affine_, 65536, 1);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::DispatchTooLarge);
  const std::string filler(1000, 'e');
  std::memcpy(engine().error_text, filler.data(), filler.size());
  engine().error_len = filler.size();
  EXPECT_EQ(take_error(), filler);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::None);
}

// Both attempts compile the same text and share one shader module, hence the count of
// modules_before + 1 in both rounds. The pipeline itself is tried anew each time, so the message
// is logged twice.
TEST_F(SyncErrors, FailedPipelineIsLoggedEveryTryAndReportedOnce) {
  const std::string broken = std::string(pm::shared_wgsl_prefix()) + "\n@compute @workgroup_size(1) fn broken() { let x: u32 = ; }\n";
  const size_t modules_before = device().shader_modules.size();
  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::internal::CaptureStderr();
    auto built = pm::pipeline_for(session(), "test/broken", broken, "broken");
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), ErrorCode::PipelineFailed);
    // Searching backwards from position 0 can match only at the start, so this checks how the
    // message begins.
    EXPECT_EQ(logged.rfind("error: pipeline broken: ", 0), 0u) << logged;
    EXPECT_GT(logged.size(), std::string("error: pipeline broken: \n").size()) << "no compiler message";
    EXPECT_EQ(logged.back(), '\n');
    EXPECT_EQ(device().shader_modules.size(), modules_before + 1) << "one module for the text";
    EXPECT_EQ(pm::find_pipeline(session(), "test/broken"), -1) << "a failure is not cached";
  }
  // The stage records with -1; the sync point reports it once.
  record(-1, 1, 1);
  EXPECT_EQ(session().counts.dispatches, 1u);
  // Reporting PipelineFailed clears it, unlike DispatchTooLarge, which stays until pm_error hands
  // it out.
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::PipelineFailed);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::None);
}

// Indices that name no pipeline and entries that name no buffer are never
// handed to WebGPU; they fail like a missing pipeline.
TEST_F(SyncErrors, DispatchesThatCannotBeEncodedFailThePipeline) {
  record(0, 1, 1);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::PipelineFailed);
  // The size of the table is the first index past its end.
  record(static_cast<int32_t>(device().pipelines.size()), 1, 1);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::PipelineFailed);
  // Only binding 1 is wrong here, with buffer index 0. The pipeline and the other two entries are
  // valid, so the failure must come from that entry.
  const BindEntry missing[] = {{0, session().uniform_buffer, 0, 16}, {1, 0, 0, 0}, {2, dst_.index, 0, 0}};
  pm::record_dispatch(session(), affine_, 1, 1, missing, 3);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::PipelineFailed);
  EXPECT_FALSE(session().commands_pending);
}

// The order is lost device, refused dispatch, failed pipeline, whatever order they were recorded
// in. Reporting one leaves the lower ones waiting, so each comes out once those above it are gone.
TEST_F(SyncErrors, ErrorsComeInTheirOrder) {
  // A missing pipeline and a refused dispatch in one batch.
  record(-1, 1, 1);
  record(affine_, 65536, 1);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::DispatchTooLarge);
  // Without this the refused dispatch would be reported again and PipelineFailed would never be
  // reached.
  take_error();
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::PipelineFailed) << "kept for a later sync point";
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::None);

  // A lost device comes before everything and stays.
  record(affine_, 65536, 1);
  record(-1, 1, 1);
  device().device_lost = true;
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::DeviceLost);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::DeviceLost) << "even with nothing recorded";
  // The flag must be reset because the engine serves the whole suite, and the next set-up requires
  // a clean sync. The two errors below show that reporting the loss did not use them up.
  device().device_lost = false;  // only this test pretends the loss
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::DispatchTooLarge);
  take_error();
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::PipelineFailed);
}

// A readback whose mapping fails fails its own sync point only, after a lost
// device and before a refused dispatch; the other readbacks of that sync
// point are still delivered.
TEST_F(SyncErrors, FailedMappingIsReadFailedForThatSyncPoint) {
  std::vector<uint32_t> data(1024, 77);
  pm::write_buffer(session(), src_.index, data.data(), 4096);
  uint32_t good[4] = {0, 0, 0, 0};
  // The array starts with values that differ from the source's 77, so a delivery would be seen.
  uint32_t lost[4] = {1, 2, 3, 4};
  pm::schedule_readback(session(), src_.index, good, 16);
  pm::schedule_readback(session(), src_.index, lost, 16);
  record(affine_, 65536, 1);
  pm::flush_commands(session());  // both are being mapped now
  // Pending readbacks keep the order in which they were scheduled, so entry 1 belongs to lost and
  // entry 0 to good.
  ASSERT_EQ(device().pending_readbacks.size(), 2u);
  // Destroying a buffer while it is being mapped aborts its mapping.
  device().wgpu.BufferDestroy(device().pending_readbacks[1]->buffer);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::ReadFailed);
  EXPECT_EQ(std::vector<uint32_t>(good, good + 4), std::vector<uint32_t>(4, 77));
  EXPECT_EQ(std::vector<uint32_t>(lost, lost + 4), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::DispatchTooLarge) << "the read failure belonged to one sync point";
  take_error();
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::None);
}

// A command buffer that the implementation rejects at submission runs
// nothing: its readbacks fail rather than hand back stale bytes.
TEST_F(SyncErrors, RejectedSubmissionIsReadFailedNotStaleData) {
  std::vector<uint32_t> data(1024, 5);
  pm::write_buffer(session(), src_.index, data.data(), 4096);
  // This sync puts the fives on the device in an earlier submission, so the rejected one cannot
  // take them with it.
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  uint32_t out[4] = {1, 2, 3, 4};
  // A copy past the end of its source is valid to record and refused at Finish.
  device().wgpu.CommandEncoderCopyBufferToBuffer(pm::open_encoder(device()),
                                                 pm::buffer_handle(device(), src_.index), 0,
                                                 pm::buffer_handle(device(), dst_.index), 0, uint64_t{1} << 40);
  // The readback's copy goes into the same command buffer as the bad copy, which asks for 2^40
  // bytes from a 4096-byte buffer, so both are refused together.
  pm::schedule_readback(session(), src_.index, out, 16);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::ReadFailed);
  EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{1, 2, 3, 4}));
  char text[256];
  EXPECT_GT(pm_error(handle(), text, sizeof text), 0u) << "the device's own message is kept";
  pm::schedule_readback(session(), src_.index, out, 16);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::None) << "the next submission is unaffected";
  EXPECT_EQ(std::vector<uint32_t>(out, out + 4), std::vector<uint32_t>(4, 5));
}

// The four values are dispatches, flushes, readbacks and syncs, and reading them resets them to
// zero. A sync with nothing recorded still counts as one flush and one sync, which gives {0, 1, 0,
// 1}.
TEST_F(SyncErrors, CountersCountEveryCall) {
  session().counts = pm::GpuCounts{};
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  uint32_t counts[4] = {9, 9, 9, 9};
  EXPECT_EQ(pm_gpu_counts(handle(), counts), 0);
  EXPECT_EQ(std::vector<uint32_t>(counts, counts + 4), (std::vector<uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(pm_gpu_counts(handle(), counts), 0);
  EXPECT_EQ(std::vector<uint32_t>(counts, counts + 4), (std::vector<uint32_t>{0, 0, 0, 0}));

  uint32_t word = 0;
  record(affine_, 1, 1);
  record(-1, 1, 1);
  record(affine_, 65536, 1);
  pm::schedule_readback(session(), dst_.index, &word, 4);
  pm::flush_commands(session());
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::DispatchTooLarge);
  take_error();
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::PipelineFailed);
  EXPECT_EQ(pm_gpu_counts(handle(), counts), 0);
  // The three dispatches include the missing pipeline and the refused one. The three flushes are
  // the explicit one and one from each of the two syncs.
  EXPECT_EQ(std::vector<uint32_t>(counts, counts + 4), (std::vector<uint32_t>{3, 3, 1, 2}));
}

}  // namespace
