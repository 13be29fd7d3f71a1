// Adding a phase from a master-pattern file: .npz archives ("PK" first) or
// EMsoft HDF5 master files.
#include <new>

#include "engine/engine.h"
#include "io/cached_file.h"
#include "io/hdf5.h"
#include "phase/emsoft_master.h"
#include "phase/npz_master.h"
#include "phase/phase.h"
#include "phase/symmetry_detection.h"

namespace pm {

namespace {

// Chooses the loader by content, not by file extension. A failure to open the file as HDF5 is
// reported as NotAMasterPattern, whatever its cause.
Result<MasterPattern> load_master(CachedFile& file) {
  uint8_t magic[4];
  PM_TRY(read_cached(file, 0, magic, 4));
  if (magic[0] == 'P' && magic[1] == 'K') return load_npz_master(file);
  Hdf5File h5;
  if (hdf5_open(file, h5) != ErrorCode::None) return ErrorCode::NotAMasterPattern;
  return load_emsoft_master(h5);
}

}  // namespace

// Loads the master, detects its symmetry, then adds it to the engine and returns its index. The
// engine's lists are left alone until loading and detection have succeeded.
Result<int32_t> load_master_phase(Engine& engine, std::string_view path) {
  Result<CachedFile> opened = open_cached(path);
  if (!opened.ok()) return opened.error();
  CachedFile file = opened.take();
  Result<MasterPattern> loaded = load_master(file);
  if (!loaded.ok()) {
    close_cached(file);
    return loaded.error();
  }
  MasterPattern master = loaded.take();
  master.name = phase_name_from_path(path);
  // The result is kept until the file is closed, so one close serves both outcomes.
  const ErrorCode detected = detect_master_symmetry(master);
  close_cached(file);
  if (detected != ErrorCode::None) return detected;
  // The index is returned as int32_t, so the list must not outgrow that type.
  if (engine.phases.size() >= static_cast<size_t>(INT32_MAX)) return ErrorCode::OutOfMemory;

  Phase phase;
  phase.name = std::move(master.name);
  phase.sheets = std::move(master.sheets);
  phase.voltage = master.voltage;
  phase.source = master.source;
  phase.operators = std::move(master.operators);
  phase.side = master.side;
  phase.point_group = master.point_group;
  phase.space_group = master.space_group;
  phase.laue_class = master.laue_class;
  phase.rotation_group = master.rotation_group;
  try {
    // Growing the list here, where failure can still be handled, means the push_back below needs
    // no reallocation.
    engine.phases.reserve(engine.phases.size() + 1);
  } catch (const std::bad_alloc&) {
    free_phase_head(phase);
    return ErrorCode::OutOfMemory;
  }
  // The phase's peaks slot of the matching core, reserved first so that a
  // failure leaves both lists as they were.
  if (reserve_peaks_slot(engine.match) != ErrorCode::None) {
    free_phase_head(phase);
    return ErrorCode::OutOfMemory;
  }
  // Both lists grow together, so a phase and its peaks slot share the same index.
  engine.phases.push_back(std::move(phase));
  append_peaks_slot(engine.match);
  const uint32_t index = static_cast<uint32_t>(engine.phases.size() - 1);
  log_phase_added(engine, index);
  return static_cast<int32_t>(index);
}

}  // namespace pm
