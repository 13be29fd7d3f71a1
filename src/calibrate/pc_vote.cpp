/*
 * Turns a matrix of scores, one row per sample and one column per grid cell, into a single peak
 * position. Each row is sorted and its best cells become weighted ballots; the ballots are
 * splatted as Gaussians into a density whose peak gives a first centre. The ballots near that
 * centre give a weighted mean, the ballots near the mean are splatted again into a separate grid,
 * and the peak of that second grid is the answer. Cells are numbered with x fastest, then y, then
 * z, and every function here relies on that numbering. Ballot positions and peaks are in cells;
 * spacing is used for distances and kernel widths.
 */
#include "calibrate/pc_vote.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include "engine/settings.h"

namespace pm {

namespace {

int64_t nearest(double v) { return static_cast<int64_t>(std::round(v)); }

// Reach of the kernel in cells: three widths rounded up, never past the
// axis's far end, taken in doubles so that a huge width cannot overflow.
int64_t reach(double sigma, uint32_t n) {
  // An axis of one cell has no neighbour to reach, and for n = 0 the subtraction below would wrap.
  if (n < 2) return 0;
  const double r = std::ceil(3.0 * sigma);
  const double cap = static_cast<double>(n - 1);
  // Negated so that a NaN width also takes the cap and never meets the integer cast. A sigma of
  // 0.75 gives ceil(2.25) = 3 cells; a sigma of 2 on a 5-cell axis asks for 6 and gets 4.
  if (!(r < cap)) return static_cast<int64_t>(n - 1);
  return static_cast<int64_t>(r);
}

// The differences are scaled to the units of spacing before squaring, so the sign of a descending
// axis drops out and an axis of spacing 0 adds nothing.
double distance(const PcBallot& b, const GridPoint& p, const std::array<double, 3>& spacing) {
  const double dx = (b.x - p[0]) * spacing[0];
  const double dy = (b.y - p[1]) * spacing[1];
  const double dz = (b.z - p[2]) * spacing[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// A sample's cell may vote under box suppression only when no cell within
// ±h along every axis scores above it.
bool is_box_maximum(std::span<const float> row, GridDims d, uint64_t j, uint32_t h, float v) {
  // Undoes the cell numbering: with nx = 4 and ny = 3, cell 17 is x = 1, y = 4 % 3 = 1, z = 17 /
  // 12 = 1. The 64-bit product keeps nx · ny from wrapping.
  const int64_t ix = static_cast<int64_t>(j % d.nx);
  const int64_t iy = static_cast<int64_t>((j / d.nx) % d.ny);
  const int64_t iz = static_cast<int64_t>(j / (uint64_t{d.nx} * d.ny));
  const int64_t hh = h;
  for (int64_t z = std::max<int64_t>(iz - hh, 0); z <= std::min<int64_t>(iz + hh, d.nz - 1); ++z)
    for (int64_t y = std::max<int64_t>(iy - hh, 0); y <= std::min<int64_t>(iy + hh, d.ny - 1); ++y)
      for (int64_t x = std::max<int64_t>(ix - hh, 0); x <= std::min<int64_t>(ix + hh, d.nx - 1); ++x) {
        const uint64_t k = (static_cast<uint64_t>(z) * d.ny + static_cast<uint64_t>(y)) * d.nx +
                           static_cast<uint64_t>(x);
        // An equal neighbour passes, so the cells of a plateau can each vote. A NaN neighbour
        // fails the comparison and suppresses the cell.
        if (!(row[k] <= v)) return false;
      }
  return true;
}

}  // namespace

double kernel_sigma(double kde_sigma, double spacing) {
  // The candidates may run in either direction; the width is in cells.
  const double s = std::fabs(spacing);
  // The floor keeps a kernel from shrinking into a lone cell on a coarse grid: a kde_sigma of 0.01
  // is 2 cells at spacing 0.005, but at 0.05 it would be 0.2 and is raised to 0.75. Zero or NaN
  // spacing gets a width of 1.
  if (s > 0) return std::max(kde_sigma / s, 0.75);
  return 1.0;
}

void splat_ballots(std::span<const PcBallot> ballots, GridDims d, const std::array<double, 3>& sigma,
                   std::span<float> grid) {
  std::fill(grid.begin(), grid.end(), 0.0f);
  // The widths must not be zero; kernel_sigma meets this for positive spacing with its floor and
  // otherwise with 1.
  const double gx = 1.0 / (2 * sigma[0] * sigma[0]);
  const double gy = 1.0 / (2 * sigma[1] * sigma[1]);
  const double gz = 1.0 / (2 * sigma[2] * sigma[2]);
  const int64_t rx = reach(sigma[0], d.nx), ry = reach(sigma[1], d.ny), rz = reach(sigma[2], d.nz);
  for (const PcBallot& b : ballots) {
    const int64_t cx = nearest(b.x), cy = nearest(b.y), cz = nearest(b.z);
    for (int64_t z = std::max<int64_t>(cz - rz, 0); z <= std::min<int64_t>(cz + rz, d.nz - 1); ++z)
      for (int64_t y = std::max<int64_t>(cy - ry, 0); y <= std::min<int64_t>(cy + ry, d.ny - 1); ++y)
        for (int64_t x = std::max<int64_t>(cx - rx, 0); x <= std::min<int64_t>(cx + rx, d.nx - 1); ++x) {
          const double ex = static_cast<double>(x - cx), ey = static_cast<double>(y - cy),
                       ez = static_cast<double>(z - cz);
          // The Gaussian is not normalised, so a ballot adds its full weight at its own cell
          // whatever the widths are.
          const double w = b.weight * std::exp(-(ex * ex * gx + ey * ey * gy + ez * ez * gz));
          const uint64_t k = (static_cast<uint64_t>(z) * d.ny + static_cast<uint64_t>(y)) * d.nx +
                             static_cast<uint64_t>(x);
          grid[k] += static_cast<float>(w);
        }
  }
}

GridPoint grid_peak(std::span<const float> values, GridDims d) {
  uint64_t best = 0;
  // The strict comparison keeps the lowest cell among equals, so an all-zero grid peaks at cell 0.
  for (uint64_t k = 1; k < values.size(); ++k)
    if (values[k] > values[best]) best = k;
  const uint64_t ix = best % d.nx, iy = (best / d.nx) % d.ny, iz = best / (uint64_t{d.nx} * d.ny);
  // Vertex of the parabola through the peak and its two neighbours, which sit one stride away. At
  // an end of the axis one neighbour does not exist, so the offset is 0. Values 1, 3, 2 give den =
  // -3 and 0.5 · (1 - 2) / -3 = 0.17 of a cell towards the larger neighbour.
  auto offset = [&](uint64_t i, uint32_t n, uint64_t stride) {
    if (n <= 2 || i == 0 || i + 1 >= n) return 0.0;
    const double vm = values[best - stride], v0 = values[best], vp = values[best + stride];
    const double den = vm - 2 * v0 + vp;
    // A flat or NaN curvature has no usable vertex and would divide by about zero.
    if (!(den < -1e-15)) return 0.0;
    return std::clamp(0.5 * (vm - vp) / den, -0.5, 0.5);
  };
  return {static_cast<double>(ix) + offset(ix, d.nx, 1),
          static_cast<double>(iy) + offset(iy, d.ny, d.nx),
          static_cast<double>(iz) + offset(iz, d.nz, uint64_t{d.nx} * d.ny)};
}

Result<GridPoint> vote_pattern_centre(const Settings& settings, std::span<const float> scores, uint64_t n,
                                      GridDims d, const std::array<double, 3>& spacing,
                                      std::span<float> density, uint32_t counts[2]) {
  const uint64_t k_cells = d.cells();
  const std::array<double, 3> sigma{kernel_sigma(settings.pc_kde_sigma, spacing[0]),
                                    kernel_sigma(settings.pc_kde_sigma, spacing[1]),
                                    kernel_sigma(settings.pc_kde_sigma, spacing[2])};
  const uint64_t top = std::min<uint64_t>(settings.pc_top_k, k_cells);
  // Half of the suppression window: a pc_nms of 3 looks one cell to either side. Below 2 the box
  // test is skipped altogether.
  const uint32_t h = settings.pc_nms / 2;
  try {
    // Cells are listed as 32-bit numbers, so the grid must have fewer than 2^32 cells. The list is
    // allocated once and refilled for each sample.
    std::vector<uint32_t> order(static_cast<size_t>(k_cells));
    std::vector<PcBallot> ballots;
    for (uint64_t s = 0; s < n; ++s) {
      const std::span<const float> row = scores.subspan(static_cast<size_t>(s * k_cells),
                                                        static_cast<size_t>(k_cells));
      float best = -std::numeric_limits<float>::infinity();
      for (float v : row)
        if (v > best) best = v;
      std::iota(order.begin(), order.end(), 0u);
      // Highest first; equal scores keep ascending cells; NaN sorts last.
      auto key = [&](uint32_t j) {
        const float v = row[j];
        return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v;
      };
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) > key(b); });
      // The gate is relative to the sample's own best score: a pc_gate of 0.8 and a best of 0.5
      // admit scores from 0.4 up.
      const double gate = settings.pc_gate * static_cast<double>(best);
      uint64_t cast = 0;
      for (uint32_t j : order) {
        if (cast >= top) break;
        const float v = row[j];
        // The list descends, so the first score that is not positive or misses the gate ends the
        // sample; NaN fails here too.
        if (!(v > 0 && static_cast<double>(v) >= gate)) break;
        // A suppressed cell is skipped without counting towards top, so the search goes on to
        // lower scores until enough cells have voted.
        if (settings.pc_nms >= 2 && !is_box_maximum(row, d, j, h, v)) continue;
        ballots.push_back({static_cast<double>(j % d.nx), static_cast<double>((j / d.nx) % d.ny),
                           static_cast<double>(j / (uint64_t{d.nx} * d.ny)), static_cast<double>(v)});
        ++cast;
      }
    }
    counts[0] = static_cast<uint32_t>(ballots.size());
    // Set before the early return below, so that a vote without ballots reports no inliers.
    counts[1] = 0;
    splat_ballots(ballots, d, sigma, density);
    const GridPoint p1 = grid_peak(density, d);
    // The density is all zero here, which makes p1 the grid's origin.
    if (ballots.empty()) return p1;

    const double r = settings.pc_inlier_radius;
    double sw = 0, mx = 0, my = 0, mz = 0;
    for (const PcBallot& b : ballots) {
      if (distance(b, p1, spacing) <= r) {
        sw += b.weight;
        mx += b.weight * b.x;
        my += b.weight * b.y;
        mz += b.weight * b.z;
      }
    }
    // With no ballot weight within the radius of the peak, the peak itself stands in for the mean
    // and the division by zero is avoided.
    const GridPoint m = sw > 0 ? GridPoint{mx / sw, my / sw, mz / sw} : p1;
    std::vector<PcBallot> inliers;
    // Membership is tested afresh around the mean, so this set can differ from the one that formed
    // the mean.
    for (const PcBallot& b : ballots)
      if (distance(b, m, spacing) <= r) inliers.push_back(b);
    counts[1] = static_cast<uint32_t>(inliers.size());
    if (inliers.empty()) return m;
    // A grid of its own, because density has to keep the splat of all the ballots for the caller.
    std::vector<float> tmp(static_cast<size_t>(k_cells));
    splat_ballots(inliers, d, sigma, tmp);
    return grid_peak(tmp, d);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
}

}  // namespace pm
