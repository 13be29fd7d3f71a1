// GPU timing: timestamps per pipeline on the real device, and the report
// text built from the timing table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpu/test_engine.h"
#include "gpu/test_kernels.h"
#include "gpu/timing.h"

namespace {

using pm::BindEntry;
using pm::BufferSlot;
using pm::ErrorCode;
using pm_test::TestP;

// Reading the report empties the timing table, so the tests also call report() just to start from,
// or leave behind, an empty table.
class Timing : public pm_test::GpuTest {
 protected:
  std::string report(uint64_t capacity = 1 << 20) {
    std::string text(capacity, '\0');
    const uint64_t n = pm_profile_report(handle(), text.data(), capacity);
    // The returned count is the number of bytes written, so a report cut at the capacity keeps
    // only its first part.
    text.resize(n);
    return text;
  }

  // Every label gets the same kernel text, yet each has its own pipeline and so its own line in
  // the report. A failed build gives -1.
  int32_t affine(const char* label) {
    auto built = pm::pipeline_for(session(), label, pm_test::affine_kernel_text(), "affine");
    EXPECT_TRUE(built.ok());
    return built.ok() ? built.value() : -1;
  }

  // Rounds n up to whole workgroups of 64 before folding: 64 elements make 1 workgroup, and 1 <<
  // 20 make 16384.
  void record(int32_t pipeline, const BufferSlot& src, const BufferSlot& dst, uint32_t n) {
    const pm::DispatchGrid grid = pm::fold_workgroups((uint64_t{n} + 63) / 64);
    const TestP params{n, grid.grid_x, 3, 0};
    const BindEntry entries[] = {pm::push_uniform(session(), &params, sizeof params), {1, src.index, 0, 0}, {2, dst.index, 0, 0}};
    pm::record_dispatch(session(), pipeline, grid.x, grid.y, entries, 3);
  }
};

TEST_F(Timing, EmptyReportAndCutCopies) {
  report();  // empty whatever an earlier test left
  const std::string empty = report();
  EXPECT_EQ(empty, "    0.000 ms      0 dispatches  total\n");
  EXPECT_EQ(empty.size(), 38u);

  // Entries hold the time in nanoseconds, the pipeline index and the dispatch count. 1.5e6 ns
  // prints as 1.500 ms, and ten bytes end just before the "ms".
  device().timing_table.push_back(pm::ProfileEntry{1.5e6, 1, 12});
  EXPECT_EQ(report(10), "    1.500 ");
  EXPECT_EQ(report(), empty) << "the cut report emptied the table";
  EXPECT_EQ(pm_profile_report(handle(), nullptr, 0), 0u);
}

TEST_F(Timing, ReportSortsStablyAndKeepsTheFirst512) {
  report();
  const uint32_t labelled = static_cast<uint32_t>(affine("test/labelled"));
  // 600 entries: the first has the label, two equal times keep table order,
  // entries past the 512th are neither listed nor summed.
  device().timing_table.push_back(pm::ProfileEntry{1.5e6, labelled, 12});
  device().timing_table.push_back(pm::ProfileEntry{2.0e6, 900001, 1});
  device().timing_table.push_back(pm::ProfileEntry{2.0e6, 900002, 2});
  for (uint32_t i = 3; i < 512; ++i) device().timing_table.push_back(pm::ProfileEntry{0.0, 900000 + i, 1});
  // At 9e9 ns these 88 entries would lead the list if they were sorted with the rest, so the cut
  // to 512 has to come before the sort.
  for (uint32_t i = 512; i < 600; ++i) device().timing_table.push_back(pm::ProfileEntry{9e9, 900000 + i, 100});
  const std::string text = report();
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t eol = text.find('\n', at);
    lines.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  // One total line and 512 entries.
  ASSERT_EQ(lines.size(), 513u);
  // The times add up to 1.5 + 2.0 + 2.0 = 5.5 ms. The counts are 12 + 1 + 2 and one for each of
  // the 509 zero-time entries, 524 in all.
  EXPECT_EQ(lines[0], "    5.500 ms    524 dispatches  total");
  // No pipeline has an index like 900001, so the label reads "?".
  EXPECT_EQ(lines[1], "    2.000 ms      1  ?");
  EXPECT_EQ(lines[2], "    2.000 ms      2  ?");
  EXPECT_EQ(lines[3], "    1.500 ms     12  test/labelled");
  EXPECT_EQ(lines[4], "    0.000 ms      1  ?");
  EXPECT_TRUE(device().timing_table.empty());
}

TEST_F(Timing, TimestampsPerPipeline) {
  ASSERT_TRUE(device().timestamps_available) << "the device offers no timestamp queries";
  ASSERT_EQ(pm_profile(handle(), 1), 1);
  report();
  const uint32_t n = 1 << 20;
  BufferSlot src, dst;
  pm::ensure_buffer(session(), src, 4ull * n);
  pm::ensure_buffer(session(), dst, 4ull * n);
  const int32_t first = affine("test/first");
  const int32_t second = affine("test/second");
  for (int i = 0; i < 3; ++i) record(first, src, dst, n);
  // The three dispatches so far go out in a submission of their own, and the sync below must
  // collect its timings along with those of the second one.
  pm::flush_commands(session());  // timings of an earlier submission arrive too
  for (int i = 0; i < 2; ++i) record(second, src, dst, n);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);

