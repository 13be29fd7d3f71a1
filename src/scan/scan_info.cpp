/*
 * Flattens the engine's current source, a scan from files or a pattern set in memory, into one
 * record for the host, taking the shape from whichever header applies.
 */
#include "scan/scan_info.h"

#include <cmath>

#include "engine/engine.h"

namespace pm {

PmScanInfo scan_info(const Engine& engine) {
  PmScanInfo info{};
  const ScanSource& source = engine.source;
  const ScanHeader* h = nullptr;
  if (source.kind == SourceKind::Scan) {
    h = &source.scan->header;
    info.has_static_background = source.scan->static_background.empty() ? 0 : 1;
    info.format = static_cast<uint32_t>(source.scan->format);
    // Counts the first file only, whereas a memory source reports its whole buffer.
    info.size = static_cast<double>(source.scan->files[0].size);
  } else if (source.kind == SourceKind::Memory) {
    h = &source.memory_header;
    info.format = kMemoryFormatCode;
    info.size = static_cast<double>(source.pattern_bytes);
  } else {
    return info;
  }
  info.rows = h->rows;
  info.cols = h->cols;
  info.pattern_height = h->height;
  info.pattern_width = h->width;
  info.pixel_type = static_cast<uint32_t>(h->pixel_type);
  info.has_pattern_centre = std::isnan(h->pc_x) ? 0 : 1;
  // The host gets 0 instead of NaN for an unstated voltage.
  info.voltage = std::isnan(h->voltage) ? 0.0 : h->voltage;
  return info;
}

std::string_view scan_format_label(const Engine& engine) {
  switch (engine.source.kind) {
    // Passing a format picks the other overload, so this does not recurse.
    case SourceKind::Scan: return scan_format_label(engine.source.scan->format);
    case SourceKind::Memory: return kMemoryLabel;
    case SourceKind::None: break;
  }
  return {};
}

}  // namespace pm
