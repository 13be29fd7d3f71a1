#include "phase/emsoft_master.h"

#include <cmath>
#include <new>
#include <vector>

#include "io/inflate.h"
#include "phase/lambert.h"
#include "phase/symmetry.h"

namespace pm {

namespace {

constexpr const char* kMasterGroups[] = {"EMData/EBSDmaster", "EMData/TKDmaster",
                                         "EMData/ECPmaster"};

bool convertible(const Hdf5Datatype& t) {
  switch (t.kind) {
    case Hdf5Kind::Unsigned:
    case Hdf5Kind::Signed:
      return t.size == 1 || t.size == 2 || t.size == 4 || t.size == 8;
    case Hdf5Kind::Float:
      return t.size == 4 || t.size == 8;
    default:
      return false;
  }
}

// Owns a dataset header for the duration of a load.
struct Dataset {
  Hdf5Dataset ds;
  ~Dataset() { hdf5_free_dataset(ds); }
};

// A dataset read as raw element bytes: every row for rank 4 or less, only
// the first row above that (the leading dimensions take their first index).
// Refuses sizes that could not come from the file (OutOfMemory), so that a
// small hostile header cannot make the load allocate without bound.
ErrorCode read_raw(Hdf5File& h5, Hdf5Dataset& ds, std::vector<uint8_t>& out) {
  Result<uint64_t> row = hdf5_row_bytes(ds);
  if (!row.ok()) return row.error();
  // Above rank 4 only the first row is read, and none when the leading
  // dimension is 0: such a dataset holds no sheet.
  uint64_t rows = ds.rank == 0 ? 1 : ds.dims[0];
  if (ds.rank >= 5 && rows > 1) rows = 1;
  uint64_t bytes;
  if (__builtin_mul_overflow(rows, row.value(), &bytes)) return ErrorCode::OutOfMemory;
  // Deflate expands the most of the stored forms: nothing else holds more.
  const uint64_t file_size = h5.file->size;
  uint64_t limit;
  if (__builtin_mul_overflow(file_size, kInflateMaxRatio, &limit)) limit = UINT64_MAX;
  if (bytes > limit + (uint64_t{1} << 20) || bytes > SIZE_MAX) return ErrorCode::OutOfMemory;
  try {
    out.resize(bytes);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  if (bytes == 0) return ErrorCode::None;
  if (ds.rank == 0) return hdf5_read_rows(h5, ds, 0, 1, out.data(), bytes);
  return hdf5_read_rows(h5, ds, 0, rows, out.data(), bytes);
}

ErrorCode energy_weights(Hdf5File& h5, uint64_t E, std::vector<double>& weights) {
  Result<uint64_t> obj = hdf5_resolve_path(h5, "EMData/MCOpenCL/accum_e");
  if (!obj.ok()) return obj.error();
  if (obj.value() == kHdf5Undefined) return ErrorCode::None;
  Dataset acc;
  PM_TRY(hdf5_read_dataset_header(h5, obj.value(), acc.ds));
  if (acc.ds.rank != 3 || acc.ds.dims[2] != E || acc.ds.type.size == 0) return ErrorCode::None;
  if (!convertible(acc.ds.type)) return ErrorCode::UnsupportedType;
  std::vector<uint8_t> raw;
  PM_TRY(read_raw(h5, acc.ds, raw));
  std::fill(weights.begin(), weights.end(), 0.0);
  const uint64_t n = raw.size() / acc.ds.type.size;
  for (uint64_t k = 0; k < n; ++k) {
    double v;
    PM_TRY(hdf5_element_to_f64(acc.ds.type, raw.data() + k * acc.ds.type.size, v));
    weights[k % E] += v;
  }
  double total = 0;
  for (double w : weights) total += w;
  if (!(total > 0)) std::fill(weights.begin(), weights.end(), 1.0);
  return ErrorCode::None;
}

// One hemisphere: the weighted sum over atom sets and energy bins.
ErrorCode sum_sheet(Hdf5File& h5, uint64_t object, uint64_t side, uint64_t E, uint64_t A,
                    const std::vector<double>& weights, float* sheet) {
  Dataset d;
  PM_TRY(hdf5_read_dataset_header(h5, object, d.ds));
  if (!convertible(d.ds.type)) return ErrorCode::UnsupportedType;
  const uint64_t plane = side * side;
  uint64_t needed;
  if (__builtin_mul_overflow(plane, E, &needed) || __builtin_mul_overflow(needed, A, &needed)) {
    return ErrorCode::OutOfMemory;
  }
  std::vector<uint8_t> raw;
  PM_TRY(read_raw(h5, d.ds, raw));
  const uint32_t size = d.ds.type.size;
  if (raw.size() / size < needed) return ErrorCode::NotAMasterPattern;
  // No energy bins or no atom sets: the sheet stays zero. The other of the
  // two counts comes from the file unchecked, so it must not drive a loop.
  if (needed == 0) return ErrorCode::None;
  std::vector<double> acc;
  try {
    acc.assign(plane, 0.0);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  for (uint64_t a = 0; a < A; ++a) {
    for (uint64_t e = 0; e < E; ++e) {
      const uint8_t* base = raw.data() + (a * E + e) * plane * size;
      const double w = weights[e];
      for (uint64_t p = 0; p < plane; ++p) {
        double v;
        PM_TRY(hdf5_element_to_f64(d.ds.type, base + p * size, v));
        acc[p] += w * v;
      }
    }
  }
  for (uint64_t p = 0; p < plane; ++p) sheet[p] = static_cast<float>(acc[p]);
  return ErrorCode::None;
}

// The first element of an optional dataset, or NaN when it is missing or
// unreadable; an error of the path lookup itself ends the load.
Result<double> optional_scalar(Hdf5File& h5, const char* path) {
  Result<uint64_t> obj = hdf5_resolve_path(h5, path);
  if (!obj.ok()) return obj.error();
  if (obj.value() == kHdf5Undefined) return std::nan("");
  Result<double> v = hdf5_read_scalar(h5, obj.value());
  return v.ok() ? v.value() : std::nan("");
}

}  // namespace

Result<MasterPattern> load_emsoft_master(Hdf5File& h5) {
  std::string group;
  uint64_t north = kHdf5Undefined;
  for (const char* g : kMasterGroups) {
    Result<uint64_t> obj = hdf5_resolve_path(h5, std::string(g) + "/mLPNH");
    if (!obj.ok()) return obj.error();
    if (obj.value() != kHdf5Undefined) {
      group = g;
      north = obj.value();
      break;
    }
  }
  if (north == kHdf5Undefined) return ErrorCode::NotAMasterPattern;
  Result<uint64_t> south_obj = hdf5_resolve_path(h5, group + "/mLPSH");
  if (!south_obj.ok()) return south_obj.error();
  const uint64_t south = south_obj.value() == kHdf5Undefined ? north : south_obj.value();

  uint64_t side, E, A;
  {
    Dataset d;
    PM_TRY(hdf5_read_dataset_header(h5, north, d.ds));
    const unsigned r = d.ds.rank;
    if (r < 2 || d.ds.dims[r - 1] != d.ds.dims[r - 2]) return ErrorCode::NotAMasterPattern;
    side = d.ds.dims[r - 1];
    E = r >= 3 ? d.ds.dims[r - 3] : 1;
    A = r >= 4 ? d.ds.dims[r - 4] : 1;
  }
  // Lookups interpolate between two neighbouring pixels along each sheet axis,
  // so a sheet needs at least 2 × 2 pixels to hold a master.
  if (side < 2) return ErrorCode::NotAMasterPattern;
  if (side > UINT32_MAX || side > (SIZE_MAX / sizeof(float) / 2) / side) return ErrorCode::OutOfMemory;
  // Sheets larger than any file could hold are refused before they are allocated.
  uint64_t limit;
  if (__builtin_mul_overflow(h5.file->size, kInflateMaxRatio, &limit)) limit = UINT64_MAX;
  if (side * side > limit / 4 + (uint64_t{1} << 20)) return ErrorCode::OutOfMemory;

  MasterPattern master;
  std::vector<double> weights;
  try {
    if (E > limit) return ErrorCode::OutOfMemory;
    weights.assign(E, 1.0);
    master.sheets.assign(2 * side * side, 0.0f);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  PM_TRY(energy_weights(h5, E, weights));
  PM_TRY(sum_sheet(h5, north, side, E, A, weights, master.sheets.data()));
  PM_TRY(sum_sheet(h5, south, side, E, A, weights, master.sheets.data() + side * side));
  standardize(master.sheets.data(), master.sheets.size());

  Result<double> sg = optional_scalar(h5, "CrystalData/SpaceGroupNumber");
  if (!sg.ok()) return sg.error();
  Result<double> kv = optional_scalar(h5, "NMLparameters/MCCLNameList/EkeV");
  if (!kv.ok()) return kv.error();
  const double sgv = sg.value();
  master.space_group =
      sgv > 0 ? (sgv >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(sgv)) : 0;
  master.voltage = std::isnan(kv.value()) ? 0 : kv.value();
  master.point_group = point_group_of_space_group(master.space_group).value_or(0);
  master.laue_class = laue_class_of(master.point_group).value_or(1);
  master.rotation_group = rotation_group_of(master.point_group).value_or(master.laue_class);
  master.side = static_cast<uint32_t>(side);
  master.source = "emsoft";
  return master;
}

}  // namespace pm
