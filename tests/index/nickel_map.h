// The crystal map stored with the nickel sample scan, for tests that compare
// indexed orientations with it.
#pragma once

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/python_fixtures.h"

namespace pm_test {

// q of Bunge angles by the library's rule.
inline std::array<float, 4> bunge_quaternion(double phi1, double Phi, double phi2) {
  const double s = (phi1 + phi2) / 2, d = (phi1 - phi2) / 2;
  return {float(std::cos(Phi / 2) * std::cos(s)), float(-std::sin(Phi / 2) * std::cos(d)),
          float(-std::sin(Phi / 2) * std::sin(d)), float(-std::cos(Phi / 2) * std::sin(s))};
}

// phi1, Phi, phi2 of the nine cells of the kikuchipy file's crystal map.
inline std::vector<std::array<double, 3>> crystal_map(const std::string& file) {
  const std::string command = std::string(PALLOMIR_PYTHON) +
                              " -c \"import h5py,sys;g=h5py.File(sys.argv[1])['Scan 1/EBSD/CrystalMap/crystal_map/data'];"
                              "[print(repr(float(a)),repr(float(b)),repr(float(c))) for a,b,c in zip(g['phi1'],g['Phi'],g['phi2'])]\" '" +
                              file + "'";
  std::vector<std::array<double, 3>> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<double, 3> e;
  while (std::fscanf(pipe, "%lf %lf %lf", &e[0], &e[1], &e[2]) == 3) out.push_back(e);
  pclose(pipe);
  return out;
}

}  // namespace pm_test
