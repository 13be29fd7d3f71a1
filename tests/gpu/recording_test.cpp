// Buffers, host staging, dispatches and readbacks on the real device: data
// uploaded through every write path arrives exactly and in recording order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "gpu/test_engine.h"
#include "gpu/test_kernels.h"

namespace {

using pm::BindEntry;
using pm::BufferSlot;
using pm::ErrorCode;
using pm_test::TestP;

// Drives uploads, dispatches, copies and readbacks through a session and compares what comes back
// with values worked out on the host. Most cases record a simple kernel whose output depends on
// its source and a scale, so a step run out of order gives different numbers. Recorded work may be
// submitted early by a flush, which the counters show, while host vectors given to a readback are
// filled by the time sync_gpu returns. They must therefore stay in place until then. Slots are
// released by hand at the end of a test.
class Recording : public pm_test::GpuTest {
 protected:
  // The label cache makes repeated calls cheap. A helper that returns a value can't use ASSERT, so
  // a failed build is noted as a test failure and -1 is returned.
  int32_t affine_pipeline() {
    auto built = pm::pipeline_for(session(), "test/affine", pm_test::affine_kernel_text(), "affine");
    EXPECT_TRUE(built.ok());
    return built.ok() ? built.value() : -1;
  }

  // dst[i] = src[i] * scale + i over n elements, folded as the stages fold.
  void record_affine(int32_t pipeline, const BufferSlot& src, const BufferSlot& dst, uint32_t n, uint32_t scale) {
    // Rounds up to whole groups of 64, so 1000 elements take (1000 + 63) / 64 = 16. The 64-bit sum
    // keeps a count close to 2^32 from wrapping.
    const pm::DispatchGrid grid = pm::fold_workgroups((uint64_t{n} + 63) / 64);
    const TestP params{n, grid.grid_x, scale, 0};
    // The uniform is pushed before the dispatch is recorded, because a push into a full arena
    // flushes and starts again at offset 0.
    const BindEntry entries[] = {pm::push_uniform(session(), &params, sizeof params),
                                 {1, src.index, 0, 0},
                                 {2, dst.index, 0, 0}};
    pm::record_dispatch(session(), pipeline, grid.x, grid.y, entries, 3);
  }

  static std::vector<uint32_t> iota(size_t n, uint32_t first) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
  }
};

TEST_F(Recording, EnsureBufferSizesAndReuse) {
  struct Case {
    uint64_t request;
    uint64_t size;
  };
  // Sizes grow in 16-byte units from 16, and a slot never shrinks.
  BufferSlot slot;
  // The requests run in order on one slot, so a size depends on those before it: a request for 1
  // byte would give 16 on a new slot but keeps 48 here.
  for (const Case& c : std::vector<Case>{{0, 16}, {17, 32}, {20, 32}, {32, 32}, {33, 48}, {1, 48}}) {
    pm::ensure_buffer(session(), slot, c.request);
    EXPECT_NE(slot.index, 0u);
    EXPECT_EQ(slot.size, c.size) << "request " << c.request;
  }
  pm::release_buffer_slot(session(), slot);
  // Index 0 stands for a slot without a buffer, which is why the loop above expects a nonzero one
  // even for a request of 0 bytes.
  EXPECT_EQ(slot.index, 0u);
  EXPECT_EQ(slot.size, 0u);
}

TEST_F(Recording, ReleasedIndexIsReusedOnlyAfterAFlush) {
  BufferSlot a;
  pm::ensure_buffer(session(), a, 64);
  // Copied out first, since the release sets the slot's index to 0.
  const uint32_t released = a.index;
  pm::release_buffer_slot(session(), a);
  // Commands recorded earlier may still name the buffer, so its handle has to stay until they are
  // submitted.
  ASSERT_NE(pm::buffer_handle(device(), released), nullptr) << "destroyed before the flush";

  BufferSlot b;
  pm::ensure_buffer(session(), b, 64);
  // For the same reason the index can't be handed out yet: a new buffer there would be mistaken
  // for the old one.
  EXPECT_NE(b.index, released);

  // The flush submits the recorded work, after which the buffer is destroyed and its index becomes
  // free.
  pm::flush_commands(session());
  EXPECT_EQ(pm::buffer_handle(device(), released), nullptr);
  BufferSlot c;
  pm::ensure_buffer(session(), c, 64);
  EXPECT_EQ(c.index, released);
  pm::release_buffer_slot(session(), b);
  pm::release_buffer_slot(session(), c);
}

