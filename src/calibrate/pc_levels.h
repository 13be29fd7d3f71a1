// The records a pattern-centre search leaves: one per level pass, and the
// score landscape of the last pass of the last successful search.
#pragma once

#include <cstdint>
#include <vector>

namespace pm {

struct PcLevel {
  std::vector<double> x_axis, y_axis, z_axis;  // candidate pattern centres
  std::vector<float> means;        // K, flat (iz·n + iy)·n + ix
  std::vector<uint32_t> best_cell;  // N, first maximum of each sample's row
  std::vector<float> best_score;    // N
  std::vector<float> scores;        // N·K, sample-major
  std::vector<float> density;       // K with ballots, empty with the mean
  double peak[3] = {0, 0, 0};       // fractional grid cells
  uint32_t ballots = 0;
  uint32_t inliers = 0;
  int32_t peak_cell = 0;
  int32_t recentred = 0;

  uint64_t cells() const { return means.size(); }
  uint64_t samples() const { return best_cell.size(); }
};

struct PcScoreGrid {
  std::vector<double> x_axis, y_axis, z_axis;
  std::vector<float> means;
};

// Frees a record's arrays.
void free_pc_level(PcLevel& level);
void free_pc_levels(std::vector<PcLevel>& levels);
void free_pc_score_grid(PcScoreGrid& grid);

}  // namespace pm
