/*
 * Keeps the per-cell arrays in step: allocation begins by emptying them, and a failure part-way
 * empties them again, so a caller finds either a full set or none.
 */
#include "scan/cell_results.h"

#include <new>
#include <stdexcept>

namespace pm {

void free_cell_results(CellResults& results) {
  results.orientation = {};
  results.ncc = {};
  results.nmi = {};
  results.phase = {};
  results.z_score = {};
  results.accepted_sweep = {};
  results.converged = {};
}

ErrorCode alloc_cell_results(CellResults& results, uint64_t cells) {
  free_cell_results(results);
  if (cells == 0) return ErrorCode::None;
  // The orientation array is the largest; it bounds every other size.
  if (cells > SIZE_MAX / (4 * sizeof(float))) return ErrorCode::OutOfMemory;
  try {
    results.orientation.assign(4 * cells, 0.0f);
    results.ncc.assign(cells, 0.0f);
    results.nmi.assign(cells, 0.0f);
    results.phase.assign(cells, -1);
    results.z_score.assign(cells, 0.0f);
    results.accepted_sweep.assign(cells, -1);
    results.converged.assign(cells, 0);
  } catch (const std::bad_alloc&) {
    // The throw can come after some arrays have grown. Emptying them all keeps cells(), which
    // counts the phase array alone, in agreement with the rest.
    free_cell_results(results);
    return ErrorCode::OutOfMemory;
  } catch (const std::length_error&) {
    free_cell_results(results);
    return ErrorCode::OutOfMemory;
  }
  return ErrorCode::None;
}

}  // namespace pm
