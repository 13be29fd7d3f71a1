// The run's host side: beginning a run over a cell list, the cells a step
// takes, moving on through sweeps, the status record, and the resets by
// closing the source and clearing the phases.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/events.h"
#include "index/index_cells_args.h"
#include "index/index_run.h"
#include "index/result_bookkeeping.h"
#include "index/sweep_options.h"
#include "scan/scan_source.h"

#include "support/failing_allocator.h"

using pm_test::AllowAllocations;
using pm_test::FailAllocationsAfter;

namespace pm {
namespace {

// The matching of a step, faked: every record of a cell gets NMI 0.5 and the
// z of g_z_of; what each call saw is kept.
std::function<float(uint64_t)> g_z_of;
// When set, fake_match returns this after recording the call, so failed attempts count in g_calls
// as well.
ErrorCode g_match_error = ErrorCode::None;
// Runs in the middle of a step, after the call is recorded and before results are written, to
// imitate something that happens while matching is under way.
std::function<void(Engine&)> g_during_match;
// Holds copies, since the cell and lookahead pointers a step passes lead into the run's list,
// which is replaced when a sweep ends.
struct MatchCall {
  std::vector<uint64_t> cells;
  std::vector<uint64_t> lookahead;
  MatchOptions options;
};
std::vector<MatchCall> g_calls;

ErrorCode fake_match(Engine& engine, const uint64_t* cells, uint64_t n, const MatchOptions& options,
                     CellMatch* out, uint64_t items) {
  AllowAllocations allow;
  MatchCall call{{cells, cells + n}, {}, options};
  const IndexRun& run = engine.run;
  if (run.lookahead_count > 0) call.lookahead.assign(run.lookahead_cells, run.lookahead_cells + run.lookahead_count);
  g_calls.push_back(call);
  if (g_during_match) g_during_match(engine);
  if (g_match_error != ErrorCode::None) return g_match_error;
  EXPECT_EQ(items, engine.phases.size() * n);
  for (uint64_t p = 0; p < engine.phases.size(); ++p) {
    for (uint64_t i = 0; i < n; ++i) {
      // Records are laid out phase by phase: with n = 8 cells, cell i of phase 1 is at 8 + i. This
      // is why `items` has to be phases times n.
      CellMatch& m = out[p * n + i];
      m = CellMatch{};
      m.nmi = 0.5f;
      // z follows the cell's number and not its place in the batch, so a result stored under the
      // wrong cell is noticed.
      m.z_score = g_z_of(cells[i]);
    }
  }
  return ErrorCode::None;
}

// Drives index_step with fake_match in place of the GPU matching, so these tests need no device.
// Installing the patterns also sizes the cell results for the map's 20 cells.
class IndexRunTest : public ::testing::Test {
 protected:
  // A 4 × 5 map of 4 × 4 byte patterns and one triclinic phase.
  void SetUp() override {
    const uint64_t bytes = 20 * 16;
    ASSERT_EQ(install_pattern_set(engine_, std::make_unique<uint8_t[]>(bytes), bytes, PixelType::U8, 4, 5, 4, 4),
              ErrorCode::None);
    engine_.phases.resize(1);
    // The fake's state is global and outlives a test, so it is reset here. g_z_of is not; a test
    // sets it through step() or directly before a match can use it.
    g_calls.clear();
    g_match_error = ErrorCode::None;
    g_during_match = nullptr;
  }

  static std::vector<uint64_t> all_cells(uint64_t n) {
    std::vector<uint64_t> cells(n);
    for (uint64_t i = 0; i < n; ++i) cells[i] = i;
    return cells;
  }

  // One step through the run, matched by fake_match.
  template <class ZOf>
  Result<uint64_t> step(ZOf z_of) {
    g_z_of = z_of;
    return index_step(engine_, fake_match);
  }

  // Splits the event bytes into lines and empties the buffer, so a call returns what was reported
  // since the previous one.
  std::vector<std::string> events() {
    std::vector<std::string> lines;
    const std::string& bytes = engine_.events.bytes;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(bytes.substr(start, end - start));
    }
    engine_.events.bytes.clear();
    return lines;
  }

