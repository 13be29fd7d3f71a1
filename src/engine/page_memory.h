// Whole-page memory for large host blocks, straight from the kernel.
#pragma once

#include <cstddef>

namespace pm {

// Maps `bytes` (rounded up to whole pages) of zeroed, readable and writable
// memory; null when the kernel refuses or `bytes` is 0.
void* map_pages(size_t bytes);

// Returns a block from map_pages with the size it was asked with. Accepts null.
void unmap_pages(void* block, size_t bytes);

}  // namespace pm
