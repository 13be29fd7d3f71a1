/*
 * Gives back the memory of the pattern-centre search's records. Each array is swapped with an
 * empty temporary, because clear() would keep the capacity allocated. A level's scalar fields,
 * such as its peak and ballot counts, keep their values.
 */
#include "calibrate/pc_levels.h"

namespace pm {

void free_pc_level(PcLevel& level) {
  std::vector<double>().swap(level.x_axis);
  std::vector<double>().swap(level.y_axis);
  std::vector<double>().swap(level.z_axis);
  std::vector<float>().swap(level.means);
  std::vector<uint32_t>().swap(level.best_cell);
  std::vector<float>().swap(level.best_score);
  std::vector<float>().swap(level.scores);
  std::vector<float>().swap(level.density);
}

void free_pc_levels(std::vector<PcLevel>& levels) {
  for (PcLevel& level : levels) free_pc_level(level);
  std::vector<PcLevel>().swap(levels);
}

void free_pc_score_grid(PcScoreGrid& grid) {
  std::vector<double>().swap(grid.x_axis);
  std::vector<double>().swap(grid.y_axis);
  std::vector<double>().swap(grid.z_axis);
  std::vector<float>().swap(grid.means);
}

}  // namespace pm