  Engine engine_;
};

TEST_F(IndexRunTest, BeginResetsTheListedCellsOnly) {
  CellResults& r = engine_.cell_results;
  for (uint64_t c = 0; c < 20; ++c) {
    r.phase[c] = 0;
    r.accepted_sweep[c] = 1;
    r.z_score[c] = 7;
    r.ncc[c] = 0.25f;
  }
  // Leftovers of an earlier run, including a raised cancel flag. Begin has to clear them all, or
  // the new run would start in the middle or stop at its first step.
  engine_.run.position = 3;
  engine_.run.sweep = 2;
  engine_.run.accepted = 9;
  engine_.cancel.store(true);
  // Columns 1 to 3 of rows 1 and 2 in a map 5 wide: a list with a gap, so that resetting the whole
  // range from 6 to 13 would be caught at cells 9 and 10.
  ASSERT_EQ(begin_index_run(engine_, {6, 7, 8, 11, 12, 13}), ErrorCode::None);

  const PmIndexStatus s = index_status(engine_);
  EXPECT_EQ(s.sweep, 0u);
  EXPECT_EQ(s.position, 0u);
  EXPECT_EQ(s.length, 6u);
  EXPECT_EQ(s.cells_at_begin, 6u);
  EXPECT_EQ(s.accepted, 0u);
  EXPECT_FALSE(engine_.cancel.load());
  for (uint64_t c = 0; c < 20; ++c) {
    const bool listed = (c >= 6 && c <= 8) || (c >= 11 && c <= 13);
    EXPECT_EQ(r.phase[c], listed ? -1 : 0) << c;
    EXPECT_EQ(r.accepted_sweep[c], listed ? -1 : 1) << c;
    EXPECT_EQ(r.z_score[c], listed ? 0.0f : 7.0f) << c;
    EXPECT_EQ(r.ncc[c], 0.25f) << c;  // kept until first written
  }
}

TEST_F(IndexRunTest, StepsTakeBatchesAndReportProgress) {
  engine_.settings.batch = 8;
  ASSERT_EQ(begin_index_run(engine_, all_cells(20)), ErrorCode::None);
  // Planning a step leaves the run where it is; the loop below still starts from cell 0.
  const StepSpan first = plan_index_step(engine_.run, 8);
  EXPECT_EQ(first.count, 8u);
  EXPECT_EQ(first.lookahead, 8u);

  // Batches of 8 over 20 cells leave 12, 4 and 0. A z of 20 passes the threshold of 15, so the
  // accepted count keeps pace with the position.
  const uint64_t want_left[] = {12, 4, 0};
  for (const uint64_t left : want_left) {
    Result<uint64_t> got = step([](uint64_t) { return 20.0f; });
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), left);
    const PmIndexStatus s = index_status(engine_);
    EXPECT_EQ(s.position, 20 - left);
    EXPECT_EQ(s.accepted, 20 - left);
    const std::vector<std::string> lines = events();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"kind\":\"progress\",\"stage\":\"index\",\"done\":" + std::to_string(20 - left) +
                            ",\"total\":20,\"sweep\":0,\"sweeps\":1}");
  }
  // Each batch was matched with the one after it requested for reading ahead,
  // and the request is empty again after the step.
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[0].cells, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(g_calls[0].lookahead, (std::vector<uint64_t>{8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(g_calls[1].lookahead, (std::vector<uint64_t>{16, 17, 18, 19}));
  EXPECT_EQ(g_calls[2].cells, (std::vector<uint64_t>{16, 17, 18, 19}));
  EXPECT_TRUE(g_calls[2].lookahead.empty());
  EXPECT_EQ(engine_.run.lookahead_count, 0u);
  EXPECT_EQ(engine_.run.lookahead_cells, nullptr);

  // Finished: a further step does nothing and reports nothing.
  Result<uint64_t> after = step([](uint64_t) { return 20.0f; });
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.value(), 0u);
  EXPECT_EQ(g_calls.size(), 3u);
  EXPECT_TRUE(events().empty());
}

TEST_F(IndexRunTest, AStepWithoutARunDoesNothing) {
  Result<uint64_t> left = step([](uint64_t) { return 20.0f; });
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left.value(), 0u);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(IndexRunTest, AFailedMatchIsRetriedByTheNextStep) {
  engine_.settings.batch = 8;
  ASSERT_EQ(begin_index_run(engine_, all_cells(20)), ErrorCode::None);
  ASSERT_TRUE(step([](uint64_t) { return 20.0f; }).ok());
  events();
  // A full copy to compare against, as the failing step must leave the stored results as they
  // were.
  const CellResults before = engine_.cell_results;
  g_match_error = ErrorCode::DeviceLost;
  Result<uint64_t> failed = step([](uint64_t) { return 20.0f; });
  EXPECT_EQ(failed.error(), ErrorCode::DeviceLost);
  // The position moves on after a successful match, not before, so the failed batch is still the
  // next one. The lookahead request has to be withdrawn on this path as well.
  EXPECT_EQ(engine_.run.position, 8u);
  EXPECT_EQ(engine_.run.accepted, 8u);
  EXPECT_EQ(engine_.run.lookahead_count, 0u);
  EXPECT_EQ(engine_.cell_results.phase, before.phase);
  EXPECT_EQ(engine_.cell_results.z_score, before.z_score);
  EXPECT_TRUE(events().empty());

  g_match_error = ErrorCode::None;
  Result<uint64_t> retried = step([](uint64_t) { return 20.0f; });
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried.value(), 4u);
  ASSERT_EQ(g_calls.size(), 3u);
  // Call 1 is the failed attempt and call 2 the retry, both over cells 8 to 15; after it 20 - 16 =
  // 4 cells are left.
  EXPECT_EQ(g_calls[2].cells, g_calls[1].cells);
}

