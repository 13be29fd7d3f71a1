// The buffer check of the matching exports, made before any setting is
// looked at.
#pragma once

#include <cstdint>

#include "engine/error.h"

namespace pm {

// BadLength unless out_len = n × phases × 8 (the product checked, so a size
// that wraps never passes) and, for n > 0, both buffers are given.
[[nodiscard]] ErrorCode check_index_cells_buffers(const uint64_t* cells, uint64_t n, const float* out,
                                                  uint64_t out_len, uint64_t phases);

}  // namespace pm