TEST_F(Recording, UploadRecordsSizes) {
  BufferSlot slot;
  // No records and a null pointer still give a real buffer of the smallest size, so it can be
  // bound.
  pm::upload_records(session(), slot, nullptr, 0);
  EXPECT_EQ(slot.size, 16u);
  std::vector<uint8_t> records(3 * 32);
  std::iota(records.begin(), records.end(), uint8_t{1});
  // The count is in records of 32 bytes, so 3 of them need 96 bytes and the 16-byte slot has to
  // grow.
  pm::upload_records(session(), slot, records.data(), 3);
  EXPECT_EQ(slot.size, 96u);
  std::vector<uint8_t> back(96);
  pm::schedule_readback(session(), slot.index, back.data(), back.size());
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  EXPECT_EQ(back, records);
  pm::release_buffer_slot(session(), slot);
}

// A write made while work is recorded must not overtake that work: each
// dispatch sees the source contents written just before it, whether the write
// went through the ring (small), forced a submission (large or unaligned) or
// went straight to the queue (nothing recorded).
TEST_F(Recording, WritesKeepRecordingOrder) {
  const int32_t pipeline = affine_pipeline();
  struct Case {
    const char* name;
    uint32_t n;
    uint32_t expected_flushes;  // flushes before the sync point
  };
  const std::vector<Case> cases = {
      {"staged through the ring", 1000, 0},
      {"larger than a quarter of the ring", 75000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferSlot src, dst1, dst2;
    // The two cases need 4000 and 300000 bytes; a quarter of the 1 MiB ring is 262144, so only the
    // second is too large to stage.
    pm::ensure_buffer(session(), src, 4ull * c.n);
    pm::ensure_buffer(session(), dst1, 4ull * c.n);
    pm::ensure_buffer(session(), dst2, 4ull * c.n);
    const std::vector<uint32_t> first = iota(c.n, 0);
    const std::vector<uint32_t> second = iota(c.n, 5000);
    // Reset after the buffers are made, so that only the writes and dispatches below are counted.
    session().counts = pm::GpuCounts{};

    pm::write_buffer(session(), src.index, first.data(), 4ull * c.n);  // nothing pending: queue write
    record_affine(pipeline, src, dst1, c.n, 3);
    // Overwrites the source that the first dispatch has yet to read. The small write is staged and
    // copied in its place among the commands; the large one submits the first dispatch before it
    // goes to the queue.
    pm::write_buffer(session(), src.index, second.data(), 4ull * c.n);  // work pending
    record_affine(pipeline, src, dst2, c.n, 2);
    EXPECT_EQ(session().counts.flushes, c.expected_flushes);

    std::vector<uint32_t> out1(c.n), out2(c.n);
    pm::schedule_readback(session(), dst1.index, out1.data(), 4ull * c.n);
    pm::schedule_readback(session(), dst2.index, out2.data(), 4ull * c.n);
    ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
    for (uint32_t i = 0; i < c.n; ++i) {
      // For i = 7 this expects 7 * 3 + 7 = 28. Had the second write overtaken the dispatch, it
      // would be 5007 * 3 + 7 = 15028.
      ASSERT_EQ(out1[i], first[i] * 3 + i) << i;
      ASSERT_EQ(out2[i], second[i] * 2 + i) << i;
    }
    for (BufferSlot* s : {&src, &dst1, &dst2}) pm::release_buffer_slot(session(), *s);
  }
}

TEST_F(Recording, StagedWritesThatOverrunTheRingFlushFirst) {
  const int32_t pipeline = affine_pipeline();
  const uint32_t n = 60000;  // 240000 bytes: staged, four of them overrun 1 MiB
  constexpr int kWrites = 5;
  BufferSlot src[kWrites], dst[kWrites];
  std::vector<std::vector<uint32_t>> data;
  for (int k = 0; k < kWrites; ++k) {
    pm::ensure_buffer(session(), src[k], 4ull * n);
    pm::ensure_buffer(session(), dst[k], 4ull * n);
    // The starts lie 100000 apart and a run has 60000 values, so no two sources share a value and
    // a mixed-up ring offset shows.
    data.push_back(iota(n, 100000u * static_cast<uint32_t>(k)));
  }
  session().counts = pm::GpuCounts{};
  // Without recorded work the first write would go straight to the queue and not use the ring. The
  // one element this writes to dst[0] is overwritten by the full dispatch in the loop.
  record_affine(pipeline, src[0], dst[0], 1, 1);  // something pending, so writes stage
  for (int k = 0; k < kWrites; ++k) {
    pm::write_buffer(session(), src[k].index, data[k].data(), 4ull * n);
    record_affine(pipeline, src[k], dst[k], n, 1);
    // Four writes fill 960000 of 1048576 bytes. The fifth would reach 1200000, so the work is
    // flushed first and its data is staged at the start of the ring.
    EXPECT_EQ(session().counts.flushes, k < 4 ? 0u : 1u) << "only the fifth write overruns the ring";
  }
  EXPECT_EQ(session().counts.flushes, 1u);
  EXPECT_EQ(session().ring.used, 240000u) << "the ring starts again at offset 0";
  std::vector<std::vector<uint32_t>> out(kWrites, std::vector<uint32_t>(n));
  for (int k = 0; k < kWrites; ++k) pm::schedule_readback(session(), dst[k].index, out[k].data(), 4ull * n);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  for (int k = 0; k < kWrites; ++k) {
    // Looks at every 997th element, which is 61 samples per buffer, spread over its whole length.
    for (uint32_t i = 0; i < n; i += 997) ASSERT_EQ(out[k][i], data[k][i] + i) << k << " " << i;
    pm::release_buffer_slot(session(), src[k]);
    pm::release_buffer_slot(session(), dst[k]);
  }
}

// WebGPU moves whole 4-byte words only; odd lengths are padded rather than
// dropped, and a readback hands out exactly the bytes asked for.
TEST_F(Recording, OddLengthWritesAndReadbacks) {
  const int32_t pipeline = affine_pipeline();
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "while work is recorded" : "nothing recorded");
    BufferSlot buffer, other, third;
    pm::ensure_buffer(session(), buffer, 16);
    pm::ensure_buffer(session(), other, 16);
    pm::ensure_buffer(session(), third, 16);
    const uint8_t zeros[16] = {};
    pm::write_buffer(session(), buffer.index, zeros, 16);
    // Leaves nothing recorded, so the two passes differ only in the dispatch added below.
    ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
    session().counts = pm::GpuCounts{};
    // Uses two other buffers, so the pending work can't change the bytes under test.
    if (pending) record_affine(pipeline, other, third, 1, 1);

    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    pm::write_buffer(session(), buffer.index, six, 6);
    // Six bytes are no whole number of words, so the write bypasses the ring. Recorded work must
    // then be submitted first, which is the one flush; with nothing recorded none is needed.
    EXPECT_EQ(session().counts.flushes, pending ? 1u : 0u);
    // WebGPU rejects a write size that isn't a multiple of 4, and the device would note that as a
    // pending error.
    EXPECT_TRUE(device().pending_error.empty()) << device().pending_error.view();

    uint8_t back[8];
    // The copy on the GPU has to move 8 bytes to cover 6. The marker shows whether the two extra
    // ones reach the caller's memory.
    std::memset(back, 0xEE, sizeof back);
    pm::schedule_readback(session(), buffer.index, back, 6);
    ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 6), std::vector<uint8_t>(six, six + 6));
    EXPECT_EQ(back[6], 0xEE) << "readback wrote past its byte count";
    EXPECT_EQ(back[7], 0xEE);
    for (BufferSlot* s : {&buffer, &other, &third}) pm::release_buffer_slot(session(), *s);
  }
}