TEST_F(IndexRunTest, HostArrayAllocationFailureChangesNothing) {
  engine_.settings.batch = 8;
  ASSERT_EQ(begin_index_run(engine_, all_cells(20)), ErrorCode::None);
  // Assigned outside the failing scope and followed by index_step directly, because filling a
  // std::function can allocate and would use up the failure meant for the step.
  g_z_of = [](uint64_t) { return 20.0f; };
  Result<uint64_t> left = ErrorCode::None;
  {
    FailAllocationsAfter fail(0);
    left = index_step(engine_, fake_match);
  }
  EXPECT_EQ(left.error(), ErrorCode::OutOfMemory);
  // The step gets its host array before it calls the matcher, so running out of memory there costs
  // no matching and leaves the run ready for a retry.
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(engine_.run.position, 0u);
  EXPECT_EQ(engine_.cell_results.phase[0], -1);
}

TEST_F(IndexRunTest, AllocationFailuresAtASweepsEndLeaveARunThatEnds) {
  // The last step of sweep 0 under a failure at every allocation in turn:
  // either nothing happened (the step can be retried), or the batch was
  // stored and the run stays at the end of its list, or the step succeeded.
  engine_.settings.sweeps = 2;
  engine_.settings.batch = 20;
  // Half of the cells pass, so the end of sweep 0 has to build a shorter list of 10, which is the
  // allocation of interest.
  g_z_of = [](uint64_t cell) { return cell < 10 ? 30.0f : 1.0f; };
  bool succeeded = false;
  int early = 0, late = 0;
  // With `allowed` allocations let through, the next one fails, so successive rounds move the
  // failure further into the step until it succeeds. The limit of 50 keeps a step that never
  // succeeds from looping forever.
  for (long allowed = 0; !succeeded && allowed < 50; ++allowed) {
    // A fresh begin in each round undoes what the previous round stored.
    ASSERT_EQ(begin_index_run(engine_, all_cells(20)), ErrorCode::None);
    engine_.events.bytes.clear();
    Result<uint64_t> left = ErrorCode::None;
    {
      FailAllocationsAfter fail(allowed);
      left = index_step(engine_, fake_match);
    }
    if (left.ok()) {
      succeeded = true;
      EXPECT_EQ(left.value(), 10u);
      EXPECT_EQ(engine_.run.pending.size(), 10u);
      EXPECT_EQ(engine_.run.sweep, 1u);
      continue;
    }
    ASSERT_EQ(left.error(), ErrorCode::OutOfMemory) << allowed;
    if (engine_.run.position == 0) {
      ++early;
      EXPECT_EQ(engine_.run.accepted, 0u) << allowed;
      EXPECT_EQ(engine_.cell_results.phase[0], -1) << allowed;
    } else {
      ++late;
      // The batch is stored but the list for sweep 1 could not be made. Position equal to the
      // list's length marks the run as ended, so a further step returns 0 instead of matching the
      // same cells twice.
      EXPECT_EQ(engine_.run.position, engine_.run.pending.size()) << allowed;
      EXPECT_EQ(engine_.run.accepted, 10u) << allowed;
      EXPECT_EQ(engine_.run.sweep, 0u) << allowed;
      Result<uint64_t> after = index_step(engine_, fake_match);
      ASSERT_TRUE(after.ok());
      EXPECT_EQ(after.value(), 0u) << allowed;
    }
  }
  EXPECT_TRUE(succeeded);
  // Both kinds of failure must have occurred, or the branches above would have checked nothing.
  EXPECT_GT(early, 0);  // the host array
  EXPECT_GT(late, 0);   // the shrunk list
}

