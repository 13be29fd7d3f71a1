// Non-local pattern averaging (NLPAR): each pattern of a batch becomes a
// weighted mean of itself and the map neighbours it resembles, in one or
// more passes over a small window. The shares of the stored patterns in
// every average are carried along, so the noise expected in the difference
// of two averages stays exact in every pass.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/error.h"
#include "gpu/session.h"

namespace pm {

struct Engine;

inline constexpr uint32_t kNlparNone = 0xFFFFFFFFu;

// Most stored-pattern bytes the stores of one sub-batch may hold.
inline constexpr uint64_t kNlparStoreBudgetBytes = 268435456;  // 256 MiB

// The uniform record of the `nlpar` module (48 bytes).
struct NlP {
  uint32_t n = 0;       // cells this dispatch covers, a prefix of the list
  uint32_t px = 0;      // pixels per pattern
  uint32_t radius = 0;  // R
  uint32_t reach = 0;   // R × iterations
  uint32_t grid_x = 1;
  uint32_t out0 = 0;    // average: cell c goes to pattern out0 + c
  uint32_t spread = 0;  // R × passes done
  uint32_t pad0 = 0;
  float num[4] = {0, 0, 0, 0};  // 1/λ², sqrt(px/2), 0, 0
};
static_assert(sizeof(NlP) == 48);

// The list of cells around a batch: the batch, then ring after ring out to
// reach + 1, with each list cell's neighbours in the wide window.
struct NlparNeighbourhood {
  std::vector<uint64_t> list;
  std::unordered_map<uint64_t, uint32_t> index;  // cell -> its first list index
  std::vector<uint32_t> prefix;  // P[0] … P[reach + 1]: list cells within each distance of the batch
  std::vector<uint32_t> table;   // list length × F list indices, kNlparNone for none
  uint32_t radius = 0;
  uint32_t iterations = 0;
};

// GPU buffers of the averaging, grown and never shrunk.
struct NlparStage {
  BufferSlot store_a, store_b;    // list length × px floats
  BufferSlot table;               // list length × F words
  BufferSlot d2, weights;         // list length × k floats
  BufferSlot sigma2;              // list length floats
  BufferSlot shares_a, shares_b;  // list length × F floats
};

// Mean noise deviation of a stored pattern, the mean fraction of it left
// after averaging, and the mean share of a pattern in its own average.
struct NlparSummary {
  double noise = 0;
  double left_over = 1;
  double self_share = 1;
};

// Host copies of the first sub-batch's state for the view.
struct NlparState {
  std::vector<uint32_t> table;   // m × F
  std::vector<float> sigma2;     // list length
  std::vector<float> shares;     // m × F, the final shares
  uint32_t m = 0;
  uint32_t wide_slots = 0;       // F of the copies
  NlparSummary summary;
  std::vector<float> window;     // side² floats
  uint32_t view_side = 0;        // 0: no view
};

// The NLPAR members of the Engine.
struct NlparBuffers {
  NlparNeighbourhood neighbourhood;
  NlparStage stage;
  NlparState state;
};

// Builds the engine's neighbourhood of cells[0..n) with the current
// nlpar_radius and nlpar_iterations. NoScan, OutOfMemory.
[[nodiscard]] ErrorCode nlpar_neighbourhood(Engine& engine, const uint64_t* cells, uint64_t n);

// Averages the cells' raw patterns for each marked variant (indexed by
// PatternVariant) into its prepared-pattern buffer, in sub-batches whose
// stores fit the device's binding limit. With `view`, the first sub-batch's
// state for the first variant is read back at the next sync_gpu. NoScan,
// PatternTooSmall, OutOfRange, OutOfMemory (also when one cell's
// neighbourhood alone does not fit, before anything is recorded) and read
// errors.
[[nodiscard]] ErrorCode nlpar_average_batch(Engine& engine, const uint64_t* cells, uint64_t n,
                                            const bool marked[2], bool view);

// The summary of the state read back for the view.
NlparSummary nlpar_noise_summary(const Engine& engine);

// Stores of one sub-batch may hold this many patterns of px pixels with F
// wide slots: the budget, the device's binding and buffer limits, at least 1.
uint64_t nlpar_pattern_limit(const GpuSession& session, uint64_t px, uint64_t wide_slots);

// Gives every slot back and frees the tables.
void release_nlpar(GpuSession& session, NlparBuffers& nlpar);

}  // namespace pm
