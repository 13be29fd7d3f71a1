// Which operators of a master's Laue class the master pattern obeys: the
// master is compared with rotated copies of itself over fixed sample
// directions, proper (s = +1) and improper (s = -1) forms of each rotation.
#pragma once

#include "engine/error.h"
#include "phase/master_pattern.h"

namespace pm {

inline constexpr int kSymmetrySamples = 1500;
inline constexpr double kSymmetryNccThreshold = 0.97;

// Fills master.operators with every s * R whose copy correlates above the
// threshold, in table order with +1 before -1. OutOfMemory.
[[nodiscard]] ErrorCode detect_master_symmetry(MasterPattern& master);

}  // namespace pm
