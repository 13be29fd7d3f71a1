// The Engine: the context behind the host's opaque handle. Each member is
// owned by the Engine and released by pm_destroy in a fixed order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "calibrate/fit_samples.h"
#include "calibrate/pc_levels.h"
#include "engine/error.h"
#include "engine/events.h"
#include "engine/geometry.h"
#include "engine/settings.h"
#include "gpu/session.h"
#include "index/pca_stage.h"
#include "index/chance_level.h"
#include "index/index_run.h"
#include "index/match_core.h"
#include "index/refinement_stage.h"
#include "index/sh_plan.h"
#include "index/spherical_stage.h"
#include "index/tuner.h"
#include "phase/phase.h"
#include "prep/nlpar.h"
#include "prep/pattern_cache.h"
#include "prep/prep_stage.h"
#include "prep/static_background.h"
#include "pallomir.h"
#include "scan/cell_results.h"
#include "scan/scan_source.h"

namespace pm {

struct GpuDevice;

inline constexpr size_t kErrorTextCapacity = 1024;

struct Engine {
  GpuDevice* device = nullptr;  // owned; torn down last

  // Last failure, "<operation>: <ErrorName>", until pm_error hands it out.
  char error_text[kErrorTextCapacity] = {};
  size_t error_len = 0;

  // The only member another thread may touch while an export runs.
  std::atomic<bool> cancel{false};

  Settings settings;  // changed only by pm_configure and the tuner
  Geometry geometry;
  EventQueue events;

  // Members of later subsystems are added below, each by its own header.

  ScanSource source;         // the one pattern source
  CellResults cell_results;  // one entry per cell of the source

  GpuSession gpu;  // the recorder of every GPU stage, over *device

  std::vector<Phase> phases;  // in the order they were added

  IndexRun run;        // the indexing run over the current source
  ChanceLevel chance;  // the NMI chance level per phase
  ShPlanCache sh_plans;  // spherical-harmonic plans by bandwidth
  SphericalStage spherical{&gpu, &sh_plans};
  RefinementStage refine;  // the detector module's item buffers
  PcaStage pca;            // the PCA method's scratch buffers
  MatchCore match;         // items, records and per-phase peaks of the matching core
  PatternCache pattern_cache;  // raw stored patterns, emptied with the source
  PatternFetch pattern_fetch;  // staging and binned buffers of the fetch path
  ReadAheadBatch read_ahead;   // the next batch, read while the GPU works
  StaticBackgroundImage static_background;  // the average and each variant's buffer

  FitSamples fit_samples;          // the cells of the last calibration fit
  std::vector<PcLevel> pc_levels;  // every level pass of the last search
  PcScoreGrid pc_scores;           // the last pass of the last successful search

  // The preprocessing chain's buffers and each variant's prepared patterns.
  PrepBuffers prep{&gpu};

  // Neighbour averaging: the host neighbourhood, its GPU stage and the view.
  NlparBuffers nlpar;
  TunerState tuner;  // idle, both best times +inf, until pm_tune_begin
};

inline Engine* engine_from(PmEngine* handle) { return reinterpret_cast<Engine*>(handle); }
inline PmEngine* handle_from(Engine* engine) { return reinterpret_cast<PmEngine*>(engine); }

// Replaces the engine error text with "<operation>: <ErrorName>" (or the
// unsupported-HDF5 form with its published detail). A text that would not
// fit is not recorded at all.
void record_error(Engine& engine, std::string_view operation, ErrorCode error);

}  // namespace pm