// A readback recorded between two dispatches that write the same buffer
// sees the first result only.
TEST_F(Recording, ReadbackBetweenDispatchesSeesTheFirst) {
  const int32_t pipeline = affine_pipeline();
  const uint32_t n = 256;
  BufferSlot src, dst;
  pm::ensure_buffer(session(), src, 4 * n);
  pm::ensure_buffer(session(), dst, 4 * n);
  const std::vector<uint32_t> data = iota(n, 7);
  pm::write_buffer(session(), src.index, data.data(), 4 * n);
  std::vector<uint32_t> mid(n), last(n);
  record_affine(pipeline, src, dst, n, 10);
  // The contents are captured at this point of the recording, although the host sees them only
  // after the sync. Element 0 is 7 * 10 = 70 here and 7 * 20 = 140 after the second dispatch.
  pm::schedule_readback(session(), dst.index, mid.data(), 4 * n);
  record_affine(pipeline, src, dst, n, 20);
  pm::schedule_readback(session(), dst.index, last.data(), 4 * n);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(mid[i], data[i] * 10 + i);
    ASSERT_EQ(last[i], data[i] * 20 + i);
  }
  pm::release_buffer_slot(session(), src);
  pm::release_buffer_slot(session(), dst);
}

TEST_F(Recording, ClearIsOrderedWithDispatches) {
  const int32_t pipeline = affine_pipeline();
  const uint32_t n = 64;
  BufferSlot src, dst;
  pm::ensure_buffer(session(), src, 4 * n);
  pm::ensure_buffer(session(), dst, 4 * n);
  const std::vector<uint32_t> data = iota(n, 1);
  pm::write_buffer(session(), src.index, data.data(), 4 * n);
  std::vector<uint32_t> before(n), after(n);
  record_affine(pipeline, src, dst, n, 1);
  // Taken before the clear, so a clear that ran too early would show as zeros in this copy.
  pm::schedule_readback(session(), dst.index, before.data(), 4 * n);
  pm::clear_buffer(session(), dst.index, 16, 32);  // words 4 to 11
  pm::schedule_readback(session(), dst.index, after.data(), 4 * n);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(before[i], data[i] + i);
    // The neighbours of the range must survive: word 3 is still 4 + 3 = 7, word 4 is 0.
    EXPECT_EQ(after[i], i >= 4 && i < 12 ? 0u : data[i] + i) << i;
  }
  pm::release_buffer_slot(session(), src);
  pm::release_buffer_slot(session(), dst);
}

