// Pattern simulation: the detector patterns given orientations of one phase
// produce at given map cells, read from the phase's filtered master on the
// GPU. Each value is the master's (standardised) intensity, unnormalised.
#pragma once

#include <cstdint>

#include "engine/error.h"
#include "prep/binning.h"

namespace pm {

struct Engine;

// n patterns of the variant's H × W into `output` (n·H·W floats, in input
// order), orientations as (w, x, y, z) used as given. Checks come before any
// GPU work: NoSuchPhase, NoScan, PatternTooSmall, then BadLength for a
// count that does not match or overflows, or a null array with n > 0. Runs in chunks whose patterns fit
// the device's storage-binding limit, each read back into its slice; on an
// error the output may be partly written.
ErrorCode simulate_patterns(Engine& engine, uint32_t phase, const uint64_t* cells, uint64_t n,
                            const float* orientations, uint64_t orientation_count, PatternVariant variant,
                            float* output, uint64_t output_count);

}  // namespace pm
