// A master pattern as the loaders return it: two square equal-area sheets
// (northern first, each side x side, row-major, rows along a direction's y
// and columns along its x) standardised together, with its crystal numbers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pm {

using Matrix3 = std::array<double, 9>;  // row-major, acts on column vectors

struct MasterPattern {
  std::string name;             // filled by pm_add_phase
  std::vector<float> sheets;    // 2 * side * side
  double voltage = 0;           // kV, 0 when not given
  const char* source = "";      // "emsoft" or "vendrel"
  std::vector<Matrix3> operators;  // filled by the symmetry detection
  uint32_t side = 0;
  uint32_t point_group = 0;
  uint32_t space_group = 0;
  uint8_t laue_class = 1;
  uint8_t rotation_group = 1;
};

}  // namespace pm
