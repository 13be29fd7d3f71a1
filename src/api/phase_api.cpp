// Exports of the phase family: adding, describing and clearing phases, and
// the orientation maths under a phase's symmetry.
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "pallomir.h"
#include "phase/orientation.h"
#include "phase/phase.h"

using namespace pm;

static_assert(sizeof(PmPhaseInfo) == 104, "PmPhaseInfo has a fixed 104-byte layout");
static_assert(offsetof(PmPhaseInfo, voltage) == 32 && offsetof(PmPhaseInfo, name) == 40);

namespace {

// add_phase publishes no unsupported-feature detail of its own, so an
// UnsupportedHdf5 is recorded in its plain form, never with a detail that an
// earlier scan left behind.
void record_add_phase_error(Engine& engine, ErrorCode error) {
  if (error != ErrorCode::UnsupportedHdf5) {
    record_error(engine, "add_phase", error);
    return;
  }
  constexpr std::string_view text = "add_phase: UnsupportedHdf5";
  std::memcpy(engine.error_text, text.data(), text.size());
  engine.error_len = text.size();
}

}  // namespace

extern "C" {

PM_API int32_t pm_add_phase(PmEngine* handle, const char* path, uint64_t path_len) {
  Engine& engine = *engine_from(handle);
  ErrorCode error;
  try {
    const std::string_view p = path ? std::string_view(path, static_cast<size_t>(path_len))
                                    : std::string_view();
    Result<int32_t> added = load_master_phase(engine, p);
    if (added.ok()) return added.value();
    error = added.error();
  } catch (const std::bad_alloc&) {
    error = ErrorCode::OutOfMemory;
  }
  record_add_phase_error(engine, error);
  return -1;
}

PM_API uint32_t pm_phase_count(PmEngine* handle) {
  return static_cast<uint32_t>(engine_from(handle)->phases.size());
}

PM_API int32_t pm_phase_info(PmEngine* handle, uint32_t phase, PmPhaseInfo* out) {
  Engine& engine = *engine_from(handle);
  if (phase >= engine.phases.size()) {
    record_error(engine, "phase_info", ErrorCode::NoSuchPhase);
    return -1;
  }
  if (out == nullptr) {
    record_error(engine, "phase_info", ErrorCode::BadLength);
    return -1;
  }
  const Phase& p = engine.phases[phase];
  PmPhaseInfo info;
  std::memset(&info, 0, sizeof info);
  info.side = p.side;
  info.point_group = p.point_group;
  info.space_group = p.space_group;
  info.laue_class = p.laue_class;
  // The most recently used plan that has prepared this phase gives the
  // detected rotation order and flags; with none they stay 0.
  bool found = false;
  const ShSymmetry symmetry = sh_phase_symmetry(engine.sh_plans, phase, &found);
  if (found) {
    info.rotation_order = symmetry.order;
    info.mirror = symmetry.mirror ? 1 : 0;
    info.inversion = symmetry.inversion ? 1 : 0;
  }
  info.voltage = p.voltage;
  std::memcpy(info.name, p.name.data(), std::min<size_t>(p.name.size(), 63));
  std::memcpy(out, &info, sizeof info);
  return 0;
}

PM_API void pm_clear_phases(PmEngine* handle) { clear_phases(*engine_from(handle)); }

PM_API double pm_disorientation(PmEngine* handle, uint32_t phase, const float q1[4],
                                const float q2[4]) {
  const Engine& engine = *engine_from(handle);
  const Quat a{q1[0], q1[1], q1[2], q1[3]};
  const Quat b{q2[0], q2[1], q2[2], q2[3]};
  return disorientation_angle(a, b, rotation_group_for(engine, phase));
}

PM_API void pm_reduce(PmEngine* handle, uint32_t phase, float q[4], double euler[3]) {
  const Engine& engine = *engine_from(handle);
  const Quat r = reduce_to_fundamental_zone({q[0], q[1], q[2], q[3]},
                                            rotation_group_for(engine, phase));
  const Euler e = quaternion_to_euler(r);
  q[0] = static_cast<float>(r.w);
  q[1] = static_cast<float>(r.x);
  q[2] = static_cast<float>(r.y);
  q[3] = static_cast<float>(r.z);
  euler[0] = e.phi1;
  euler[1] = e.Phi;
  euler[2] = e.phi2;
}

}  // extern "C"
