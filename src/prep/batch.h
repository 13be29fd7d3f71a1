// Batch preparation: the one entry that leaves the patterns of a cell list in
// each asked-for variant's prepared-pattern buffer, loaded and, when asked,
// filtered by the preprocessing chain with the settings' parameters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/error.h"
#include "prep/binning.h"
#include "prep/prep_stage.h"
#include "prep/static_background.h"

namespace pm {

struct Engine;

// The chain parameters the settings give a variant of H × W pixels and
// factor f: the dynamic sigma is a fraction of the height, the band-pass
// sigmas are in stored pixels (divided by f), the mask is centred with a
// radius of mask_radius × half the shorter side, normalisation is on.
PrepParams settings_prep_params(const Engine& engine, PatternVariant variant, uint32_t H, uint32_t W,
                                const BackgroundRef& background);

// Prepares the cells for each variant in `variants` (1 to 3 entries, bit 0
// set = full resolution, repeats allowed), binned first, each once. With
// `prepare` the static background is made and the chain runs; without it
// the patterns are only loaded (binned floats). `view` asks for the
// neighbour-averaging view, which only the averaging path uses.
// NoScan, PatternTooSmall, OutOfRange (a cell past the map) and OutOfMemory
// (a byte count that overflows) come before anything is read or recorded;
// later errors end the call with the earlier variants prepared. GPU work is
// only recorded.
[[nodiscard]] ErrorCode prepare_batch(Engine& engine, const uint64_t* cells, size_t n, const uint8_t* variants,
                                      size_t variant_count, bool prepare, bool view);

}  // namespace pm
