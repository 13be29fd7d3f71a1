/*
 * Finds by sampling which symmetry operators a master pattern follows. Master values at a fixed
 * set of directions form a reference list; for each candidate matrix the same directions are
 * transformed, sampled again and correlated with that list. Candidates that pass collect in a
 * local vector, which becomes master.operators at the end.
 */
#include "phase/symmetry_detection.h"

#include <cmath>
#include <new>
#include <vector>

#include "engine/random.h"
#include "phase/lambert.h"
#include "phase/quaternion.h"
#include "phase/symmetry.h"

namespace pm {

ErrorCode detect_master_symmetry(MasterPattern& master) {
  // The same sample directions for every phase.
  RandomGenerator rng = RandomGenerator::from_state(0x22118258a9d111a0ULL, 0x346edce5f713f8edULL,
                                                    0x1e9a57bc80e6721dULL, 0x2d160e7e5c3f42caULL);
  constexpr double kTwoPi = 2 * 3.141592653589793;
  try {
    std::vector<Vec3> dirs(kSymmetrySamples);
    std::vector<double> a(kSymmetrySamples), b(kSymmetrySamples);
    double mean_a = 0;
    for (int i = 0; i < kSymmetrySamples; ++i) {
      // Uniform z with uniform phi covers the sphere evenly by area; a uniform polar angle would
      // crowd the poles.
      const double z = 2 * rng.uniform() - 1;
      const double phi = kTwoPi * rng.uniform();
      const double rho = std::sqrt(std::max(0.0, 1 - z * z));
      dirs[i] = {rho * std::cos(phi), rho * std::sin(phi), z};
      a[i] = master_value(master.sheets.data(), master.side, dirs[i]);
      mean_a += a[i];
    }
    mean_a /= kSymmetrySamples;
    double saa = 0;
    for (double v : a) saa += (v - mean_a) * (v - mean_a);

    std::vector<Matrix3> found;
    // The Laue class serves as a rotation group number, which works because both numberings run in
    // step.
    for (const Quat& q : symmetry_operators(master.laue_class)) {
      double r[9];
      quat_to_matrix(q, r);
      // With s = -1, the 180° turn about z, diag(-1, -1, 1), becomes the mirror diag(1, 1, -1).
      for (double s : {1.0, -1.0}) {
        double mean_b = 0;
        for (int i = 0; i < kSymmetrySamples; ++i) {
          const Vec3& d = dirs[i];
          const Vec3 rd{s * (r[0] * d.x + r[1] * d.y + r[2] * d.z),
                        s * (r[3] * d.x + r[4] * d.y + r[5] * d.z),
                        s * (r[6] * d.x + r[7] * d.y + r[8] * d.z)};
          b[i] = master_value(master.sheets.data(), master.side, rd);
          mean_b += b[i];
        }
        mean_b /= kSymmetrySamples;
        double sab = 0, sbb = 0;
        for (int i = 0; i < kSymmetrySamples; ++i) {
          sab += (a[i] - mean_a) * (b[i] - mean_b);
          sbb += (b[i] - mean_b) * (b[i] - mean_b);
        }
        // If either sum of squares is zero, so is sab, and the floor makes the result 0 instead of
        // 0/0.
        const double ncc = sab / std::sqrt(std::max(saa * sbb, 1e-300));
        if (ncc > kSymmetryNccThreshold) {
          Matrix3 m;
          for (int e = 0; e < 9; ++e) m[e] = s * r[e];
          found.push_back(m);
        }
      }
    }
    // Assigned only after all tests, so an allocation failure above leaves the earlier list in
    // place.
    master.operators = std::move(found);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  return ErrorCode::None;
}

}  // namespace pm
