// The session's set-up in pm_create and its release in pm_destroy, also with
// work still recorded, readbacks unread and releases deferred.
#include <gtest/gtest.h>

#include <vector>

#include "gpu/test_engine.h"
#include "gpu/test_kernels.h"
#include "gpu/timing.h"

namespace {

// The sizes are 256 KiB for the uniform arena and 1 MiB for the staging ring. The uniform and
// scratch buffers take indices 1 and 2, and index 0 is left out because a bind entry with 0 names
// no buffer.
TEST(SessionLifecycle, CreateSetsUpStagingAndPermanentBuffers) {
  PmEngine* handle = pm_test::create_vulkan_engine();
  ASSERT_NE(handle, nullptr);
  const pm::GpuSession& session = pm::engine_from(handle)->gpu;
  EXPECT_EQ(session.uniform_buffer, 1u);
  EXPECT_EQ(session.scratch_buffer, 2u);
  EXPECT_EQ(session.arena.capacity, 262144u);
  EXPECT_EQ(session.ring.capacity, 1048576u);
  EXPECT_GE(session.arena.alignment, 16u);
  EXPECT_GE(session.ring.alignment, 16u);
  EXPECT_NE(session.arena.memory, nullptr);
  EXPECT_NE(session.ring.memory, nullptr);
  EXPECT_EQ(session.limits.max_buffer_size, session.device->limits.max_buffer_size);
  pm_destroy(handle);
}

// Nothing is asserted after pm_destroy, so the test passes when the tear-down returns normally.
// Round 0 destroys with all commands still open. Round 1 submits the first dispatch and its
// readback, then leaves a second dispatch open.
TEST(SessionLifecycle, DestroyWithWorkOutstanding) {
  for (int round = 0; round < 2; ++round) {
    PmEngine* handle = pm_test::create_vulkan_engine();
    ASSERT_NE(handle, nullptr);
    pm::GpuSession& session = pm::engine_from(handle)->gpu;
    // pm_profile returns 0 on a device without timestamp queries, so it is asked only where they
    // exist.
    if (session.device->timestamps_available) ASSERT_EQ(pm_profile(handle, 1), 1);
    auto built = pm::pipeline_for(session, "test/affine", pm_test::affine_kernel_text(), "affine");
    ASSERT_TRUE(built.ok());
    pm::BufferSlot src, dst, dropped;
    pm::ensure_buffer(session, src, 4096);
    pm::ensure_buffer(session, dst, 4096);
    pm::ensure_buffer(session, dropped, 64);
    const pm_test::TestP params{1024, 16, 1, 0};
    const pm::BindEntry entries[] = {pm::push_uniform(session, &params, sizeof params),
                                     {1, src.index, 0, 0},
                                     {2, dst.index, 0, 0}};
    pm::record_dispatch(session, built.value(), 16, 1, entries, 3);
    // The readback holds a raw pointer into this vector, which lives to the end of the loop body
    // and so outlasts pm_destroy.
    std::vector<uint32_t> sink(1024);
    pm::schedule_readback(session, dst.index, sink.data(), 4096);
    if (round == 1) pm::flush_commands(session);  // readbacks mapping, timings awaited
    pm::record_dispatch(session, built.value(), 16, 1, entries, 3);
    pm::release_buffer_slot(session, dropped);
    pm_destroy(handle);
  }
}

}  // namespace
