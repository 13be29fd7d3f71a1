// The PCA basis a dictionary entry carries: the learned components, every
// entry's coefficients on them, and the key of what they were learned from.
#pragma once

#include <cstdint>

#include "gpu/session.h"

namespace pm {

// What a basis was learned from; floats compare exactly.
struct PcaKey {
  uint32_t grid = 0;
  uint32_t k = 0;
  uint32_t epochs = 0;
  uint32_t master_generation = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  float c0[3] = {0, 0, 0};
  float c1[3] = {0, 0, 0};
  float c2[3] = {0, 0, 0};
  float mask[3] = {0, 0, 0};  // centre row, centre column, squared radius
  float t0[3] = {0, 0, 0};
  uint8_t variant = 0;
  uint8_t valid = 0;

  bool operator==(const PcaKey&) const = default;
};

struct PcaBasis {
  BufferSlot basis;         // k rows of p floats, orthonormal
  BufferSlot coefficients;  // k floats per dictionary entry
  PcaKey key;
};

}  // namespace pm
