// The detector model: how a detector pixel of a pattern variant maps to a
// direction in the sample frame, and the uniform record of the `detector`
// WGSL module.
//
// Pixels are addressed (row, col) with centres at integer coordinates, row 0
// at the top. The pattern centre (x, y, z) puts the point nearest the source
// at (y·Hb − 0.5, x·Wb − 0.5), z·Hb pixels away, where Hb × Wb is the
// unrounded binned size. The detector frame M = S·R turns detector axes
// (row, column, normal) into sample directions: R is the rotation of the
// detector rotation vector and S tilts by φ = elevation − tilt. Pixel (row,
// col) lies at u = c0·row + c1·col + t, with c0, c1, c2 the columns of M.
// Everything is computed in doubles; only what the GPU reads is f32.
#pragma once

#include <array>
#include <cstdint>

#include "engine/error.h"
#include "engine/geometry.h"
#include "prep/binning.h"

namespace pm {

struct Engine;

using Vec3d = std::array<double, 3>;
using Mat3d = std::array<std::array<double, 3>, 3>;  // rows

// What every detector kernel needs of a variant.
struct DetectorModel {
  float c0[3] = {0, 0, 0};  // row step
  float c1[3] = {0, 0, 0};  // column step
  float c2[3] = {0, 0, 0};  // detector normal
  uint32_t height = 0;      // H
  uint32_t width = 0;       // W
  // Mask centre row and column and squared radius; all 0 with the mask off.
  float mask[3] = {0, 0, 0};
};

// The uniform record of the `detector` module (144 bytes). Each dispatching
// stage says which fields its kernels read.
struct DetP {
  uint32_t n_items = 0;
  uint32_t pat_h = 0;
  uint32_t pat_w = 0;
  uint32_t side = 0;
  uint32_t grid_x = 0;
  uint32_t n_chunks = 0;
  uint32_t flags = 0;
  uint32_t n_bins = 0;
  uint32_t n_dict = 0;
  uint32_t dict0 = 0;
  uint32_t n_exp = 0;
  uint32_t out0 = 0;
  float c0[4] = {0, 0, 0, 0};
  float c1[4] = {0, 0, 0, 0};
  float c2[4] = {0, 0, 0, 0};
  float mask[4] = {0, 0, 0, 0};  // centre row, centre column, squared radius, start curvature scale
  float num[4] = {0, 0, 0, 0};
  float t0[4] = {0, 0, 0, 0};
};
static_assert(sizeof(DetP) == 144);

// M = S·R for the geometry's tilt, elevation and rotation vector.
Mat3d detector_rotation(const Geometry& geometry);

// t = M·(0.5 − y·Hb, 0.5 − x·Wb, z·Hb): from the source to pixel (0, 0) of
// the variant, in its pixels. NoScan without a pattern source; the minimum
// size is not checked.
Result<Vec3d> detector_frame(const Engine& engine, const Geometry& geometry, PatternVariant variant);

// The engine geometry's vectors, the variant's pattern size and the mask of
// the `mask` settings. NoScan, or PatternTooSmall below 4 × 4.
Result<DetectorModel> detector_uniform(const Engine& engine, PatternVariant variant);

// The detector position of a map cell: t moved against the beam's offset
// from the map centre, in pixels of the variant. Every cell gets t when the
// pixel size is not set (not > 0, NaN included).
Result<std::array<float, 3>> pattern_centre_shift(const Engine& engine, const Geometry& geometry, uint64_t cell,
                                                  PatternVariant variant);

// A DetP carrying the model's vectors, pattern size and mask; other fields 0.
DetP detp_from_model(const DetectorModel& model);

}  // namespace pm