// A copy runs in recording order and is cut to what both buffers hold.
TEST_F(Recording, CopyIsOrderedWithDispatchesAndBoundedByBothBuffers) {
  const int32_t pipeline = affine_pipeline();
  const uint32_t n = 64;
  BufferSlot src, dst, small;
  pm::ensure_buffer(session(), src, 4 * n);
  pm::ensure_buffer(session(), dst, 4 * n);
  pm::ensure_buffer(session(), small, 32);
  const std::vector<uint32_t> data = iota(n, 3);
  pm::write_buffer(session(), src.index, data.data(), 4 * n);
  // A value the kernel results for these eight words can't equal, so a word that was not copied
  // stands out.
  const std::vector<uint32_t> marks(8, 0xEEEE);
  pm::write_buffer(session(), small.index, marks.data(), 32);
  std::vector<uint32_t> copied(n), into_small(8), unchanged(8);
  record_affine(pipeline, src, dst, n, 2);
  // Words 60..63 of dst to words 2..5 of src: asked for 64 bytes, the source
  // holds 16 from its offset.
  pm::copy_buffer(session(), dst, 240, src, 8, 64);
  // Reads the source after it has become a copy target, so both the replaced and the untouched
  // words can be checked.
  pm::schedule_readback(session(), src.index, copied.data(), 4 * n);
  // The whole of dst into 32 bytes: cut to the target.
  pm::copy_buffer(session(), dst, 0, small, 0, 4 * n);
  pm::schedule_readback(session(), small.index, into_small.data(), 32);
  // Not recorded: an odd offset, one buffer twice, a target offset at its end.
  pm::copy_buffer(session(), src, 2, small, 0, 8);
  pm::copy_buffer(session(), small, 0, small, 16, 8);
  pm::copy_buffer(session(), src, 0, small, 32, 8);
  pm::schedule_readback(session(), small.index, unchanged.data(), 32);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  // The refused copies must be dropped before they reach WebGPU, which would report the odd offset
  // and the copy within one buffer as errors.
  EXPECT_EQ(device().error_count, 0u);
  for (uint32_t i = 0; i < n; ++i) {
    // Words 2 to 5 come from words 60 to 63 of dst. For i = 2 that is data[60] * 2 + 60 = 63 * 2 +
    // 60 = 186.
    const uint32_t want = i >= 2 && i < 6 ? data[i + 58] * 2 + i + 58 : data[i];
    EXPECT_EQ(copied[i], want) << i;
  }
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(into_small[i], data[i] * 2 + i) << i;
  // Equal to the earlier readback, so none of the three calls changed the target.
  EXPECT_EQ(unchanged, into_small);
  pm::release_buffer_slot(session(), src);
  pm::release_buffer_slot(session(), dst);
  pm::release_buffer_slot(session(), small);
}

