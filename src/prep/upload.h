// Upload of a batch of raw patterns into a variant's prepared-pattern buffer,
// followed by the preprocessing chain.
#pragma once

#include <cstdint>

#include "engine/error.h"
#include "prep/binning.h"
#include "prep/prep_stage.h"

namespace pm {

struct Engine;

// Puts the raw patterns of n cells (as fetch_patterns returned them, raw
// length bytes) into the variant's prepared-pattern buffer as n images of
// H × W floats and runs the chain with `params` when its present byte is
// set (else the patterns stay as loaded). Full resolution, or `binning`
// exactly 1, loads the raw samples on the GPU; any other factor bins them on
// the host first. NoScan, PatternTooSmall, BadLength (short raw bytes), the
// binning's errors, and OutOfMemory when a byte count overflows or a binding
// would pass the device's limits; all of these before anything is written or
// recorded.
[[nodiscard]] ErrorCode upload_patterns(Engine& engine, PatternVariant variant, const uint64_t* cells, uint64_t n,
                                        const uint8_t* raw, uint64_t raw_length, const PrepParams* params);

}  // namespace pm
