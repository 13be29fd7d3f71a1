// The indexing run: the cells still to index in the current sweep, where the
// run stands in them, and the counters the host follows it by.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/error.h"
#include "index/index_records.h"
#include "index/match_types.h"

namespace pm {

struct Engine;

struct IndexRun {
  std::vector<uint64_t> pending;  // cell = row × columns + column; its size is the list length
  uint64_t position = 0;          // next entry of `pending` to match
  uint64_t cells_at_begin = 0;
  uint64_t accepted = 0;  // in this run, all sweeps
  // The batch after the current one (a place inside `pending`), read ahead by
  // the matching core; empty except during a step.
  const uint64_t* lookahead_cells = nullptr;
  uint64_t lookahead_count = 0;
  uint32_t sweep = 0;  // current sweep, 0-based
  // Neighbour-averaging report: 0 nothing pending, 1 wanted, 2 noise summary asked for.
  uint8_t nlpar_report = 0;
};

// Frees the list, zeroes the counters and empties the look-ahead request, so
// that a step returns 0 until a new run begins.
void reset_index_run(IndexRun& run);

// Starts a run over `cells` (the region of interest, row-major): installs the
// list in place of the old one, takes the report flag from `nlpar`, tiles the
// list when `nlpar` is on, zeroes the counters, clears the cancel flag and
// marks every listed cell not indexed (phase −1, accepted sweep −1, z 0).
// Missing cell results are allocated first (OutOfMemory then changes
// nothing). A failed tiling leaves the run empty. Every cell must lie below
// the source's rows × columns, as the region's cells do.
[[nodiscard]] ErrorCode begin_index_run(Engine& engine, std::vector<uint64_t> cells);

// The entries of the pending list one step takes: `count` from the position
// and the `lookahead` that follow them. Both 0 at the end of the list (or
// past it, which a step never reads).
struct StepSpan {
  uint64_t count = 0;
  uint64_t lookahead = 0;
};
StepSpan plan_index_step(const IndexRun& run, uint32_t batch);

// The status record of the run, with the current sweep's options.
PmIndexStatus index_status(const Engine& engine);

}  // namespace pm

namespace pm {

// After the batch of `count` cells at the position has been stored: moves
// the position on, queues the step's progress event and, at the end of a
// sweep before the last, logs the sweep and keeps only the cells not yet
// accepted, in their order, for the next one. Returns the cells left in the
// list, 0 when the run is finished. OutOfMemory when the list cannot be
// shrunk; the run then stays at the end of its list.
[[nodiscard]] Result<uint64_t> advance_index_run(Engine& engine, uint64_t count, const MatchOptions& options);

}  // namespace pm

namespace pm {

// How a step matches its batch: records phase-major into out, items =
// phases × n; an error leaves out undefined.
using MatchBatchFn = ErrorCode (*)(Engine& engine, const uint64_t* cells, uint64_t n, const MatchOptions& options,
                                   CellMatch* out, uint64_t items);

// One step of the run: matches the next `batch` cells with the current
// sweep's options (the batch after it requested for reading ahead), keeps
// the books and moves on. Returns the cells left, 0 when the run is finished
// or cancelled or there is none (no event then). A matching error leaves
// position, sweep and cell results as they were, so the next step retries.
[[nodiscard]] Result<uint64_t> index_step(Engine& engine, MatchBatchFn match);

// The record pm_sweep hands out.
PmMatchOptions match_options_record(const MatchOptions& options);

}  // namespace pm
