/*
 * Turns tilt, elevation and a rotation vector into one matrix, from which the other functions take
 * what they need. The offset of pixel (0, 0) uses the unrounded binned size, while the GPU model
 * uses the whole-pixel size and mask. The per-cell shift starts from that same offset and corrects
 * it for the beam position. Values are narrowed to f32 as the last step.
 */
#include "prep/detector_model.h"

#include <cmath>

#include "engine/engine.h"

namespace pm {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

// Unrounded binned size (Hb, Wb) of the stored patterns.
struct UnroundedSize {
  double height = 0;
  double width = 0;
};

// The fraction is kept so that rounding the size does not move the pattern centre: 60 stored rows
// at factor 8 give 7.5, not 8.
UnroundedSize unrounded_size(const ScanHeader& header, double factor) {
  return UnroundedSize{header.height / factor, header.width / factor};
}

Vec3d frame_vector(const Mat3d& m, const Geometry& g, const UnroundedSize& size) {
  // With Hb = 60 and pc_y = 0.5, the row part is 0.5 − 30 = −29.5. The distance scales with the
  // height, not the width.
  const Vec3d d{0.5 - g.pc_y * size.height, 0.5 - g.pc_x * size.width, g.pc_z * size.height};
  Vec3d t{};
  for (int i = 0; i < 3; ++i) t[i] = m[i][0] * d[0] + m[i][1] * d[1] + m[i][2] * d[2];
  return t;
}

}  // namespace

Mat3d detector_rotation(const Geometry& geometry) {
  const double phi = (geometry.elevation_deg - geometry.tilt_deg) * kDegToRad;
  const double rx = geometry.rotation[0], ry = geometry.rotation[1], rz = geometry.rotation[2];
  const double theta = std::sqrt(rx * rx + ry * ry + rz * rz);
  // sin(θ/2)/θ, from its series where dividing by θ would lose the digits.
  const double k = theta < 1e-6 ? 0.5 - theta * theta / 48.0 : std::sin(0.5 * theta) / theta;
  const double w = std::cos(0.5 * theta), x = k * rx, y = k * ry, z = k * rz;
  // (w, x, y, z) is the unit quaternion of the rotation, expanded to its matrix.
  const Mat3d r{{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                 {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                 {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
  const double s = std::sin(phi), c = std::cos(phi);
  Mat3d m{};
  // This is S·R written out, with S having rows (−s, 0, c), (0, 1, 0) and (−c, 0, −s). For φ = 0
  // and no rotation, the row axis becomes (0, 0, −1) and the normal (1, 0, 0).
  for (int j = 0; j < 3; ++j) {
    m[0][j] = c * r[2][j] - s * r[0][j];
    m[1][j] = r[1][j];
    m[2][j] = -c * r[0][j] - s * r[2][j];
  }
  return m;
}

Result<Vec3d> detector_frame(const Engine& engine, const Geometry& geometry, PatternVariant variant) {
  Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return header.error();
  const double f = variant_factor(engine, variant);
  return frame_vector(detector_rotation(geometry), geometry, unrounded_size(header.value(), f));
}

Result<DetectorModel> detector_uniform(const Engine& engine, PatternVariant variant) {
  Result<PatternSize> size = binned_pattern_size(engine, variant);
  if (!size.ok()) return size.error();
  DetectorModel model;
  model.height = size.value().height;
  model.width = size.value().width;
  const Mat3d m = detector_rotation(engine.geometry);
  for (int i = 0; i < 3; ++i) {
    model.c0[i] = static_cast<float>(m[i][0]);
    model.c1[i] = static_cast<float>(m[i][1]);
    model.c2[i] = static_cast<float>(m[i][2]);
  }
  if (engine.settings.mask) {
    const double h = model.height, w = model.width;
    // The radius is a fraction of half the shorter side: 60 × 80 with mask_radius 1 gives centre
    // (29.5, 39.5) and a stored square of 900.
    const double radius = engine.settings.mask_radius * 0.5 * (h < w ? h : w);
    model.mask[0] = static_cast<float>((h - 1) / 2);
    model.mask[1] = static_cast<float>((w - 1) / 2);
    model.mask[2] = static_cast<float>(radius * radius);
  }
  return model;
}

Result<std::array<float, 3>> pattern_centre_shift(const Engine& engine, const Geometry& geometry, uint64_t cell,
                                                  PatternVariant variant) {
  Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return header.error();
  const ScanHeader& h = header.value();
  const double f = variant_factor(engine, variant);
  Vec3d t = frame_vector(detector_rotation(geometry), geometry, unrounded_size(h, f));
  const double p = geometry.pixel_size_um;
  // The comparison is false for a NaN pixel size too, and the column test guards the division and
  // remainder below.
  if (p > 0 && h.cols != 0) {
    const double i = static_cast<double>(cell / h.cols), j = static_cast<double>(cell % h.cols);
    // Subtracting 1.0 makes the centre a double, so half rows survive. Row 60 of 101 lies 10 steps
    // from the centre; at 2 µm a step, 50 µm pixels and factor 4, with sign +1, t[0] drops by 20 /
    // 200 = 0.1 pixel.
    const double dy = (i - (h.rows - 1.0) / 2) * engine.settings.scan_y_sign * geometry.step_y_um;
    const double dx = (j - (h.cols - 1.0) / 2) * engine.settings.scan_x_sign * geometry.step_x_um;
    t[0] -= dy / (f * p);
    t[1] -= dx / (f * p);
  }
  return std::array<float, 3>{static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2])};
}

DetP detp_from_model(const DetectorModel& model) {
  DetP p;
  p.pat_h = model.height;
  p.pat_w = model.width;
  // The record's vectors have four lanes; the loop fills three and leaves the fourth 0, including
  // the curvature scale in mask[3].
  for (int i = 0; i < 3; ++i) {
    p.c0[i] = model.c0[i];
    p.c1[i] = model.c1[i];
    p.c2[i] = model.c2[i];
    p.mask[i] = model.mask[i];
  }
  return p;
}

}  // namespace pm
