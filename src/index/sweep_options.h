// The matching options of each sweep of an indexing run.
#pragma once

#include <cstdint>

#include "engine/settings.h"
#include "index/match_types.h"

namespace pm {

// Sweep i of `sweeps`: before the last, the method of `sweep_method` (the
// settings' own for same) with bandwidth and grid moved geometrically from
// `sweep_bandwidth` and `sweep_dict_grid` at sweep 0 towards the settings'
// values; the last sweep, and any index past it, uses (`bandwidth`,
// `dict_grid`, `method`).
MatchOptions sweep_options(const Settings& settings, uint32_t sweep);

// "spherical, bandwidth 64", "dictionary, grid 30", "dictionary components,
// grid 30": how the sweep log names a sweep's options.
const char* sweep_label(const MatchOptions& options);
uint32_t sweep_label_value(const MatchOptions& options);

}  // namespace pm
