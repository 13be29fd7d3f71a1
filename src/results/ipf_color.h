// Inverse-pole-figure colours: one unit crystal direction to an RGB colour
// under a phase's IpfKey, in the scheme the key was built for.
#pragma once

#include <array>
#include <cstdint>

#include "phase/lambert.h"
#include "results/ipf_key.h"

namespace pm {

using Rgb = std::array<float, 3>;  // nominally in [0, 1]; callers clamp

// The traditional triangle colouring of a Laue class 1..11.
Rgb classic_ipf_color(const Vec3& d, uint32_t laue_class);

// The colour of d under the key's scheme. Allocates nothing.
Rgb ipf_color(const IpfKey& key, const Vec3& d);

// HSL (h turns, saturation 1, l) to RGB in 64-bit floats.
std::array<double, 3> hsl_to_rgb(double h, double l);

// A colour channel as a byte: round(clamp(c, 0, 1) * 255), the clamp
// preferring numbers (NaN gives 255), the product a 32-bit float, ties away
// from zero.
uint8_t channel_byte(float c);

// The rotation of v by the quaternion (w, u): v + w t + u x t, t = 2 u x v.
Vec3 rotate_by(const Quat& q, const Vec3& v);

}  // namespace pm
