/*
 * Maps unit directions to the square equal-area sheet and back, and reads stored sheets along a
 * direction. The forward map ignores the sign of z, so master_value picks the hemisphere by
 * offsetting the sheet pointer, and lambert_inverse takes it as a flag. The two maps must stay
 * inverses, because sheets are unfolded through one and looked up through the other.
 */
#include "phase/lambert.h"

#include <algorithm>
#include <cmath>

namespace pm {

namespace {
constexpr double kPi = 3.141592653589793;
}

void lambert_forward(const Vec3& d, double* u, double* v) {
  const double az = std::fabs(d.z);
  if (az >= 0.99999999999999) {
    *u = 0;
    *v = 0;
    return;
  }
  // q is 0 at the pole and sqrt(pi / 2) on the equator, which the division by kLambertS turns into
  // 1: (1, 0, 0) gives u = 1, v = 0.
  const double q = std::sqrt(std::max(0.0, (1 - az) * kPi / 2));
  const double ax = std::fabs(d.x), ay = std::fabs(d.y);
  double U, V;
  if (ay <= ax) {
    U = q;
    V = (4 * q / kPi) * std::atan2(ay, std::max(ax, 1e-300));
  } else {
    V = q;
    U = (4 * q / kPi) * std::atan2(ax, std::max(ay, 1e-300));
  }
  *u = (std::signbit(d.x) && d.x != 0 ? -U : U) / kLambertS;
  *v = (std::signbit(d.y) && d.y != 0 ? -V : V) / kLambertS;
}

Vec3 lambert_inverse(double u, double v, bool north) {
  const double a = std::fabs(v) * kLambertS;
  const double b = std::fabs(u) * kLambertS;
  const double m = std::max(a, b);
  if (m == 0) return {0, 0, north ? 1.0 : -1.0};
  const double t = kPi * std::min(a, b) / (4 * m);
  const double r = (2 * m / kPi) * std::sqrt(std::max(0.0, kPi - m * m));
  double x, y;
  if (b >= a) {
    x = r * std::cos(t);
    y = r * std::sin(t);
  } else {
    x = r * std::sin(t);
    y = r * std::cos(t);
  }
  if (u < 0) x = -x;
  if (v < 0) y = -y;
  const double zabs = 1 - 2 * m * m / kPi;
  Vec3 d{x, y, north ? zabs : -zabs};
  const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  if (n != 0) {
    d.x /= n;
    d.y /= n;
    d.z /= n;
  }
  return d;
}

double master_value(const float* sheets, uint32_t side, const Vec3& d) {
  if (side == 0) return 0;
  double u, v;
  lambert_forward(d, &u, &v);
  // A NaN coordinate would pass through the clamp and make the integer casts undefined, so it
  // reads the centre.
  if (std::isnan(u) || std::isnan(v)) u = v = 0;
  const double last = static_cast<double>(side) - 1;
  const double p = std::clamp((u + 1) / 2 * last, 0.0, last);
  const double q = std::clamp((v + 1) / 2 * last, 0.0, last);
  const size_t plane = static_cast<size_t>(side) * side;
  const float* m = sheets + (d.z < 0 ? plane : 0);
  const uint32_t j0 = static_cast<uint32_t>(p), i0 = static_cast<uint32_t>(q);
  // On the last row or column the neighbour is the pixel itself. With side 5, u = 0.25 gives p =
  // 2.5, so columns 2 and 3 count half each.
  const uint32_t j1 = std::min(j0 + 1, side - 1), i1 = std::min(i0 + 1, side - 1);
  const double fx = p - j0, fy = q - i0;
  auto at = [&](uint32_t i, uint32_t j) { return static_cast<double>(m[static_cast<size_t>(i) * side + j]); };
  return (1 - fy) * ((1 - fx) * at(i0, j0) + fx * at(i0, j1)) +
         fy * ((1 - fx) * at(i1, j0) + fx * at(i1, j1));
}

void standardize(float* values, size_t n) {
  if (n == 0) return;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += values[i];
  const double mean = sum / static_cast<double>(n);
  double var = 0;
  for (size_t i = 0; i < n; ++i) {
    const double dv = values[i] - mean;
    var += dv * dv;
  }
  var /= static_cast<double>(n);
  const double scale = var > 0 ? 1 / std::sqrt(var) : 1.0;
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<float>(scale * (values[i] - mean));
}

}  // namespace pm
