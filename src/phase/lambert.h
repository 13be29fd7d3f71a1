// The square equal-area (Lambert) projection of the master sheets, reading a
// master in a direction, and standardising sheets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pm {

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

inline constexpr double kLambertS = 1.2533141373155003;  // sqrt(pi / 2)

// Unit vector to square coordinates (u, v) in [-1, 1]^2; the hemisphere is
// the sign of z. Near the poles the point is the centre.
void lambert_forward(const Vec3& d, double* u, double* v);

// Square coordinates and a hemisphere (north: z >= 0) to a unit vector.
Vec3 lambert_inverse(double u, double v, bool north);

// The master's value in direction d, bilinear on the sheet of d's hemisphere
// (the southern one when z < 0).
double master_value(const float* sheets, uint32_t side, const Vec3& d);

// In place: zero mean and unit standard deviation (scale 1 for a constant set).
void standardize(float* values, size_t n);

}  // namespace pm
