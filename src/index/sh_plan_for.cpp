/*
 * Makes one master variant of all phases ready, then asks the plan cache to bring the plan for
 * bandwidth B up to date with those masters.
 */
#include <new>
#include <vector>

#include "engine/engine.h"
#include "index/sh_plan.h"
#include "prep/master_sphere.h"

namespace pm {

Result<ShPlan*> sh_plan_for(Engine& engine, uint32_t B, uint8_t variant) {
  PM_TRY(prepare_masters(engine, &variant, 1));
  std::vector<MasterSource> masters;
  try {
    masters.reserve(engine.phases.size());
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  // The reserve above made room for one entry per phase, so this loop never reallocates.
  for (const Phase& phase : engine.phases) {
    const MasterVariant& m = phase.masters[variant & 1];
    masters.push_back({m.host.data(), m.side, m.generation});
  }
  return sh_plan_update(engine.sh_plans, engine.gpu, engine.events, B, variant & 1, engine.settings.wg_fft,
                        masters.data(), masters.size());
}

}  // namespace pm