TEST_F(IndexRunTest, CancelEndsTheRunQuietly) {
  engine_.settings.batch = 8;
  ASSERT_EQ(begin_index_run(engine_, all_cells(20)), ErrorCode::None);
  ASSERT_EQ(step([](uint64_t) { return 20.0f; }).value(), 12u);
  events();
  std::thread canceller([this] { engine_.cancel.store(true); });
  canceller.join();
  Result<uint64_t> left = step([](uint64_t) { return 20.0f; });
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left.value(), 0u);
  // The flag is read before matching starts, so the cancelled step adds no call.
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(engine_.run.position, 8u);  // the run stays where it was
  EXPECT_LT(engine_.run.position, engine_.run.pending.size());

  // A cancel that arrives during a step lets that step finish.
  ASSERT_EQ(begin_index_run(engine_, all_cells(20)), ErrorCode::None);
  EXPECT_FALSE(engine_.cancel.load());
  // The flag goes up while the first batch is being matched. That batch is still stored and
  // reported, and the following step is the one that stops.
  g_during_match = [](Engine& e) { e.cancel.store(true); };
  EXPECT_EQ(step([](uint64_t) { return 20.0f; }).value(), 12u);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(step([](uint64_t) { return 20.0f; }).value(), 0u);
  EXPECT_EQ(engine_.run.position, 8u);

  // A new begin clears the flag and runs to the end.
  g_during_match = nullptr;
  ASSERT_EQ(begin_index_run(engine_, all_cells(20)), ErrorCode::None);
  uint64_t steps = 0;
  while (step([](uint64_t) { return 20.0f; }).value() != 0) ++steps;
  // The steps return 12, 4 and 0; the loop counts the two that are not 0.
  EXPECT_EQ(steps, 2u);
  EXPECT_EQ(engine_.run.position, 20u);
}

