/*
 * Merges a batch of phase-major match records into the per-cell results. For each listed cell,
 * store_batch_results asks best_phase for the winning record, overwrites the stored entry if that
 * record qualifies, and then judges acceptance on what is stored. The accepted_sweep values carry
 * over between calls, so a cell already accepted is not counted again.
 */
#include "index/result_bookkeeping.h"

#include <cmath>
#include <limits>

#include "phase/orientation.h"

namespace pm {

uint32_t best_phase(const Settings& settings, const CellMatch* records, uint64_t phases, uint64_t stride,
                    uint64_t at) {
  uint32_t best = 0;
  // Minus infinity lets a finite score of either sign win. With no phases, or with NaN scores
  // alone, the index stays 0.
  float best_value = -std::numeric_limits<float>::infinity();
  for (uint64_t p = 0; p < phases; ++p) {
    const CellMatch& m = records[p * stride + at];
    const float value = settings.phase_by == PhaseBy::Ncc ? m.ncc : m.nmi;
    if (value > best_value) {  // strict, so a tie keeps the first and NaN never wins
      best_value = value;
      best = static_cast<uint32_t>(p);
    }
  }
  return best;
}

uint64_t store_batch_results(CellResults& results, const Settings& settings, std::span<const Phase> phases,
                             std::span<const uint64_t> cells, std::span<const CellMatch> matches,
                             uint32_t sweep) {
  const uint64_t n = cells.size();
  const bool by_nmi = settings.accept_nmi > 0;
  const double threshold = by_nmi ? settings.accept_nmi : settings.accept_z;
  const float limit = static_cast<float>(settings.accept_step_deg * (M_PI / 180.0));
  uint64_t accepted = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t cell = cells[i];

    const uint32_t best = best_phase(settings, matches.data(), phases.size(), n, i);
    // With n = 3 cells, best = 1 and i = 2 this is record 1·3 + 2 = 5.
    const CellMatch& r = matches[uint64_t{best} * n + i];

    const bool converged = r.last_step <= limit;
    const float criterion = by_nmi ? r.nmi : r.z_score;
    // A NaN step or criterion fails its comparison, so such a record does not pass, though it can
    // still fill an empty cell.
    const bool passes = converged && threshold <= static_cast<double>(criterion);
    if (results.phase[cell] < 0 || passes || r.z_score > results.z_score[cell]) {
      const Quat q = reduce_to_fundamental_zone({r.w, r.x, r.y, r.z}, phases[best].rotation_group);
      float* o = &results.orientation[4 * cell];
      o[0] = static_cast<float>(q.w);
      o[1] = static_cast<float>(q.x);
      o[2] = static_cast<float>(q.y);
      o[3] = static_cast<float>(q.z);
      results.ncc[cell] = r.ncc;
      results.nmi[cell] = r.nmi;
      results.z_score[cell] = r.z_score;
      results.phase[cell] = static_cast<int32_t>(best);
      results.converged[cell] = converged ? 1 : 0;
    }

    // Reads the entry back, so one kept from an earlier sweep can be accepted now if the threshold
    // has dropped.
    const float stored = by_nmi ? results.nmi[cell] : results.z_score[cell];
    if (results.accepted_sweep[cell] < 0 && threshold <= static_cast<double>(stored) &&
        results.converged[cell] == 1) {
      results.accepted_sweep[cell] = static_cast<int32_t>(sweep);
      ++accepted;
    }
  }
  return accepted;
}

}  // namespace pm
