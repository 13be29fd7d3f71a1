// Host-side orientation maths: reduction into a rotation group's fundamental
// zone, the disorientation angle, and Bunge Euler angles. Orientations map
// sample directions to crystal directions; symmetry acts from the left.
#pragma once

#include <cstdint>

#include "phase/quaternion.h"

namespace pm {

// The equivalent o * q with the largest w (ties keep the earliest: the input
// itself, then the operators in table order), as a unit quaternion with w >= 0.
Quat reduce_to_fundamental_zone(const Quat& q, uint32_t rotation_group);

// Angle in [0, pi] of the smallest rotation between q1 and q2 over the group.
// Inputs need not be unit quaternions.
double disorientation_angle(const Quat& q1, const Quat& q2, uint32_t rotation_group);

struct Euler {
  double phi1 = 0, Phi = 0, phi2 = 0;
};

// Bunge angles in radians: phi1, phi2 in [0, 2pi), Phi in [0, pi].
Euler quaternion_to_euler(const Quat& q);

}  // namespace pm
