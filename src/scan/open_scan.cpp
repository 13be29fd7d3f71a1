/*
 * Turns a text of newline-separated paths into the engine's current scan. open_scan splits the
 * text, then build_scan opens the files in order and has read_by_format choose the reader that
 * fills the Scan. The old source is closed only once that build has succeeded, so a failed build
 * leaves it in place. After that the new scan stays installed, and the geometry it states
 * overwrites the engine's.
 */
#include "scan/open_scan.h"

#include <cmath>
#include <cstring>
#include <string>
#include <new>

#include "engine/engine.h"
#include "engine/process_texts.h"
#include "scan/edax_up.h"
#include "scan/hdf5_scan_entry.h"
#include "scan/nordif.h"
#include "scan/oxford_ebsp.h"
#include "scan/scan_source.h"

namespace pm {
namespace {

constexpr uint8_t kHdf5Signature[8] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};

// The bytes after the last '.', lower-cased; "" without a '.'.
std::string extension_of(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(path.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

ErrorCode read_by_format(Scan& scan, std::string_view first_path,
                         const ScanOpenOptions& options) {
  uint8_t magic[8] = {};
  CachedFile& first = scan.files[0];
  // A file shorter than 8 bytes leaves zeros at the end of magic, which cannot match the
  // signature's last byte, 0x0A.
  PM_TRY(read_cached(first, 0, magic, first.size < 8 ? first.size : 8));
  std::string ext = extension_of(first_path);

  // Content is tested before the name, so an HDF5 file called "map.dat" still reaches the HDF5
  // reader.
  if (std::memcmp(magic, kHdf5Signature, 8) == 0) return open_hdf5_scan(scan, options);
  if (ext == "ebsp") return read_oxford_ebsp(scan, options);
  if (ext == "dat") return read_nordif_settings(scan, options);
  if (ext == "up1" || ext == "up2") return read_edax_scan(scan, options, ext == "up2");
  // The signature may sit after a user block, which the HDF5 reader finds.
  if (open_hdf5_scan(scan, options) != ErrorCode::None) return ErrorCode::UnknownScanFormat;
  return ErrorCode::None;
}

}  // namespace

std::vector<std::string_view> split_scan_paths(std::string_view text) {
  std::vector<std::string_view> paths;
  size_t pos = 0;
  while (pos < text.size() && paths.size() < kMaxScanPaths) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // An empty run has end == pos: in "a\n\nb" the second pass finds both at 2 and adds nothing.
    // The views point into text, which must outlive them.
    if (end > pos) paths.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return paths;
}

Result<std::unique_ptr<Scan>> build_scan(const std::vector<std::string_view>& paths,
                                         const ScanOpenOptions& options) {
  if (paths.empty()) return ErrorCode::FileNotFound;
  auto scan = std::make_unique<Scan>();
  // Reserved once: an HDF5 reader may keep a pointer to its file.
  scan->files.reserve(paths.size());
  for (std::string_view path : paths) {
    auto file = open_cached(path);
    if (!file.ok()) return file.error();  // the files opened so far close with the scan
    scan->files.push_back(file.take());
  }
  PM_TRY(read_by_format(*scan, paths[0], options));
  const ScanHeader& h = scan->header;
  // A reader can succeed with a dimension still at 0, so the shape is checked here, before the
  // scan can reach the engine.
  if (h.rows == 0 || h.cols == 0 || h.height == 0 || h.width == 0) {
    return ErrorCode::ScanShapeUnknown;
  }
  return scan;
}

ScanOpenOptions scan_open_options(const Engine& engine) {
  const Settings& s = engine.settings;
  // Filled by position, so this order must match the member order of ScanOpenOptions.
  return {s.map_rows, s.map_cols, s.pattern_height, s.pattern_width};
}

void copy_stated_geometry(const ScanHeader& h, Geometry& g) {
  // NaN marks a value the scan does not state; each test then keeps what g already holds.
  if (!std::isnan(h.pc_x) && !std::isnan(h.pc_y) && !std::isnan(h.pc_z)) {
    g.pc_x = h.pc_x;
    g.pc_y = h.pc_y;
    g.pc_z = h.pc_z;
    g.rotation[0] = g.rotation[1] = g.rotation[2] = 0;
  }
  if (!std::isnan(h.sample_tilt)) g.tilt_deg = h.sample_tilt;
  if (!std::isnan(h.camera_elevation)) g.elevation_deg = h.camera_elevation;
  if (!std::isnan(h.pixel_size)) g.pixel_size_um = h.pixel_size;
  if (!std::isnan(h.step_x)) g.step_x_um = h.step_x;
  if (!std::isnan(h.step_y)) g.step_y_um = h.step_y;
}

std::string opened_text(std::string_view label, const ScanHeader& h) {
  // "×" is U+00D7.
  const char* times = " \xC3\x97 ";
  return "opened " + std::string(label) + ": " + std::to_string(h.rows) + times +
         std::to_string(h.cols) + " patterns of " + std::to_string(h.height) + times +
         std::to_string(h.width);
}

ErrorCode open_scan(Engine& engine, std::string_view text, const ScanOpenOptions& options) {
  std::vector<std::string_view> paths = split_scan_paths(text);
  if (paths.empty()) return ErrorCode::FileNotFound;
  clear_unsupported_detail();

  auto built = build_scan(paths, options);
  if (!built.ok()) return built.error();

  // Must precede the installation: close_scan resets the source itself as well as the results and
  // caches tied to its cells, so a later call would drop the new scan.
  close_scan(engine);
  engine.source.kind = SourceKind::Scan;
  engine.source.scan = built.take();
  const ScanHeader header = engine.source.scan->header;
  // Widened before multiplying, since 70000 × 70000 cells would wrap in 32 bits. A failure returns
  // before the geometry is touched.
  PM_TRY(alloc_cell_results(engine.cell_results, uint64_t{header.rows} * header.cols));
  copy_stated_geometry(header, engine.geometry);
  try {
    push_log(engine.events, opened_text(scan_format_label(engine.source.scan->format), header));
  } catch (const std::bad_alloc&) {
    // The opening stands without its log line.
  }
  return ErrorCode::None;
}

}  // namespace pm
