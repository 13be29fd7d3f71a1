// Describing the current pattern source to the host.
#pragma once

#include <string_view>

#include "pallomir.h"

namespace pm {

struct Engine;

// The scan-info record of the current source; all zero with no source.
PmScanInfo scan_info(const Engine& engine);

// The format label of the current source ("memory" for a pattern set held in
// memory, "" with no source).
std::string_view scan_format_label(const Engine& engine);

}  // namespace pm