// Readback buffers are kept for the next readback that fits and destroyed
// once a whole sync point went by without one.
TEST_F(Recording, ReadbackBuffersAreReusedThenRetired) {
  // Sync points without a readback retire what earlier work left idle, so the counts below start
  // from an empty list.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  ASSERT_TRUE(session().idle_readbacks.empty());
  BufferSlot slot;
  pm::ensure_buffer(session(), slot, 64);
  std::vector<uint32_t> words(16, 0xABCD);
  pm::write_buffer(session(), slot.index, words.data(), 64);
  std::vector<uint32_t> back(16);
  pm::schedule_readback(session(), slot.index, back.data(), 64);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  ASSERT_EQ(session().idle_readbacks.size(), 1u);
  // The raw handle is kept to tell the same buffer from a new one of equal size.
  const WGPUBuffer kept = session().idle_readbacks[0].buffer;

  std::vector<uint32_t> smaller(8);
  pm::schedule_readback(session(), slot.index, smaller.data(), 32);
  // The buffer leaves the idle list when the readback is scheduled, not at the sync, so a second
  // readback before the sync can't take it as well.
  EXPECT_TRUE(session().idle_readbacks.empty()) << "the idle buffer serves the smaller readback";
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  EXPECT_EQ(smaller, std::vector<uint32_t>(8, 0xABCD));
  ASSERT_EQ(session().idle_readbacks.size(), 1u);
  EXPECT_EQ(session().idle_readbacks[0].buffer, kept);

  // No readback since the last sync: this first pass leaves the buffer idle, and the next one
  // destroys it.
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  EXPECT_EQ(session().idle_readbacks.size(), 1u) << "idle through one sync point";
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  EXPECT_TRUE(session().idle_readbacks.empty()) << "retired after a second";
  pm::release_buffer_slot(session(), slot);
}

TEST_F(Recording, UniformArenaFlushesWhenFull) {
  // A 48-byte record takes 48 bytes rounded up to the arena's alignment.
  const uint64_t alignment = session().arena.alignment;
  // With an alignment of 256, for example, (48 + 255) / 256 * 256 gives a step of 256 bytes.
  const uint64_t step = (48 + alignment - 1) / alignment * alignment;
  const uint8_t record[48] = {};
  const uint64_t fit = session().arena.capacity / step;
  session().counts = pm::GpuCounts{};
  BindEntry last{};
  for (uint64_t i = 0; i < fit; ++i) {
    last = pm::push_uniform(session(), record, sizeof record);
    // Offsets are counted from 0, so this relies on the arena being empty when the test starts.
    ASSERT_EQ(last.offset, i * step);
  }
  EXPECT_EQ(last.binding, 0u);
  EXPECT_EQ(last.buffer, session().uniform_buffer);
  // The binding covers the 48 bytes asked for, not the rounded step.
  EXPECT_EQ(last.size, 48u);
  EXPECT_EQ(session().counts.flushes, 0u);
  // One record more than fits: the recorded work is flushed, which frees the arena, and the record
  // then lands at its start.
  const BindEntry next = pm::push_uniform(session(), record, sizeof record);
  EXPECT_EQ(session().counts.flushes, 1u);
  EXPECT_EQ(next.offset, 0u);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
}

