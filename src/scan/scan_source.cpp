#include "scan/scan_source.h"

#include <utility>

#include "engine/engine.h"

namespace pm {

Result<ScanHeader> scan_header(const Engine& engine) {
  switch (engine.source.kind) {
    case SourceKind::Scan: return engine.source.scan->header;
    case SourceKind::Memory: return engine.source.memory_header;
    case SourceKind::None: break;
  }
  return ErrorCode::NoScan;
}

void close_scan(Engine& engine) {
  ScanSource& source = engine.source;
  source.scan.reset();  // closes its files
  source.patterns.reset();
  source.pattern_bytes = 0;
  source.memory_header = zeroed_scan_header();
  source.kind = SourceKind::None;

  // Per-scan state of the engine: everything that describes the old source's
  // cells goes with it.
  free_cell_results(engine.cell_results);
  reset_index_run(engine.run);
  // The level was measured on the old source's patterns, which its key does
  // not hold: a same-shaped new source would otherwise keep it.
  clear_chance_key(engine.chance);
  reset_pattern_cache(engine.pattern_cache, 0);
  reset_read_ahead(engine.read_ahead);
  reset_static_background(engine.static_background);
  // The tuner's samples are cells of the old source.
  reset_tuner(engine.tuner);
  reset_fit_samples(engine.fit_samples);
}

ErrorCode install_pattern_set(Engine& engine, std::unique_ptr<uint8_t[]> buffer,
                              uint64_t byte_length, PixelType pixel_type, uint32_t rows,
                              uint32_t cols, uint32_t height, uint32_t width) {
  close_scan(engine);
  ScanSource& source = engine.source;
  source.kind = SourceKind::Memory;
  source.patterns = std::move(buffer);
  source.pattern_bytes = byte_length;
  ScanHeader header;  // every double unstated
  header.rows = rows;
  header.cols = cols;
  header.height = height;
  header.width = width;
  header.pixel_type = pixel_type;
  source.memory_header = header;
  return alloc_cell_results(engine.cell_results, uint64_t{rows} * cols);
}

}  // namespace pm
