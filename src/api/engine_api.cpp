// Exports of the engine family: creation, destruction, version, cancel,
// the creation error and the adapter text.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "engine/engine.h"
#include "engine/process_texts.h"
#include "engine/version.h"
#include "gpu/device.h"
#include "gpu/session_hooks.h"
#include "prep/nlpar.h"
#include "prep/prep_stage.h"
#include "scan/cell_results.h"
#include "scan/scan_source.h"
#include "pallomir.h"

using namespace pm;

namespace {

void set_creation_failure(std::string_view prefix, ErrorCode error) {
  char text[kCreationTextCapacity];
  size_t n = 0;
  for (std::string_view part : {prefix, error_name(error)}) {
    size_t take = std::min(part.size(), sizeof text - n);
    std::memcpy(text + n, part.data(), take);
    n += take;
  }
  set_creation_error(std::string_view(text, n));
}

// Frees the Engine and what it holds, in release order. Each later subsystem
// adds the release of its members at its place in this list.
void release_engine(Engine* engine) {
  close_scan(*engine);                       // the pattern source and per-scan state
  destroy_sh_plans(engine->sh_plans, engine->gpu);  // every plan with its entries
  destroy_spherical_stage(engine->spherical);        // the transform and correlation buffers
  clear_phases(*engine);                     // every phase and the phase list
  release_peaks_slots(engine->gpu, engine->match);  // already empty after clear_phases
  free_cell_results(engine->cell_results);   // already empty after close_scan
  engine->events = EventQueue{};             // both byte buffers of the event queue
  release_match_buffers(engine->gpu, engine->match);  // items and records of the matching core
  release_chance_level(engine->gpu, engine->chance);  // arrays and the scores buffer
  release_static_background(*engine);        // both variants' background buffers
  release_prep_buffers(engine->gpu, engine->prep);  // chain, prepared and upload buffers
  release_nlpar(engine->gpu, engine->nlpar);  // averaging slots, then its tables
  release_refinement_stage(engine->gpu, engine->refine);  // the detector stage
  release_pca_stage(engine->gpu, engine->pca);            // the PCA method's buffers
  free_pc_levels(engine->pc_levels);           // every level pass of the last search
  free_pc_score_grid(engine->pc_scores);       // the last successful search's grid
  close_gpu_session(*engine);                // session buffers, deferred releases, labels
  GpuDevice* device = engine->device;
  delete engine;
  destroy_gpu_device(device);
}

}  // namespace

extern "C" {

PM_API PmEngine* pm_create(const char* path) {
  clear_creation_error();
  Result<GpuDevice*> device = create_gpu_device(path);
  if (!device.ok()) {
    set_creation_failure("GPU init failed: ", device.error());
    return nullptr;
  }
  Engine* engine = nullptr;
  try {
    engine = new Engine();
  } catch (const std::bad_alloc&) {
    engine = nullptr;
  }
  if (engine == nullptr) {
    destroy_gpu_device(device.value());
    set_creation_failure("engine init failed: ", ErrorCode::OutOfMemory);
    return nullptr;
  }
  engine->device = device.value();
  engine->cancel.store(false);
  ErrorCode session = ErrorCode::OutOfMemory;
  try {
    session = open_gpu_session(*engine);
  } catch (const std::bad_alloc&) {
    session = ErrorCode::OutOfMemory;
  }
  if (session != ErrorCode::None) {
    delete engine;
    destroy_gpu_device(device.value());
    set_creation_failure("engine init failed: ", ErrorCode::OutOfMemory);
    return nullptr;
  }
  engine->refine.session = &engine->gpu;
  engine->pca.session = &engine->gpu;
  engine->refine.pixel_chunk = 64;
  engine->refine.sums_workgroup = 64;
  return handle_from(engine);
}

PM_API uint64_t pm_create_error(char* buf, uint64_t cap) {
  return copy_creation_error(buf, static_cast<size_t>(cap));
}

PM_API void pm_destroy(PmEngine* handle) {
  if (handle == nullptr) return;
  release_engine(engine_from(handle));
}

PM_API const char* pm_version(void) { return kVersionText; }

PM_API void pm_cancel(PmEngine* handle) { engine_from(handle)->cancel.store(true); }

PM_API uint64_t pm_adapter(PmEngine* handle, char* buf, uint64_t cap) {
  const GpuDevice& device = *engine_from(handle)->device;
  if (buf == nullptr) return 0;
  uint64_t n = std::min<uint64_t>(cap, device.adapter_text.len);
  if (n) std::memcpy(buf, device.adapter_text.data, n);
  return n;
}

}  // extern "C"
