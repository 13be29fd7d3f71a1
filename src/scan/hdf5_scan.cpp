/*
 * Turns an HDF5 file into a filled scan header and an open pattern dataset. The search for a group
 * with EBSD/Data and EBSD/Header comes first; without one, the fixed EMsoft path is tried. In such
 * a group the key table picks the dialect, one shared routine reads shape, steps and tilt, and a
 * switch on the format converts the pattern centre. Pattern height and width must be set before
 * the pattern centre and the background, which both depend on them. The dataset moves into the
 * scan only after everything else has succeeded.
 */
#include "scan/hdf5_scan.h"

#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/process_texts.h"

namespace pm {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// The Header and Data key names of one h5ebsd or h5oina dialect.
struct Dialect {
  // Besides labelling the scan, this picks the branch of the switch in open_h5ebsd that reads the
  // pattern centre, so a new table row needs a branch there too.
  ScanFormat format;
  const char* patterns;
  const char* patterns_fallback;  // nullptr when none
  const char* rows;
  const char* cols;
  const char* step_x;
  const char* step_y;
  const char* tilt;
  const char* elevation;   // nullptr: not stated
  const char* background;  // nullptr: not stored
};

// Rows are tried in order, and the first whose row-count key and pattern dataset are both present
// wins. The row-count keys all differ, if only in case or underscore (n_rows, NROWS, nRows), which
// is what tells the dialects apart.
constexpr Dialect kDialects[] = {
    {ScanFormat::KikuchipyH5ebsd, "patterns", nullptr, "n_rows", "n_columns", "step_x", "step_y",
     "sample_tilt", "elevation_angle", "static_background"},
    {ScanFormat::BrukerH5ebsd, "RawPatterns", nullptr, "NROWS", "NCOLS", "XSTEP", "YSTEP",
     "SampleTilt", "CameraTilt", "StaticBackground"},
    {ScanFormat::EdaxH5ebsd, "Pattern", nullptr, "nRows", "nColumns", "Step X", "Step Y",
     "Sample Tilt", "Camera Elevation Angle", nullptr},
    {ScanFormat::OxfordH5oina, "Processed Patterns", "Unprocessed Patterns", "Y Cells", "X Cells",
     "X Step", "Y Step", "Tilt Angle", nullptr, "Processed Static Background"},
};

// The three addresses are set together or not at all. An undefined scan is how read_opened learns
// that it should try the EMsoft layout.
struct Groups {
  uint64_t scan = kHdf5Undefined;
  uint64_t data = kHdf5Undefined;
  uint64_t header = kHdf5Undefined;
};

// Whether a child of group is there; lookup errors other than absence end the call.
ErrorCode has_child(Hdf5File& h5, uint64_t group, const char* name, bool& out) {
  Result<uint64_t> r = hdf5_find_link(h5, group, name);
  if (!r.ok()) return r.error();
  out = r.value() != kHdf5Undefined;
  return ErrorCode::None;
}

ErrorCode child(Hdf5File& h5, uint64_t group, const char* name, uint64_t& out) {
  Result<uint64_t> r = hdf5_find_link(h5, group, name);
  if (!r.ok()) return r.error();
  out = r.value();
  return ErrorCode::None;
}

// The first top-level group holding EBSD/Data and EBSD/Header.
ErrorCode find_scan_group(Hdf5File& h5, Groups& g) {
  // One walk of the root gives every name with its address; looking each name
  // up again would walk the root once per name. A name listed twice stands
  // for its first address, as a lookup by name finds, and an object already
  // examined gives the same answer again.
  std::vector<std::string> names;
  std::vector<uint64_t> addresses;
  PM_TRY(hdf5_list_children(h5, h5.root, names, addresses));
  // The keys are views into the strings of names, so names must not change while this map is in
  // use.
  std::unordered_map<std::string_view, uint64_t> first;
  for (size_t i = 0; i < names.size(); ++i) first.emplace(names[i], addresses[i]);
  std::unordered_set<uint64_t> examined;
  for (const std::string& name : names) {
    uint64_t top = first.at(name), ebsd = kHdf5Undefined;
    if (top == kHdf5Undefined || !examined.insert(top).second) continue;
    Result<bool> group = hdf5_is_group(h5, top);
    if (!group.ok()) return group.error();
    if (!group.value()) continue;
    PM_TRY(child(h5, top, "EBSD", ebsd));
    if (ebsd == kHdf5Undefined) continue;
    uint64_t data = kHdf5Undefined, header = kHdf5Undefined;
    PM_TRY(child(h5, ebsd, "Data", data));
    PM_TRY(child(h5, ebsd, "Header", header));
    if (data == kHdf5Undefined || header == kHdf5Undefined) continue;
    // Assigned only once both children are known, so a group with EBSD/Data but no EBSD/Header
    // leaves g untouched and the walk goes on.
    g = {top, data, header};
    return ErrorCode::None;
  }
  // Finding nothing is not an error here; the caller tells it from g.scan, still undefined.
  return ErrorCode::None;
}

// NaN, zero or negative count as 0; others are truncated (saturating).
uint32_t map_count(double v) {
  // Written as a negated comparison because every comparison with NaN is false, so NaN also ends
  // here.
  if (!(v > 0)) return 0;
  // The limit is tested before the cast, since converting an out-of-range double to an integer is
  // undefined in C++. In range, 12.9 gives 12.
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

bool fits_u32(uint64_t v) { return v <= 0xFFFFFFFFu; }

// Pixel type and byte order of the pattern dataset.
ErrorCode pixel_type(const Hdf5Datatype& t, Scan& scan) {
  // Only these three pairs of kind and size can be read as patterns. Others, such as an 8-byte
  // float, are refused rather than converted.
  if (t.kind == Hdf5Kind::Unsigned && t.size == 1) {
    scan.header.pixel_type = PixelType::U8;
  } else if (t.kind == Hdf5Kind::Unsigned && t.size == 2) {
    scan.header.pixel_type = PixelType::U16;
  } else if (t.kind == Hdf5Kind::Float && t.size == 4) {
    scan.header.pixel_type = PixelType::F32;
  } else {
    return ErrorCode::UnsupportedPixelType;
  }
  scan.big_endian = t.big_endian;
  return ErrorCode::None;
}

// Stores the file's static background when it holds exactly height × width values.
ErrorCode read_background(Hdf5File& h5, uint64_t header, const char* key, Scan& scan) {
  uint64_t object = kHdf5Undefined;
  PM_TRY(child(h5, header, key, object));
  if (object == kHdf5Undefined) return ErrorCode::None;
  Hdf5Dataset ds;
  // The background is optional, so from here on a failure leaves the scan without one instead of
  // failing the open. Only an error in the lookup above is passed on.
  if (hdf5_read_dataset_header(h5, object, ds) != ErrorCode::None) return ErrorCode::None;
  const uint64_t n = uint64_t{scan.header.height} * scan.header.width;
  uint64_t bytes = 0;
  // The count and byte size are tested before the buffer is allocated, so a damaged dataset header
  // cannot ask for an absurd amount of memory.
  if (hdf5_element_count(ds) < n || __builtin_mul_overflow(n, uint64_t{ds.type.size}, &bytes) ||
      !hdf5_plausible_bytes(h5, bytes))
    return ErrorCode::None;
  std::vector<float> values(n);
  Result<uint64_t> got = hdf5_read_f32(h5, ds, values.data(), n);
  // Swapped in only after a complete read, so a partly filled background never reaches the scan.
  if (got.ok() && got.value() == n) scan.static_background.swap(values);
  return ErrorCode::None;
}

ErrorCode open_h5ebsd(Hdf5File& h5, const Groups& g, const Dialect& d, Scan& scan,
                      const ScanOpenOptions& options, std::unique_ptr<Hdf5ScanPatterns>& patterns) {
  ScanHeader& h = scan.header;
  scan.format = d.format;
  uint64_t object = kHdf5Undefined;
  PM_TRY(child(h5, g.data, d.patterns, object));
  // The second name is used only when the first is absent, so an Oxford file holding both gives
  // its processed patterns.
  if (object == kHdf5Undefined && d.patterns_fallback) PM_TRY(child(h5, g.data, d.patterns_fallback, object));
  if (object == kHdf5Undefined) return ErrorCode::NoPatternsInFile;
  PM_TRY(hdf5_read_dataset_header(h5, object, patterns->ds));
  const Hdf5Dataset& ds = patterns->ds;
  if (ds.rank != 3 && ds.rank != 4) return ErrorCode::NoPatternsInFile;
  // Height and width are the last two dimensions. A rank 3 dataset has one pattern index before
  // them; a rank 4 one has map row and map column.
  uint64_t height = ds.dims[ds.rank - 2], width = ds.dims[ds.rank - 1];
  uint64_t n = ds.rank == 3 ? ds.dims[0] : ds.dims[0] * ds.dims[1];
  // The header keeps these numbers in 32 bits, so a larger dimension is refused here before the
  // casts below could cut it short.
  if (!fits_u32(height) || !fits_u32(width) || (ds.rank == 4 && (!fits_u32(ds.dims[0]) || !fits_u32(ds.dims[1]))) ||
      (ds.rank == 3 && !fits_u32(n)))
    return ErrorCode::NoPatternsInFile;
  h.height = static_cast<uint32_t>(height);
  h.width = static_cast<uint32_t>(width);
  PM_TRY(pixel_type(ds.type, scan));

  uint32_t rows = map_count(hdf5_scalar_at(h5, g.header, d.rows));
  uint32_t cols = map_count(hdf5_scalar_at(h5, g.header, d.cols));
  // The caller's shape replaces the file's only when both numbers are given; a single one is
  // ignored.
  if (options.map_rows != 0 && options.map_cols != 0) {
    rows = options.map_rows;
    cols = options.map_cols;
  }
  if (ds.rank == 4) {
    // The dataset's rows are map rows: any other map shape, even one with the
    // same count, would make pattern reads fetch the wrong row.
    rows = static_cast<uint32_t>(ds.dims[0]);
    cols = static_cast<uint32_t>(ds.dims[1]);
  } else if (uint64_t{rows} * cols != n) {
    // For 100 patterns, a stated 10 × 9 map is an error, because cells and patterns would not
    // match. If either count is 0, the map becomes a single row of 100. The caller's shape goes
    // through the same test.
    if (rows != 0 && cols != 0) {
      return ErrorCode::ScanIsNotAFullGrid;
    } else {
      rows = 1;
      cols = static_cast<uint32_t>(n);
    }
  }
  h.rows = rows;
  h.cols = cols;

  h.step_x = hdf5_scalar_at(h5, g.header, d.step_x);
  h.step_y = hdf5_scalar_at(h5, g.header, d.step_y);
  h.sample_tilt = hdf5_scalar_at(h5, g.header, d.tilt);
  if (d.elevation) h.camera_elevation = hdf5_scalar_at(h5, g.header, d.elevation);

  // Multiplying by r turns a fraction of the pattern width into a fraction of its height, which
  // the EDAX and Oxford branches need. A 640 × 480 pattern gives r = 1.333.
  const double r = static_cast<double>(h.width) / static_cast<double>(h.height);
  switch (d.format) {
    case ScanFormat::KikuchipyH5ebsd: {
      // The file may hold one centre per pattern; the header has room for one, so the mean is
      // taken. These values need no conversion.
      h.pc_x = hdf5_dataset_mean(h5, g.header, "pcx");
      h.pc_y = hdf5_dataset_mean(h5, g.header, "pcy");
      h.pc_z = hdf5_dataset_mean(h5, g.header, "pcz");
      double size = hdf5_scalar_at(h5, g.header, "detector_pixel_size");
      double binning = hdf5_scalar_at(h5, g.header, "binning");
      // A binning that is NaN or not positive counts as 1, so size 70 with binning 8 gives 560. A
      // size of 1.0 or less, or NaN, leaves pixel_size as it was.
      if (size > 1.0) h.pixel_size = size * (binning > 0 ? binning : 1.0);
      uint64_t sem = kHdf5Undefined, sem_header = kHdf5Undefined;
      // SEM is a sibling of EBSD, so it is sought from the scan group. Either level may be absent,
      // and the voltage then keeps its value.
      PM_TRY(child(h5, g.scan, "SEM", sem));
      if (sem != kHdf5Undefined) PM_TRY(child(h5, sem, "Header", sem_header));
      if (sem_header != kHdf5Undefined) h.voltage = hdf5_scalar_at(h5, sem_header, "beam_energy");
      break;
    }
    case ScanFormat::BrukerH5ebsd: {
      h.pc_x = hdf5_dataset_mean(h5, g.data, "PCX");
      h.pc_y = hdf5_dataset_mean(h5, g.data, "PCY");
      h.pc_z = hdf5_dataset_mean(h5, g.data, "DD");
      double full = hdf5_scalar_at(h5, g.header, "DetectorFullHeightMicrons");
      double unclipped = hdf5_scalar_at(h5, g.header, "UnClippedPatternHeight");
      // Divides by the unclipped height, not by h.height, so a clipped pattern still gets the
      // right size: 24000 over 480 gives 50.
      if (full > 0 && unclipped > 0) h.pixel_size = full / unclipped;
      h.voltage = hdf5_scalar_at(h5, g.header, "KV");
      // The tilt key has two spellings; the spaced one is read only when the first gave NaN.
      if (std::isnan(h.sample_tilt)) h.sample_tilt = hdf5_scalar_at(h5, g.header, "Sample Tilt");
      break;
    }
    case ScanFormat::EdaxH5ebsd: {
      uint64_t cal = kHdf5Undefined;
      PM_TRY(child(h5, g.header, "Pattern Center Calibration", cal));
      if (cal != kHdf5Undefined) {
        double xs = hdf5_scalar_at(h5, cal, "x-star");
        double ys = hdf5_scalar_at(h5, cal, "y-star");
        double zs = hdf5_scalar_at(h5, cal, "z-star");
        // Three zeros count as no calibration; converting them would give a false centre of (0, 1,
        // 0).
        if (!(xs == 0 && ys == 0 && zs == 0)) {
          h.pc_x = xs;
          // The y value is measured from the opposite edge, hence the subtraction. With r = 1.333,
          // a y-star of 0.6 becomes 0.2 and a z-star of 0.75 becomes 1.0.
          h.pc_y = 1 - r * ys;
          h.pc_z = r * zs;
        }
      }
      double diameter = hdf5_scalar_at(h5, g.header, "Camera Diameter");
      if (diameter > 0) h.pixel_size = 1000 * diameter / h.width;
      break;
    }
    case ScanFormat::OxfordH5oina: {
      h.pc_x = hdf5_dataset_mean(h5, g.data, "Pattern Center X");
      // The same conversion as for EDAX, applied to the mean over the patterns. As it is linear,
      // the mean can be taken first.
      h.pc_y = 1 - r * hdf5_dataset_mean(h5, g.data, "Pattern Center Y");
      h.pc_z = r * hdf5_dataset_mean(h5, g.data, "Detector Distance");
      h.voltage = hdf5_scalar_at(h5, g.header, "Beam Voltage");
      // This dialect states the tilt in radians and the header holds degrees: 1.2217 becomes about
      // 70.
      h.sample_tilt *= kDegreesPerRadian;
      break;
    }
    default:
      break;
  }
  // Comes after the shape is known, because the expected number of values is taken from the
  // header's height and width.
  if (d.background) PM_TRY(read_background(h5, g.header, d.background, scan));
  return ErrorCode::None;
}

ErrorCode open_emsoft(Hdf5File& h5, Scan& scan, const ScanOpenOptions& options,
                      std::unique_ptr<Hdf5ScanPatterns>& patterns) {
  Result<uint64_t> object = hdf5_resolve_path(h5, "EMData/EBSD/EBSDPatterns");
  if (!object.ok()) return object.error();
  if (object.value() == kHdf5Undefined) return ErrorCode::NoScanInFile;
  ScanHeader& h = scan.header;
  scan.format = ScanFormat::EmsoftPatterns;
  PM_TRY(hdf5_read_dataset_header(h5, object.value(), patterns->ds));
  const Hdf5Dataset& ds = patterns->ds;
  if (ds.rank != 3) return ErrorCode::NoPatternsInFile;
  if (!fits_u32(ds.dims[0]) || !fits_u32(ds.dims[1]) || !fits_u32(ds.dims[2]))
    return ErrorCode::NoPatternsInFile;
  h.height = static_cast<uint32_t>(ds.dims[1]);
  h.width = static_cast<uint32_t>(ds.dims[2]);
  PM_TRY(pixel_type(ds.type, scan));
  h.rows = 1;
  h.cols = static_cast<uint32_t>(ds.dims[0]);
  // A caller's shape that does not fit is ignored here, not refused as in open_h5ebsd. With 200
  // patterns, 10 × 20 is taken, while 10 × 19 leaves one row of 200.
  if (options.map_rows != 0 && options.map_cols != 0 &&
      uint64_t{options.map_rows} * options.map_cols == ds.dims[0]) {
    h.rows = options.map_rows;
    h.cols = options.map_cols;
  }

  Result<uint64_t> names = hdf5_resolve_path(h5, "NMLparameters/EBSDNameList");
  if (!names.ok()) return names.error();
  if (names.value() != kHdf5Undefined) {
    uint64_t g = names.value();
    double xpc = hdf5_scalar_at(h5, g, "xpc"), ypc = hdf5_scalar_at(h5, g, "ypc");
    double L = hdf5_scalar_at(h5, g, "L"), delta = hdf5_scalar_at(h5, g, "delta");
    double numsx = hdf5_scalar_at(h5, g, "numsx"), numsy = hdf5_scalar_at(h5, g, "numsy");
    // The sum is NaN if any of its terms is, so one test covers all three. The centre and pixel
    // size are set together or left alone, and the divisors are known to be positive.
    if (delta > 0 && numsx > 0 && numsy > 0 && !std::isnan(xpc + ypc + L)) {
      // The offsets are in detector pixels from the middle: xpc = 32 with numsx = 640 gives 0.45.
      // For pc_z, L = 15000, delta = 50 and numsy = 480 give 0.625.
      h.pc_x = 0.5 - xpc / numsx;
      h.pc_y = 0.5 - ypc / numsy;
      h.pc_z = L / (delta * numsy);
      // Spreads the detector height over the stored rows, so binned patterns get larger pixels: 50
      // × 480 over 120 rows is 200.
      h.pixel_size = delta * numsy / h.height;
    }
    double thetac = hdf5_scalar_at(h5, g, "thetac");
    double energy = hdf5_scalar_at(h5, g, "energymax");
    if (!std::isnan(thetac)) h.camera_elevation = thetac;
    if (!std::isnan(energy)) h.voltage = energy;
  }
  Result<uint64_t> mc = hdf5_resolve_path(h5, "NMLparameters/MCCLNameList");
  if (!mc.ok()) return mc.error();
  if (mc.value() != kHdf5Undefined) {
    double sig = hdf5_scalar_at(h5, mc.value(), "sig");
    if (!std::isnan(sig)) h.sample_tilt = sig;
  }
  return ErrorCode::None;
}

ErrorCode read_opened(Scan& scan, const ScanOpenOptions& options,
                      std::unique_ptr<Hdf5ScanPatterns>& patterns) {
  Hdf5File& h5 = patterns->h5;
  Groups g;
  PM_TRY(find_scan_group(h5, g));
  if (g.scan == kHdf5Undefined) return open_emsoft(h5, scan, options, patterns);

  for (const Dialect& d : kDialects) {
    bool key = false, data = false;
    PM_TRY(has_child(h5, g.header, d.rows, key));
    // The row-count key is tested first. A dialect that has it but no patterns is passed over, and
    // the loop ends in NoPatternsInFile if no other fits.
    if (!key) continue;
    PM_TRY(has_child(h5, g.data, d.patterns, data));
    if (!data && d.patterns_fallback) PM_TRY(has_child(h5, g.data, d.patterns_fallback, data));
    if (data) return open_h5ebsd(h5, g, d, scan, options, patterns);
  }
  return ErrorCode::NoPatternsInFile;
}

}  // namespace

ErrorCode read_hdf5_scan(Scan& scan, const ScanOpenOptions& options) {
  if (scan.files.empty()) return ErrorCode::FileNotFound;
  std::unique_ptr<Hdf5ScanPatterns> patterns;
  try {
    patterns = std::make_unique<Hdf5ScanPatterns>();
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  PM_TRY(hdf5_open(scan.files[0], patterns->h5));
  ErrorCode e = ErrorCode::None;
  // The name lists, the lookup tables and the background buffer can all throw; this turns that
  // into an error code like any other.
  try {
    e = read_opened(scan, options, patterns);
  } catch (const std::bad_alloc&) {
    e = ErrorCode::OutOfMemory;
  }
  if (e != ErrorCode::None) {
    // Published before the return, because the detail text belongs to patterns, which is destroyed
    // there. Header fields already filled are not reset, so a scan that failed to open must not be
    // used.
    set_unsupported_detail(patterns->h5.detail);
    scan.static_background.clear();
    return e;
  }
  scan.layout = Hdf5PatternData{std::move(patterns)};
  return ErrorCode::None;
}

}  // namespace pm
