// Dictionary matching on the GPU: simulations of dictionary chunks at one
// detector position, each zero-mean and unit-norm under the mask, scored
// against a batch of prepared patterns (the best entry of each pattern kept
// in the refinement stage's best pairs across chunks), and the refinement's
// starting poses from the winners.
#pragma once

#include <array>
#include <cstdint>

#include "engine/error.h"
#include "gpu/session.h"
#include "index/refinement_stage.h"
#include "prep/binning.h"
#include "prep/detector_model.h"
#include "prep/master_sphere.h"

namespace pm {

struct Engine;
struct Phase;

inline constexpr float kLowestScore = -3.4e38f;

// What the matching of one batch gives the dictionary stages: the search
// variant (its geometry, detector position and prepared patterns) and the
// refinement variant's geometry and items (detector position and pattern
// index per cell).
struct DictionaryBatch {
  PatternVariant search_variant = PatternVariant::Binned;
  DetectorModel search;
  std::array<float, 3> t0 = {0, 0, 0};
  const BufferSlot* patterns = nullptr;
  DetectorModel refinement;
  const BufferSlot* items = nullptr;
};

// Entries per simulated chunk for p pixels: 64 MiB worth, between `floor`
// and `ceiling`, but never past what one binding of `binding_bytes` holds
// (at least 1).
uint64_t dictionary_chunk(uint64_t pixels, uint64_t floor, uint64_t ceiling, uint64_t binding_bytes);

// Records the simulation of entries f .. f + c - 1 of the dictionary into
// the stage's sims, each zero-mean and unit-norm under the mask and zero
// outside. OutOfMemory when the sims slot cannot grow.
ErrorCode simulate_dictionary_chunk(RefinementStage& stage, const MasterVariant& master,
                                    const DetectorModel& geometry, const std::array<float, 3>& t0,
                                    const BufferSlot& dictionary, uint32_t c, uint32_t f);

// Records poses of the n items, each with the dictionary entry its best pair
// names (entry 0 when nothing scored).
ErrorCode seed_from_dictionary(RefinementStage& stage, const DetectorModel& geometry, const BufferSlot& items,
                               const BufferSlot& dictionary, uint32_t n);

// The method "dictionary" for one phase and a batch of n cells: every chunk
// of the grid-n dictionary scored against the patterns, then seeded poses.
// A chunk of 0 takes the planned size (dictionary_chunk with floor 64 and
// ceiling 16384).
ErrorCode dictionary_search(Engine& engine, Phase& phase, uint32_t grid, uint32_t n, const DictionaryBatch& batch,
                            uint64_t chunk = 0);

}  // namespace pm
