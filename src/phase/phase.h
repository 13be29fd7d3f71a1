// The engine's crystal phases, in the order they were added; a phase is
// named everywhere by its index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "index/orientation_dictionary.h"
#include "phase/master_pattern.h"
#include "prep/master_sphere.h"

namespace pm {

struct Engine;

struct Phase {
  std::string name;
  std::vector<float> sheets;  // 2 * side * side, northern first, standardised
  double voltage = 0;         // kV, 0 when not stated
  const char* source = "";    // constant: "emsoft" or "vendrel"
  std::vector<Matrix3> operators;  // those the master obeys; may be empty
  uint32_t side = 0;
  uint32_t point_group = 0;
  uint32_t space_group = 0;
  uint8_t laue_class = 1;
  uint8_t rotation_group = 1;
  // Caches that later stages hang on a phase are added below.
  MasterVariant masters[2];  // filtered masters, by pattern variant (0 binned, 1 full)
  OrientationDictionary dictionary;  // dictionaries by grid, with their PCA bases
};

// Releases one phase and everything hung on it (GPU buffers through the
// session's deferred releases).
void free_phase(GpuSession& session, Phase& phase);
// Frees only what a phase under construction holds (name, sheets, operators).
void free_phase_head(Phase& phase);

// Removes every phase (and the per-phase entries other stages keep).
void clear_phases(Engine& engine);

// The rotation group the orientation maths uses for a phase index: the
// phase's own, or 1 for an index past the count.
uint32_t rotation_group_for(const Engine& engine, uint32_t phase);

// The phase name a master path gives: the base name without its last
// extension; an "@<prefix>:" at the start only shifts where the name begins.
std::string phase_name_from_path(std::string_view path);

// "phase <i>: <name> (<source>, <side> px, point group <symbol>)", cut at 768 bytes.
std::string phase_log_text(uint32_t index, const Phase& phase);

// Queues the log line of a newly added phase.
void log_phase_added(Engine& engine, uint32_t index);

// Opens a master file, loads it, detects its symmetry and appends the phase.
// Returns the new index. Nothing changes in the registry on failure.
Result<int32_t> load_master_phase(Engine& engine, std::string_view path);

}  // namespace pm
