// Opening a scan from up to eight newline-separated paths: the format is told
// from the first, the whole Scan is built, and only then does it replace the
// engine's previous source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/geometry.h"
#include "scan/scan.h"

namespace pm {

struct Engine;

inline constexpr size_t kMaxScanPaths = 8;

// The paths of text: maximal runs of bytes other than '\n', empty ones
// skipped, nothing trimmed, at most eight.
std::vector<std::string_view> split_scan_paths(std::string_view text);

// Builds a Scan from the paths without touching any engine; on failure
// nothing of it survives.
Result<std::unique_ptr<Scan>> build_scan(const std::vector<std::string_view>& paths,
                                         const ScanOpenOptions& options);

// The map shape and pattern size the engine's settings impose (0 = the file
// decides).
ScanOpenOptions scan_open_options(const Engine& engine);

// Copies into g what h states: the pattern centre only when x, y and z are
// all stated (the detector rotation then becomes zero), the tilt, the
// elevation, the pixel size and each step when stated.
void copy_stated_geometry(const ScanHeader& h, Geometry& g);

// "opened <format>: <rows> × <cols> patterns of <height> × <width>".
std::string opened_text(std::string_view label, const ScanHeader& h);

// The whole opening: build, replace the source, allocate the cell results,
// copy what the scan states into the geometry and log the opening. An
// OutOfMemory for the cell results leaves the new scan installed.
[[nodiscard]] ErrorCode open_scan(Engine& engine, std::string_view text,
                                  const ScanOpenOptions& options);

}  // namespace pm
