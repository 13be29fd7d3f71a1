// The matching core: one batch of map cells matched against every phase by
// spherical indexing, refined and scored on the GPU, read back once, with
// the z score against each phase's chance level formed on the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/error.h"
#include "gpu/session.h"
#include "index/match_types.h"
#include "index/refinement_stage.h"
#include "prep/nlpar.h"

namespace pm {

struct Engine;
struct Settings;

// The core's own buffers; they grow and stay between calls.
struct MatchCore {
  BufferSlot items[2];             // per pattern variant: SphereItem per cell
  BufferSlot records;              // 32 bytes per record of a run
  std::vector<BufferSlot> peaks;   // per phase: the batch's spherical peaks
};

// Matches n cells against every phase; out receives phases × n records,
// phase-major. `items` must equal phases × n. An error leaves out undefined
// and records no error text.
[[nodiscard]] ErrorCode match_cells(Engine& engine, const uint64_t* cells, uint64_t n, const MatchOptions& options,
                                    CellMatch* out, uint64_t items);

// The one log line on a run's neighbour averaging: passes, window and
// lambda, then the noise a pixel, the share of it left and a pattern's own
// share in its average (std::bad_alloc may escape).
std::string nlpar_report_text(const Settings& settings, const NlparSummary& summary);
// Queues that line as a log event.
void log_nlpar_report(Engine& engine, const NlparSummary& summary);

// Writes n pairs (bits of -3.4e38, 0) into the stage's best slot.
[[nodiscard]] ErrorCode reset_best_scores(RefinementStage& stage, uint64_t n);

// Makes the chance level valid for the current phases, settings, geometry
// and masters.
[[nodiscard]] ErrorCode chance_level(Engine& engine);

// Room for one more phase's peaks slot, so that appending it cannot fail.
[[nodiscard]] ErrorCode reserve_peaks_slot(MatchCore& core);
// An empty peaks slot for a phase just added (after reserve_peaks_slot).
void append_peaks_slot(MatchCore& core);
// Gives every phase's peaks slot back and empties the list.
void release_peaks_slots(GpuSession& session, MatchCore& core);
// Gives the items and records slots back.
void release_match_buffers(GpuSession& session, MatchCore& core);

}  // namespace pm
