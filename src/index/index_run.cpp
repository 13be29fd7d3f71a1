/*
 * Drives an indexing run through its sweeps. begin_index_run installs the cell list, then
 * index_step plans a span, matches it through the function it is given, stores the results and
 * lets advance_index_run move the position. When a sweep ends, the cells whose accepted_sweep is
 * still negative become the list of the next one. The state between steps sits in engine.run and
 * engine.cell_results.
 */
#include "index/index_run.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/engine.h"
#include "engine/events.h"
#include "scan/checked_size.h"
#include "index/cell_order.h"
#include "index/result_bookkeeping.h"
#include "index/sweep_options.h"

namespace pm {

void reset_index_run(IndexRun& run) {
  // Swapping with a temporary gives the memory back, which clear() would not do.
  std::vector<uint64_t>().swap(run.pending);
  run.position = 0;
  run.cells_at_begin = 0;
  run.accepted = 0;
  run.lookahead_cells = nullptr;
  run.lookahead_count = 0;
  run.sweep = 0;
}

ErrorCode begin_index_run(Engine& engine, std::vector<uint64_t> cells) {
  Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return header.error();
  // A source can be installed with its cell results missing (their
  // allocation failed); every listed cell is written below.
  const uint64_t total = uint64_t{header.value().rows} * header.value().cols;
  if (engine.cell_results.cells() != total) {
    const ErrorCode error = alloc_cell_results(engine.cell_results, total);
    if (error != ErrorCode::None) return error;
  }

  IndexRun& run = engine.run;
  run.pending = std::move(cells);  // the old list goes
  run.lookahead_cells = nullptr;
  run.lookahead_count = 0;
  // match_cells moves a 1 to 2 once its batch is prepared, and to 0 when it logs the report.
  run.nlpar_report = engine.settings.nlpar ? 1 : 0;
  if (engine.settings.nlpar) {
    const ErrorCode error = tile_cell_order(engine, run.pending.data(), run.pending.size());
    if (error != ErrorCode::None) {
      // Not a half-begun run whose old position lies past its new list.
      reset_index_run(run);
      return error;
    }
  }
  run.position = 0;
  // Kept apart from the list's size, which shrinks from sweep to sweep.
  run.cells_at_begin = run.pending.size();
  run.sweep = 0;
  run.accepted = 0;
  // A cancel left over from an earlier run would make the first index_step return 0.
  engine.cancel.store(false);

  CellResults& results = engine.cell_results;
  // The −1 in accepted_sweep is what advance_index_run later tests to carry a cell into the next
  // sweep.
  for (const uint64_t cell : run.pending) {
    results.phase[cell] = -1;
    results.accepted_sweep[cell] = -1;
    results.z_score[cell] = 0;
  }
  return ErrorCode::None;
}

StepSpan plan_index_step(const IndexRun& run, uint32_t batch) {
  const uint64_t length = run.pending.size();
  // Also keeps the unsigned subtraction below from wrapping.
  if (run.position >= length) return {};
  const uint64_t left = length - run.position;
  StepSpan span;
  // With 10 cells, position 4 and batch 4, count is 4 and lookahead is min(4, 2) = 2; at position
  // 8 count is 2 and lookahead 0.
  span.count = std::min<uint64_t>(batch, left);
  span.lookahead = std::min<uint64_t>(batch, left - span.count);
  return span;
}

Result<uint64_t> advance_index_run(Engine& engine, uint64_t count, const MatchOptions& options) {
  IndexRun& run = engine.run;
  const uint64_t length = run.pending.size();
  run.position = std::min(run.position + count, length);
  const uint32_t sweeps = engine.settings.sweeps;
  // Queued before the sweep number changes, so a sweep's last event shows position equal to length
  // under its own number.
  push_index_progress(engine, run.position, length, run.sweep, sweeps);
  if (run.position < length) return length - run.position;
  // With 3 sweeps, sweep 2 is the last, as 2 + 1 >= 3; it ends here without the log line or the
  // filtering.
  if (uint64_t{run.sweep} + 1 >= sweeps) return uint64_t{0};

  const std::vector<int32_t>& accepted_sweep = engine.cell_results.accepted_sweep;
  uint64_t kept = 0;
  // Filters in place: kept never passes i, so no unread entry is overwritten. Cells 5, 7, 9 with 7
  // accepted become 5, 9, 9 with kept = 2.
  for (uint64_t i = 0; i < length; ++i) {
    const uint64_t cell = run.pending[i];
    if (accepted_sweep[cell] < 0) run.pending[kept++] = cell;
  }
  char text[160];
  std::snprintf(text, sizeof text, "sweep %u of %u (%s %u): %llu of %llu patterns accepted, %llu left",
                run.sweep + 1, sweeps, sweep_label(options), sweep_label_value(options),
                static_cast<unsigned long long>(length - kept), static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(kept));
  push_log(engine, text);
  // Nothing left: the run stays at the end of its list, so later steps return 0.
  if (kept == 0) return uint64_t{0};

  // An exact copy frees the room of the accepted cells, which resize would keep as capacity.
  std::vector<uint64_t> shrunk;
  try {
    shrunk.assign(run.pending.begin(), run.pending.begin() + static_cast<std::ptrdiff_t>(kept));
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  run.pending = std::move(shrunk);
  run.position = 0;
  run.sweep += 1;
  return kept;
}

Result<uint64_t> index_step(Engine& engine, MatchBatchFn match) {
  IndexRun& run = engine.run;
  const StepSpan span = plan_index_step(run, engine.settings.batch);
  // This function reads the cancel flag only here, so a batch already being matched is still
  // stored.
  if (span.count == 0 || engine.cancel.load()) return uint64_t{0};

  const uint64_t phases = engine.phases.size();
  const std::optional<uint64_t> items = checked_mul(phases, span.count);
  if (!items) return ErrorCode::OutOfMemory;
  std::vector<CellMatch> matches;
  try {
    matches.resize(*items);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  } catch (const std::length_error&) {
    // resize throws length_error, not bad_alloc, when the count exceeds max_size.
    return ErrorCode::OutOfMemory;
  }
  const MatchOptions options = sweep_options(engine.settings, run.sweep);
  // Points into run.pending, so it is valid only until advance_index_run replaces the list.
  const uint64_t* cells = run.pending.data() + run.position;
  run.lookahead_cells = span.lookahead > 0 ? cells + span.count : nullptr;
  run.lookahead_count = span.lookahead;
  const ErrorCode error = match(engine, cells, span.count, options, matches.data(), matches.size());
  // Cleared before the error check, so the pointer never outlives the match call.
  run.lookahead_cells = nullptr;
  run.lookahead_count = 0;
  if (error != ErrorCode::None) return error;

  run.accepted += store_batch_results(engine.cell_results, engine.settings, engine.phases,
                                      std::span<const uint64_t>(cells, span.count), matches, run.sweep);
  return advance_index_run(engine, span.count, options);
}

PmMatchOptions match_options_record(const MatchOptions& options) {
  return {options.bandwidth, options.dict_grid, options.method};
}

PmIndexStatus index_status(const Engine& engine) {
  const IndexRun& run = engine.run;
  // Worked out from the settings as they are now, not from a copy taken when the run began.
  const MatchOptions options = sweep_options(engine.settings, run.sweep);
  PmIndexStatus status{};
  status.sweep = run.sweep;
  status.sweeps = engine.settings.sweeps;
  status.bandwidth = options.bandwidth;
  status.dict_grid = options.dict_grid;
  status.position = run.position;
  status.length = run.pending.size();
  status.cells_at_begin = run.cells_at_begin;
  status.accepted = run.accepted;
  status.method = options.method;
  status.reserved = 0;
  return status;
}

}  // namespace pm
