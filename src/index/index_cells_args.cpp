/*
 * Compares the checked float count with out_len before looking at the pointers, so an empty batch
 * passes with null buffers as long as out_len is 0.
 */
#include "index/index_cells_args.h"

#include "scan/checked_size.h"

namespace pm {

ErrorCode check_index_cells_buffers(const uint64_t* cells, uint64_t n, const float* out, uint64_t out_len,
                                    uint64_t phases) {
  const std::optional<uint64_t> floats = checked_mul(n, phases, 8, 1);
  if (!floats || *floats != out_len) return ErrorCode::BadLength;
  if (n > 0 && (cells == nullptr || out == nullptr)) return ErrorCode::BadLength;
  return ErrorCode::None;
}

}  // namespace pm
