// Raw reading of stored patterns: an ascending list of cells into one buffer,
// pattern after pattern, in the scan's pixel type and host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/error.h"
#include "scan/scan.h"

namespace pm {

// out_len must be n × the pattern bytes (BadLength). Cells must be below
// rows × cols (OutOfRange) and strictly ascending (CellsNotAscending); the
// whole list is checked before anything is read. A missing pattern of an
// offset table is read as zeros.
[[nodiscard]] ErrorCode read_scan_patterns(Scan& scan, const uint64_t* cells, size_t n, void* out,
                                           uint64_t out_len);

}  // namespace pm