TEST_F(IndexRunTest, SweepsGoOnWithTheUnacceptedCellsInOrder) {
  engine_.settings.sweeps = 3;
  engine_.settings.batch = 16;
  ASSERT_EQ(begin_index_run(engine_, all_cells(20)), ErrorCode::None);
  // Cells 3, 7, 11, ... fall short of accept_z 15 in the first sweep.
  auto z_of = [this](uint64_t cell) { return (cell % 4 == 3 && engine_.run.sweep == 0) ? 1.0f : 30.0f; };
  ASSERT_EQ(step(z_of).value(), 4u);
  events();
  Result<uint64_t> left = step(z_of);
  ASSERT_TRUE(left.ok());
  // The last 4 cells are done, yet the return is 5: the sweep has ended and the value now counts
  // the next list. A caller that stops at 0 therefore carries on through the sweeps.
  EXPECT_EQ(left.value(), 5u);
  const std::vector<float> stored_z = engine_.cell_results.z_score;
  std::vector<std::string> lines = events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "{\"kind\":\"log\",\"text\":\"sweep 1 of 3 (spherical, bandwidth 32): 15 of 20 patterns "
                      "accepted, 5 left\"}");
  EXPECT_EQ(engine_.run.pending, (std::vector<uint64_t>{3, 7, 11, 15, 19}));
  PmIndexStatus s = index_status(engine_);
  EXPECT_EQ(s.sweep, 1u);
  EXPECT_EQ(s.sweeps, 3u);
  // Between the ends 32 and 64 the middle sweep takes the geometric mean, 45.25 cut to 45.
  EXPECT_EQ(s.bandwidth, 45u);
  EXPECT_EQ(s.dict_grid, 24u);
  EXPECT_EQ(s.method, 0u);
  // Position and length describe the current sweep's list, while cells_at_begin and accepted cover
  // the whole run.
  EXPECT_EQ(s.position, 0u);
  EXPECT_EQ(s.length, 5u);
  EXPECT_EQ(s.cells_at_begin, 20u);
  EXPECT_EQ(s.accepted, 15u);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].options, (MatchOptions{32, 20, 0}));
  // The last batch of a sweep reads nothing ahead.
  EXPECT_TRUE(g_calls[1].lookahead.empty());

  // Sweep 2 accepts the rest; the accepted cells of sweep 1 are untouched.
  left = step(z_of);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left.value(), 0u);
  lines = events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "{\"kind\":\"log\",\"text\":\"sweep 2 of 3 (spherical, bandwidth 45): 5 of 5 patterns "
                      "accepted, 0 left\"}");
  for (uint64_t c = 0; c < 20; ++c) {
    // The stored sweep counts from 0, the log from 1: cells accepted in what the log calls sweep 2
    // hold a 1.
    EXPECT_EQ(engine_.cell_results.accepted_sweep[c], c % 4 == 3 ? 1 : 0) << c;
    if (c % 4 != 3) EXPECT_EQ(engine_.cell_results.z_score[c], stored_z[c]) << c;
  }
  // Everything accepted: no third sweep, and the run stays at its end.
  s = index_status(engine_);
  EXPECT_EQ(s.sweep, 1u);
  EXPECT_EQ(s.position, s.length);
  EXPECT_EQ(s.accepted, 20u);
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[2].cells, (std::vector<uint64_t>{3, 7, 11, 15, 19}));
  EXPECT_EQ(g_calls[2].options, (MatchOptions{45, 24, 0}));
  EXPECT_EQ(step(z_of).value(), 0u);
  EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(IndexRunTest, LastSweepEndsWithoutALog) {
  engine_.settings.sweeps = 2;
  engine_.settings.batch = 20;
  ASSERT_EQ(begin_index_run(engine_, all_cells(20)), ErrorCode::None);
  // With none accepted the full list of 20 is carried over. This step reports its progress and a
  // sweep log, the next one progress alone, because it belongs to the last configured sweep.
  ASSERT_EQ(step([](uint64_t) { return 1.0f; }).value(), 20u);  // none accepted
  ASSERT_EQ(events().size(), 2u);
  ASSERT_EQ(step([](uint64_t) { return 1.0f; }).value(), 0u);
  EXPECT_EQ(events().size(), 1u);  // the progress line only
  EXPECT_EQ(index_status(engine_).accepted, 0u);
}

