// NORDIF scans: a pattern file of bare 8-bit patterns (offset 0) and an
// acquisition settings text that states the shape, steps and angles.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/error.h"
#include "scan/scan.h"

namespace pm {

// "<a>x<b>" with a lower-case x, each side a 32-bit unsigned decimal
// (spaces around it allowed); nothing otherwise.
std::optional<std::pair<uint32_t, uint32_t>> parse_wxh(std::string_view text);

// Applies the keys a NORDIF settings text states to header (voltage, tilt,
// elevation, pattern size, map shape, step). Values that do not parse are
// left as they were.
void parse_nordif_settings(std::string_view text, ScanHeader& header);

// Fills scan from its first file (patterns) and, when given, its second
// (settings text), honouring the shape and pattern-size options.
[[nodiscard]] ErrorCode read_nordif_settings(Scan& scan, const ScanOpenOptions& options);

}  // namespace pm
