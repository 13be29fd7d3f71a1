// The records of one matching run: the options it runs with and its result
// per cell and phase.
#pragma once

#include <cstdint>

namespace pm {

// What matching one cell against one phase gives. The orientation is the
// refined unit quaternion as the GPU left it (not reduced, sign as it came);
// last_step is the size in radians of the last refinement step that improved
// the NCC (0 when none did). A run of n cells over P phases yields P·n
// records, phase-major: record p·n + i is cell i against phase p.
struct CellMatch {
  float w = 1, x = 0, y = 0, z = 0;
  float ncc = 0;
  float nmi = 0;
  float last_step = 0;
  float z_score = 0;
};
static_assert(sizeof(CellMatch) == 32);

// Options of one matching run: bandwidth 8..256, dictionary grid 2..200 and
// the method (IndexMethod's numbers: 0 spherical, 1 dictionary, 2 pca).
struct MatchOptions {
  uint32_t bandwidth = 64;
  uint32_t dict_grid = 30;
  uint8_t method = 0;

  bool operator==(const MatchOptions&) const = default;
};

}  // namespace pm
