// The pattern-centre search: the fit samples are indexed by spherical
// indexing and refined at every candidate pattern centre of a grid around
// the current one, level by level with shrinking spans, and the candidate
// whose samples score the best NCC wins.
#pragma once

#include <cstdint>
#include <span>

#include "engine/error.h"
#include "pallomir.h"

namespace pm {

struct Engine;

inline constexpr uint64_t kMaxSearchEvaluations = 4194304;  // N·K of one level

// How many items one spherical transform takes and how many candidates one
// batch holds, for N samples, a budget of M bytes, a plan of bandwidth B and
// FFT size p, and each phase's column count nc. A candidate's window table
// (nb·nc·p·4 bytes) counts against the budget as well as the items' spectra.
struct PcBatchPlan {
  uint64_t items = 0;       // Bmax
  uint64_t candidates = 0;  // q
};
PcBatchPlan pc_batch_plan(uint64_t budget, uint32_t bandwidth, uint32_t p, std::span<const uint32_t> nc, uint64_t n);

// SearchTooLarge when N·K passes the level limit or when the level's match
// records (phases·N·K·32 bytes) pass the largest storage binding.
[[nodiscard]] ErrorCode pc_search_size_check(uint64_t n, uint64_t k, uint64_t phases, uint64_t max_binding);

[[nodiscard]] Result<PmPcFitResult> search_pattern_centre(Engine& engine);

}  // namespace pm