  // There is one entry per pipeline, not per dispatch, in the order they were first timed. The
  // three runs of the first are summed into its count.
  ASSERT_EQ(device().timing_table.size(), 2u);
  EXPECT_EQ(device().timing_table[0].pipeline, static_cast<uint32_t>(first));
  EXPECT_EQ(device().timing_table[0].count, 3u);
  EXPECT_EQ(device().timing_table[1].count, 2u);
  for (const pm::ProfileEntry& entry : device().timing_table) {
    EXPECT_GT(entry.time, 0.0) << "no real timestamps for pipeline " << entry.pipeline;
    // The upper bound is 60 seconds in nanoseconds, which catches differences taken from unwritten
    // or swapped timestamps.
    EXPECT_LT(entry.time, 60e9);
  }
  const std::string text = report();
  EXPECT_NE(text.find("      5 dispatches  total\n"), std::string::npos) << text;
  EXPECT_NE(text.find("      3  test/first\n"), std::string::npos) << text;
  EXPECT_NE(text.find("      2  test/second\n"), std::string::npos) << text;

  // Switched off, dispatches are no longer timed.
  ASSERT_EQ(pm_profile(handle(), 0), 1);
  record(first, src, dst, 64);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  // The report above emptied the table, so an entry here could come only from the untimed
  // dispatch.
  EXPECT_TRUE(device().timing_table.empty());
  pm::release_buffer_slot(session(), src);
  pm::release_buffer_slot(session(), dst);
}

// Switching timing off keeps the dispatches already timed in the open batch:
// they are resolved and counted at the next sync point. A device without
// timestamp queries refuses to switch timing on and changes nothing.
TEST_F(Timing, SwitchingOnAndOff) {
  ASSERT_EQ(pm_profile(handle(), 1), 1);
  report();
  BufferSlot src, dst;
  pm::ensure_buffer(session(), src, 256);
  pm::ensure_buffer(session(), dst, 256);
  const int32_t pipeline = affine("test/switched");
  record(pipeline, src, dst, 64);
  record(pipeline, src, dst, 64);
  // The switch falls inside an open batch. The two dispatches before it and the one after it share
  // a submission, but only two are counted.
  ASSERT_EQ(pm_profile(handle(), 0), 1);
  record(pipeline, src, dst, 64);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  ASSERT_EQ(device().timing_table.size(), 1u);
  EXPECT_EQ(device().timing_table[0].count, 2u) << "timed before the switch, untimed after it";
  report();

  device().timestamps_available = false;  // as on an adapter without the feature
  EXPECT_EQ(pm_profile(handle(), 1), 0);
  EXPECT_FALSE(device().timing_on);
  // Switching off succeeds even where switching on is refused.
  EXPECT_EQ(pm_profile(handle(), 0), 1);
  record(pipeline, src, dst, 64);
  EXPECT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  EXPECT_TRUE(device().timing_table.empty());
  // Put back because the later tests of the suite use the same device and need timing.
  device().timestamps_available = true;
  pm::release_buffer_slot(session(), src);
  pm::release_buffer_slot(session(), dst);
}

TEST_F(Timing, OnlyTheFirst2048DispatchesOfASubmissionAreTimed) {
  ASSERT_EQ(pm_profile(handle(), 1), 1);
  report();
  BufferSlot src, dst;
  pm::ensure_buffer(session(), src, 256);
  pm::ensure_buffer(session(), dst, 256);
  const int32_t pipeline = affine("test/many");
  // Small uniform records: 2050 of them fit the arena, so one submission.
  for (int i = 0; i < 2050; ++i) record(pipeline, src, dst, 64);
  // The counters were zeroed in set-up, so this proves that all 2050 dispatches are still in one
  // open batch. A flush in between would give the later ones a fresh allowance and spoil the count
  // below.
  EXPECT_EQ(session().counts.flushes, 0u);
  ASSERT_EQ(pm::sync_gpu(session()), ErrorCode::None);
  ASSERT_EQ(device().timing_table.size(), 1u);
  // The last two dispatches still run, but without a timestamp, and they are missing from the
  // count.
  EXPECT_EQ(device().timing_table[0].count, 2048u);
  // Timing is a state of the shared engine and would otherwise stay on for the next test.
  ASSERT_EQ(pm_profile(handle(), 0), 1);
  report();
  pm::release_buffer_slot(session(), src);
  pm::release_buffer_slot(session(), dst);
}

}  // namespace
