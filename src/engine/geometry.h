// The detector geometry: eleven doubles, in the order and layout of the
// public PmGeometry record (88 bytes, field i at offset 8 x i). No field is
// validated; values pass bit for bit.
#pragma once

#include <cstddef>

#include "pallomir.h"

namespace pm {

struct Geometry {
  double pc_x = 0.5;            // fraction of the pattern width, from the left edge
  double pc_y = 0.5;            // fraction of the pattern height, from the top edge
  double pc_z = 0.5;            // detector distance, fraction of the pattern height
  double tilt_deg = 70;         // sample tilt
  double elevation_deg = 0;     // camera elevation
  double rotation[3] = {0, 0, 0};  // detector rotation vector, axis times angle, radians
  double pixel_size_um = 0;     // detector pixel size; 0 = not set
  double step_x_um = 1;         // scan steps, in the unit of the pixel size
  double step_y_um = 1;
};

inline constexpr Geometry kDefaultGeometry{};

static_assert(sizeof(Geometry) == 88 && sizeof(PmGeometry) == 88);
static_assert(offsetof(Geometry, rotation) == 40 && offsetof(PmGeometry, rotation_x) == 40);
static_assert(offsetof(Geometry, step_y_um) == 80 && offsetof(PmGeometry, step_y) == 80);

// Bitwise copies between the engine's record and the public one.
void geometry_to_record(const Geometry& geometry, PmGeometry& record);
void geometry_from_record(const PmGeometry& record, Geometry& geometry);

}  // namespace pm
