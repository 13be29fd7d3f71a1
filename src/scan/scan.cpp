/*
 * Multiplies height, width and sample size with overflow checks; read_scan_patterns rejects a
 * zero.
 */
#include "scan/scan.h"

#include "scan/checked_size.h"

namespace pm {

uint64_t pattern_bytes(const ScanHeader& header) {
  auto bytes = checked_mul(header.height, header.width, bytes_per_sample(header.pixel_type), 1);
  return bytes ? *bytes : 0;
}

}  // namespace pm
