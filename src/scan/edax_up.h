// EDAX up1/up2 pattern files: a small header, then fixed-size pattern records.
#pragma once

#include "engine/error.h"
#include "scan/scan.h"

namespace pm {

// Fills scan (whose first file is open) from an EDAX file: 16-bit samples
// when sixteen_bit (extension up2), else 8-bit.
[[nodiscard]] ErrorCode read_edax_scan(Scan& scan, const ScanOpenOptions& options,
                                       bool sixteen_bit);

}  // namespace pm
