// Installing a pattern set given by the host as the engine's source.
#pragma once

#include <cstdint>

#include "engine/error.h"

namespace pm {

struct Engine;

// Copies byte_length bytes of rows × cols patterns of height × width samples
// of pixel_type into a new source. UnsupportedPixelType, BadShape and
// BadLength leave the previous source untouched; OutOfMemory from the cell
// results leaves the new set installed.
[[nodiscard]] ErrorCode set_patterns(Engine& engine, const void* data, uint64_t byte_length,
                                     uint32_t pixel_type, uint32_t rows, uint32_t cols,
                                     uint32_t height, uint32_t width);

}  // namespace pm
