#include "index/sweep_options.h"

#include <cmath>

namespace pm {
namespace {

// start × (end / start)^t in doubles, rounded to the nearest integer with
// ties away from zero. The result lies between start and end.
uint32_t geometric_step(uint32_t start, uint32_t end, double t) {
  const double value = start * std::pow(static_cast<double>(end) / start, t);
  return static_cast<uint32_t>(std::round(value));
}

}  // namespace

MatchOptions sweep_options(const Settings& settings, uint32_t sweep) {
  const uint32_t sweeps = settings.sweeps;
  // In 64 bits, so that the largest index counts as past the last sweep.
  if (sweeps > 1 && uint64_t{sweep} + 1 < sweeps) {
    MatchOptions options;
    options.method = settings.sweep_method == SweepMethod::Same
                         ? static_cast<uint8_t>(settings.method)
                         : static_cast<uint8_t>(static_cast<uint8_t>(settings.sweep_method) - 1);
    const double t = static_cast<double>(sweep) / (sweeps - 1);
    options.bandwidth = geometric_step(settings.sweep_bandwidth, settings.bandwidth, t);
    options.dict_grid = geometric_step(settings.sweep_dict_grid, settings.dict_grid, t);
    return options;
  }
  return {settings.bandwidth, settings.dict_grid, static_cast<uint8_t>(settings.method)};
}

const char* sweep_label(const MatchOptions& options) {
  switch (options.method) {
    case 1: return "dictionary, grid";
    case 2: return "dictionary components, grid";
    default: return "spherical, bandwidth";
  }
}

uint32_t sweep_label_value(const MatchOptions& options) {
  return options.method == 0 ? options.bandwidth : options.dict_grid;
}

}  // namespace pm
