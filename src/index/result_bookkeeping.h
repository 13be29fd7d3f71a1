// Keeping the books of one indexing step: each cell's best phase, whether
// the new result replaces the stored one, and whether the cell is accepted.
#pragma once

#include <cstdint>
#include <span>

#include "engine/settings.h"
#include "index/match_types.h"
#include "phase/phase.h"
#include "scan/cell_results.h"

namespace pm {

// The phase whose record `at` scores highest by `phase_by` (NCC or NMI),
// among `phases` blocks of `stride` phase-major records: record p·stride + at
// is phase p's. The first phase wins a tie and a NaN never wins.
uint32_t best_phase(const Settings& settings, const CellMatch* records, uint64_t phases, uint64_t stride,
                    uint64_t at);

// Stores the matches of `cells` (phase-major: record p·n + i is cells[i]
// against phases[p], so matches.size() = phases.size() × cells.size()) into
// `results`, and returns how many cells were accepted in `sweep`.
//
// The best phase has the largest NMI (NCC with `phase_by` ncc); the first
// phase wins a tie and a NaN never wins. A result passes when its last step
// is within `accept_step_deg` and its criterion (NMI when `accept_nmi` > 0,
// else z) reaches the threshold. It replaces the stored entry when none is
// stored, when it passes, or when its z is higher. A cell is accepted when
// its stored entry converged and meets the threshold, whether or not this
// step replaced it. Every cell must lie below results.cells().
uint64_t store_batch_results(CellResults& results, const Settings& settings, std::span<const Phase> phases,
                             std::span<const uint64_t> cells, std::span<const CellMatch> matches,
                             uint32_t sweep);

}  // namespace pm
