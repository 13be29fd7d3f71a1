// The orientations of a dictionary: a cubochoric grid of the rotation space
// (faces included), kept where it lies in the fundamental zone of a rotation
// group and put into a fixed pseudo-random order.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/error.h"
#include "phase/quaternion.h"

namespace pm {

// The semi-edge of the cubochoric cube as this system writes it (slightly
// above pi^(2/3) / 2, so the faces map just onto the ball's surface).
inline constexpr double kCubochoricSemiEdge = 1.072514698555548;

// The unit quaternion (w >= 0) of cube point c (|c_i| <= the semi-edge) by
// the equal-volume cube-to-ball map and the homochoric inverse, in doubles.
Quat cubochoric_to_quaternion(double cx, double cy, double cz);

// Whether q (unit, w >= 0) lies in the fundamental zone of the rotation
// group: no operator but the identity raises |w| above q's own (1e-9 slack,
// so boundary points are kept, possibly with their twins).
bool in_fundamental_zone(const Quat& q, uint32_t rotation_group);

// The dictionary of grid N (N >= 1) for a rotation group 1..11: four floats
// (w, x, y, z) per orientation, shuffled by a fixed generator so that every
// contiguous chunk is spread over orientation space. OutOfMemory when the
// list cannot grow.
Result<std::vector<float>> build_dictionary_grid(uint32_t rotation_group, uint32_t n);

}  // namespace pm
