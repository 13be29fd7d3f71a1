// The ballot vote of a pattern-centre level: every fit sample votes for its
// best cells, the ballots are spread into a smooth density over the
// candidate grid, and the density's peak, refined by the ballots near it,
// is the level's peak. Host only, in doubles.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/error.h"

namespace pm {

struct Settings;

struct GridDims {
  uint32_t nx = 1, ny = 1, nz = 1;
  uint64_t cells() const { return uint64_t{nx} * ny * nz; }
};

struct PcBallot {
  double x, y, z;  // whole-number grid coordinates of the voted cell
  double weight;   // the sample's score there
};

using GridPoint = std::array<double, 3>;

// Kernel width in cells along an axis of the given spacing (pattern-centre
// units between neighbouring candidates; 0 for an axis of one step).
double kernel_sigma(double kde_sigma, double spacing);

// Sets grid (K values) to the sum of every ballot's Gaussian of widths sigma,
// each cut at three widths (and at the grid's edges).
void splat_ballots(std::span<const PcBallot> ballots, GridDims dims, const std::array<double, 3>& sigma,
                   std::span<float> grid);

// The first maximum of values, with a parabolic offset of at most half a cell
// along each axis on which it has two neighbours that bend down around it.
GridPoint grid_peak(std::span<const float> values, GridDims dims);

// The vote over an N × K sample-major score matrix: fills density (K values)
// with the splat of every ballot, writes {ballots, inliers} into counts and
// returns the peak in fractional grid coordinates. OutOfMemory only.
[[nodiscard]] Result<GridPoint> vote_pattern_centre(const Settings& settings, std::span<const float> scores,
                                                    uint64_t n, GridDims dims,
                                                    const std::array<double, 3>& spacing,
                                                    std::span<float> density, uint32_t counts[2]);

}  // namespace pm
