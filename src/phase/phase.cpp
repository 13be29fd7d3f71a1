#include "phase/phase.h"

#include <cstdio>
#include <new>

#include "engine/engine.h"
#include "engine/events.h"
#include "phase/symmetry.h"

namespace pm {

void free_phase_head(Phase& phase) {
  std::string().swap(phase.name);
  std::vector<float>().swap(phase.sheets);
  std::vector<Matrix3>().swap(phase.operators);
}

void free_phase(GpuSession& session, Phase& phase) {
  // GPU and dictionary caches of later stages are released here first.
  release_master_variants(session, phase.masters);
  release_orientation_dictionary(session, phase.dictionary);
  free_phase_head(phase);
}

void clear_phases(Engine& engine) {
  clear_sh_plan_entries(engine.sh_plans, engine.gpu);
  for (Phase& phase : engine.phases) free_phase(engine.gpu, phase);
  engine.phases.clear();
  release_peaks_slots(engine.gpu, engine.match);
  // New phases start their master generations again, so the same phase count
  // would hash to the old key.
  clear_chance_key(engine.chance);
  // The samples name phases that are gone.
  reset_fit_samples(engine.fit_samples);
}

uint32_t rotation_group_for(const Engine& engine, uint32_t phase) {
  return phase < engine.phases.size() ? engine.phases[phase].rotation_group : 1;
}

std::string phase_name_from_path(std::string_view path) {
  size_t start = 0;
  if (path.size() >= 2 && path[0] == '@') {
    const size_t colon = path.find(':');
    if (colon != std::string_view::npos) start = colon + 1;
  }
  const size_t slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos && slash >= start) start = slash + 1;
  std::string_view base = path.substr(start);
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

std::string phase_log_text(uint32_t index, const Phase& phase) {
  // snprintf keeps libstdc++'s digit tables out of the exported symbols.
  char head[32], tail[48];
  std::snprintf(head, sizeof head, "phase %u: ", index);
  std::snprintf(tail, sizeof tail, " px, point group ");
  char side[16];
  std::snprintf(side, sizeof side, "%u", phase.side);
  std::string text = std::string(head) + phase.name + " (" + phase.source + ", " + side + tail +
                     std::string(point_group_symbol(phase.point_group)) + ")";
  if (text.size() > 768) text.resize(768);
  return text;
}

void log_phase_added(Engine& engine, uint32_t index) {
  try {
    push_log(engine.events, phase_log_text(index, engine.phases[index]));
  } catch (const std::bad_alloc&) {
    // A log that cannot be built is dropped; the phase stays added.
  }
}

}  // namespace pm