TEST_F(IndexRunTest, AFailedTilingEmptiesTheRun) {
  ASSERT_EQ(begin_index_run(engine_, all_cells(20)), ErrorCode::None);
  engine_.run.position = 16;
  // With this setting begin reorders the list by tiles, which takes a working copy and so adds a
  // way for begin to fail.
  engine_.settings.nlpar = true;
  ErrorCode error;
  // Built before the failing scope and moved in, so that the first allocation to fail belongs to
  // begin and not to the argument.
  std::vector<uint64_t> cells = all_cells(8);
  {
    FailAllocationsAfter fail(0);  // the tiling's working copy
    error = begin_index_run(engine_, std::move(cells));
  }
  EXPECT_EQ(error, ErrorCode::OutOfMemory);
  const PmIndexStatus s = index_status(engine_);
  EXPECT_EQ(s.position, 0u);
  // The run ends up empty instead of keeping the old 20 cells, so a step after the failed begin
  // cannot resume the earlier run.
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(s.cells_at_begin, 0u);
  EXPECT_EQ(step([](uint64_t) { return 20.0f; }).value(), 0u);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(IndexRunTest, AStepNeverTakesCellsPastTheList) {
  ASSERT_EQ(begin_index_run(engine_, all_cells(8)), ErrorCode::None);
  // The positions are at the end, one past it and far past it. In unsigned arithmetic 8 - 9 wraps
  // to a huge number, so the plan has to compare before it subtracts.
  for (const uint64_t position : {8u, 9u, 1000u}) {
    engine_.run.position = position;
    const StepSpan span = plan_index_step(engine_.run, 256);
    EXPECT_EQ(span.count, 0u) << position;
    EXPECT_EQ(span.lookahead, 0u) << position;
  }
  engine_.run.position = 5;
  EXPECT_EQ(plan_index_step(engine_.run, 256).count, 3u);
  // With 8 cells, position 5 and batch 2, the step takes cells 5 and 6 and cell 7 is left to read
  // ahead.
  EXPECT_EQ(plan_index_step(engine_.run, 2).lookahead, 1u);
}

TEST_F(IndexRunTest, MissingCellResultsAreAllocatedAtBegin) {
  engine_.cell_results = CellResults{};  // as a failed allocation at install leaves them
  std::vector<uint64_t> cells = all_cells(20);
  ErrorCode error;
  {
    FailAllocationsAfter fail(0);
    error = begin_index_run(engine_, std::move(cells));
  }
  EXPECT_EQ(error, ErrorCode::OutOfMemory);
  EXPECT_EQ(engine_.cell_results.cells(), 0u);
  EXPECT_EQ(engine_.run.pending.size(), 0u);  // nothing else changed

  ASSERT_EQ(begin_index_run(engine_, all_cells(20)), ErrorCode::None);
  ASSERT_EQ(engine_.cell_results.cells(), 20u);
  engine_.settings.batch = 20;
  ASSERT_TRUE(step([](uint64_t) { return 30.0f; }).ok());
  // The last cell is checked because it shows that the arrays made at begin cover the whole map.
  EXPECT_EQ(engine_.cell_results.accepted_sweep[19], 0);
}

TEST_F(IndexRunTest, ClosingTheSourceAndClearingPhasesReset) {
  engine_.settings.batch = 4;
  ASSERT_EQ(begin_index_run(engine_, all_cells(20)), ErrorCode::None);
  ASSERT_TRUE(step([](uint64_t) { return 30.0f; }).ok());
  // Set by hand, since a step leaves the request empty. The pointer leads into `pending`, so
  // closing has to clear it along with the list or it would dangle.
  engine_.run.lookahead_cells = engine_.run.pending.data() + 8;
  engine_.run.lookahead_count = 4;
  engine_.chance.key = 0x1235;
  close_scan(engine_);
  const PmIndexStatus s = index_status(engine_);
  EXPECT_EQ(s.position, 0u);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(s.cells_at_begin, 0u);
  EXPECT_EQ(s.accepted, 0u);
  EXPECT_EQ(s.sweep, 0u);
  // Capacity 0 and not just size 0: closing gives the list's memory back.
  EXPECT_EQ(engine_.run.pending.capacity(), 0u);
  EXPECT_EQ(engine_.run.lookahead_count, 0u);
  EXPECT_EQ(engine_.run.lookahead_cells, nullptr);
  EXPECT_EQ(engine_.chance.key, 0u);

  // Closing the source has already zeroed the key, so it is set again to show that clearing the
  // phases resets it too.
  engine_.chance.key = 0x1235;
  clear_phases(engine_);
  EXPECT_EQ(engine_.chance.key, 0u);
}

// The buffer must hold exactly cells * phases * 8 floats, here 2 * 2 * 8 = 32; a longer one is
// refused like a shorter one. Null pointers pass when there are no cells.
TEST(IndexCellsBuffers, LengthIsACheckedProduct) {
  const uint64_t cells[2] = {0, 1};
  float out[32];
  struct Case {
    const char* name;
    const uint64_t* cells;
    uint64_t n;
    const float* out;
    uint64_t out_len;
    uint64_t phases;
    ErrorCode want;
  } cases[] = {
      {"exact", cells, 2, out, 32, 2, ErrorCode::None},
      {"one short", cells, 2, out, 31, 2, ErrorCode::BadLength},
      {"one phase too many", cells, 2, out, 32, 1, ErrorCode::BadLength},
      {"2^61 cells wrap to 0", cells, uint64_t{1} << 61, out, 0, 1, ErrorCode::BadLength},
      {"2^60 cells, two phases, wrap to 0", cells, uint64_t{1} << 60, out, 0, 2, ErrorCode::BadLength},
      {"null cells", nullptr, 2, out, 32, 2, ErrorCode::BadLength},
      {"null out", cells, 2, nullptr, 32, 2, ErrorCode::BadLength},
      {"no cells, no buffers", nullptr, 0, nullptr, 0, 2, ErrorCode::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_index_cells_buffers(c.cells, c.n, c.out, c.out_len, c.phases), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pm