// The prefix functions on the device against the same formulas on the host.
TEST_F(Recording, SharedPrefixMatchesHostFormulas) {
  auto built = pm::pipeline_for(session(), "test/prefix_probe", pm_test::prefix_kernel_text(), "prefix_probe");
  ASSERT_TRUE(built.ok());
  struct Q {
    float w, x, y, z;
  };
  // Each pair is a quaternion a and a second value b that serves as a quaternion in the product
  // and, by its x, y and z, as a vector elsewhere. The rows include an identity, a tiny vector and
  // quaternions that aren't of unit length. No vector is zero, as the square check below divides
  // by its length.
  const std::vector<std::pair<Q, Q>> inputs = {
      {{1, 0, 0, 0}, {0, 0, 0, 1}},
      {{0.5f, 0.5f, 0.5f, 0.5f}, {0, 0.3f, -0.2f, 0.9f}},
      {{0.9f, -0.1f, 0.3f, 0.2f}, {0, 1e-4f, 2e-4f, -3e-4f}},
      {{0.2f, 0.4f, -0.8f, 0.4f}, {0, -0.7f, 0.1f, -0.4f}},
      {{2.0f, 0, 0, 0}, {0, 0.05f, 0.8f, 0.2f}},
  };
  const uint32_t n = static_cast<uint32_t>(inputs.size());
  std::vector<float> in;
  for (const auto& [a, b] : inputs) {
    // Eight floats per input with w first; the kernel reads them in this order.
    for (float v : {a.w, a.x, a.y, a.z, b.w, b.x, b.y, b.z}) in.push_back(v);
  }
  BufferSlot src, dst;
  pm::ensure_buffer(session(), src, in.size() * 4);
  // The kernel writes 16 floats for each input, hence 64 bytes.
  pm::ensure_buffer(session(), dst, n * 64);
  pm::write_buffer(session(), src.index, in.data(), in.size() * 4);
  const TestP params{n, 1, 0, 0};
  const BindEntry entries[] = {pm::push_uniform(session(), &params, sizeof params), {1, src.index, 0, 0}, {2, dst.index, 0, 0}};
  pm::record_dispatch(session(), built.value(), 1, 1, entries, 3);
  std::vector<float> out(n * 16);
  pm::schedule_readback(session(), dst.index, out.data(), out.size() * 4);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);

  const double pi = 3.14159265358979323846;
  for (uint32_t i = 0; i < n; ++i) {
    const Q a = inputs[i].first, b = inputs[i].second;
    // Layout of a result: 0 to 3 the product, 4 to 6 the rotated vector, 7 a conjugate component,
    // 8 to 11 the exponential, 12 and 13 the point on the square, 14 and 15 the constants.
    const float* o = &out[16 * i];
    // Hamilton product.
    const double m[4] = {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                         a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(o[k], m[k], 1e-5) << "qmul " << i;
    // Rotation by the normalised a, as the matrix of the unit quaternion.
    const double len = std::sqrt(double(a.w) * a.w + a.x * a.x + a.y * a.y + a.z * a.z);
    // Needed for inputs such as the third, whose squared length is 0.81 + 0.01 + 0.09 + 0.04 =
    // 0.95; the matrix below is a rotation only for a unit quaternion.
    const double w = a.w / len, x = a.x / len, y = a.y / len, z = a.z / len;
    const double v[3] = {b.x, b.y, b.z};
    const double r[3] = {(1 - 2 * (y * y + z * z)) * v[0] + 2 * (x * y - w * z) * v[1] + 2 * (x * z + w * y) * v[2],
                         2 * (x * y + w * z) * v[0] + (1 - 2 * (x * x + z * z)) * v[1] + 2 * (y * z - w * x) * v[2],
                         2 * (x * z - w * y) * v[0] + 2 * (y * z + w * x) * v[1] + (1 - 2 * (x * x + y * y)) * v[2]};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(o[4 + k], r[k], 1e-5) << "qrot " << i;
    // Compared exactly, since a sign change doesn't round. The value is that of a as given, before
    // it is normalised.
    EXPECT_EQ(o[7], -a.x) << "qconj";
    // Exponential of the rotation vector.
    const double theta = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Sin(theta / 2) / theta tends to 1/2 as theta goes to 0, so that limit stands in where the
    // division would be 0 / 0.
    const double k = theta > 0 ? std::sin(theta / 2) / theta : 0.5;
    // The scalar part uses half the angle: the first vector has length 1, which gives cos(0.5),
    // about 0.878.
    EXPECT_NEAR(o[8], std::cos(theta / 2), 1e-6) << "qexp " << i;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(o[9 + c], k * v[c], 1e-6) << "qexp " << i;
    // Equal-area square: the larger coordinate c is the one on the square's
    // ring of equal area, c^2 = 1 - |z|, and the signs follow x and y.
    const double nx = v[0] / theta, ny = v[1] / theta, nz = v[2] / theta;
    const double big = std::max(std::fabs(o[12]), std::fabs(o[13]));
    EXPECT_NEAR(big * big, 1 - std::fabs(nz), 1e-5) << "square radius " << i;
    // A zero component has no side to keep, so its sign is left unchecked.
    if (nx != 0) EXPECT_EQ(o[12] < 0, nx < 0);
    if (ny != 0) EXPECT_EQ(o[13] < 0, ny < 0);
    EXPECT_FLOAT_EQ(o[14], static_cast<float>(pi));
    // Doubled in double precision and then narrowed, so the expected value is rounded once.
    EXPECT_FLOAT_EQ(o[15], static_cast<float>(2 * pi));
  }
  pm::release_buffer_slot(session(), src);
  pm::release_buffer_slot(session(), dst);
}

}  // namespace
