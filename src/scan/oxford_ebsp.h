// Oxford ebsp pattern files: a version word, a table of per-pattern offsets,
// then pattern records (record header, samples, beam-position trailer).
#pragma once

#include "engine/error.h"
#include "scan/scan.h"

namespace pm {

// Fills scan (whose first file is open) from an Oxford ebsp file.
[[nodiscard]] ErrorCode read_oxford_ebsp(Scan& scan, const ScanOpenOptions& options);

}  // namespace pm
