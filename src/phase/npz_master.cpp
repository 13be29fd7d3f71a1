/*
 * Turns samples on a square grid over one fundamental sector into two full standardised sheets.
 * The loader reads the arrays, reduces them to one value per sample, derives the grid size, and
 * places the samples in a sparse Placed grid. unfold then visits each output pixel, moves its
 * direction into the sector with the operators and interpolates among the placed samples. Size and
 * work limits are checked before the sheets are allocated, and the later index arithmetic relies
 * on them. The crystal numbers come from the metadata, with the operators as the fallback for the
 * symmetry class.
 */
#include "phase/npz_master.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include "io/npz.h"
#include "phase/lambert.h"
#include "phase/symmetry.h"

namespace pm {

namespace {

// An unsigned number from a JSON or array value, dropping the fraction;
// negative and NaN give 0, values past the range saturate.
uint64_t drop_fraction(double v, uint64_t max) {
  // Written as a negation so that NaN, which fails every comparison, also takes this exit before
  // the cast.
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(max)) return max;
  return static_cast<uint64_t>(v);
}

// Expands along the first row. Only the sign is used here: a negative result marks an operator
// that includes an inversion or a reflection.
double determinant(const Matrix3& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

struct Arrays {
  NpyArray sector, kij, ops, normals;
  std::optional<NpyArray> meta;
};

// Tells a missing array, which means the archive is no master, from a reader error, which is
// passed on unchanged.
ErrorCode read_required(NpzArchive& archive, const char* name, NpyArray* out) {
  Result<std::optional<NpyArray>> r = npz_read_array(archive, name);
  if (!r.ok()) return r.error();
  if (!r.value().has_value()) return ErrorCode::NotAMasterPattern;
  *out = std::move(*r.value());
  return ErrorCode::None;
}

ErrorCode read_arrays(NpzArchive& archive, Arrays& a) {
  // The sector values may be stored under either of two names; the second is tried only when the
  // first is absent, not when reading it fails.
  Result<std::optional<NpyArray>> sector = npz_read_array(archive, "fundamental_sector");
  if (!sector.ok()) return sector.error();
  if (!sector.value().has_value()) {
    sector = npz_read_array(archive, "integrated_fundamental_sector");
    if (!sector.ok()) return sector.error();
    if (!sector.value().has_value()) return ErrorCode::NotAMasterPattern;
  }
  a.sector = std::move(*sector.value());
  PM_TRY(read_required(archive, "fundamental_kij", &a.kij));
  PM_TRY(read_required(archive, "pg_operators", &a.ops));
  PM_TRY(read_required(archive, "fs_normals", &a.normals));
  Result<std::optional<NpyArray>> meta = npz_read_array(archive, "meta_json");
  if (!meta.ok()) return meta.error();
  a.meta = std::move(meta.value());
  return ErrorCode::None;
}

// Rows of an array holding `width` numbers per row, the first dimension
// counting rows; NotAMasterPattern when it holds fewer elements than that.
Result<uint64_t> rows_of(const NpyArray& a, uint64_t width) {
  // A zero-dimensional array counts as one row. Surplus elements are accepted, so callers may
  // index up to rows * width - 1 but must not take the array to be exactly that long.
  const uint64_t rows = a.ndim == 0 ? 1 : a.shape[0];
  uint64_t need;
  if (__builtin_mul_overflow(rows, width, &need) || need > a.count()) {
    return ErrorCode::NotAMasterPattern;
  }
  return rows;
}

// Sparse grid of the samples before unfolding. filled runs parallel to values and is 1 where a
// sample landed, which tells a measured 0 from an empty pixel. southern is set once some sample
// lands in the second plane.
struct Placed {
  uint32_t side = 0;
  std::vector<float> values;   // 2 * side * side, northern first
  std::vector<uint8_t> filled;
  bool southern = false;
};

// The value of the placed samples at a fractional grid position.
double sample_placed(const Placed& placed, bool south, double row, double col) {
  const uint32_t side = placed.side;
  const size_t plane = static_cast<size_t>(side) * side;
  const size_t base = south ? plane : 0;
  const float* m = placed.values.data() + base;
  const uint8_t* f = placed.filled.data() + base;
  const uint32_t r0 = static_cast<uint32_t>(row), c0 = static_cast<uint32_t>(col);
  const uint32_t r1 = std::min(r0 + 1, side - 1), c1 = std::min(c0 + 1, side - 1);
  const double fy = row - r0, fx = col - c0;
  const uint32_t rs[4] = {r0, r0, r1, r1};
  const uint32_t cs[4] = {c0, c1, c0, c1};
  // Only filled corners contribute, and the sum is divided by their weight, so empty pixels do not
  // darken the sector's edge. At the middle of a cell with three filled corners, the weights of
  // 0.25 add up to 0.75 and the result is their plain mean.
  const double ws[4] = {(1 - fy) * (1 - fx), (1 - fy) * fx, fy * (1 - fx), fy * fx};
  double sum = 0, weight = 0;
  for (int k = 0; k < 4; ++k) {
    const size_t at = static_cast<size_t>(rs[k]) * side + cs[k];
    if (f[at]) {
      sum += ws[k] * m[at];
      weight += ws[k];
    }
  }
  if (weight > 1e-9) return sum / weight;
  // Nearest filled pixel in growing squares around (r0, c0).
  for (int64_t k = 1; k <= 7; ++k) {
    // Each pass rescans the whole square, but the smaller one was already found empty, so a hit
    // lies on the new border. The first hit in row order wins, not the one closest in distance.
    // Beyond seven pixels the value is 0.
    for (int64_t r = static_cast<int64_t>(r0) - k; r <= static_cast<int64_t>(r0) + k; ++r) {
      if (r < 0 || r >= side) continue;
      for (int64_t c = static_cast<int64_t>(c0) - k; c <= static_cast<int64_t>(c0) + k; ++c) {
        if (c < 0 || c >= side) continue;
        const size_t at = static_cast<size_t>(r) * side + static_cast<size_t>(c);
        if (f[at]) return m[at];
      }
    }
  }
  return 0;
}

Vec3 apply(const Matrix3& m, const Vec3& d) {
  return {m[0] * d.x + m[1] * d.y + m[2] * d.z, m[3] * d.x + m[4] * d.y + m[5] * d.z,
          m[6] * d.x + m[7] * d.y + m[8] * d.z};
}

// Both full sheets from the placed samples.
void unfold(const Placed& placed, uint32_t h, const std::vector<Matrix3>& ops,
            const std::vector<Vec3>& normals, float* out) {
  const uint32_t side = placed.side;
  const double last = 2.0 * h;
  // Allows a direction to lie about one grid step outside a boundary plane, so rounding at the
  // sector's edge does not reject it: with h = 500 the limit is -0.002.
  const double tolerance = -1.0 / std::max<double>(h, 1);
  const size_t plane = static_cast<size_t>(side) * side;
  for (int sheet = 0; sheet < 2; ++sheet) {
    const bool north = sheet == 0;
    for (uint32_t i = 0; i < side; ++i) {
      for (uint32_t j = 0; j < side; ++j) {
        const double u = side > 1 ? 2.0 * j / (side - 1) - 1 : 0.0;
        const double v = side > 1 ? 2.0 * i / (side - 1) - 1 : 0.0;
        const Vec3 d = lambert_inverse(u, v, north);
        // Without operators, the direction is looked up unchanged.
        Vec3 chosen = d;
        if (!ops.empty()) {
          double best_score = 0;
          bool best_inside = false;
          for (size_t k = 0; k < ops.size(); ++k) {
            const Vec3 c = apply(ops[k], d);
            double score = std::numeric_limits<double>::infinity();
            // The score is the smallest dot product with the boundary normals, so it tells how
            // deep the rotated direction lies inside the sector; a negative score lies beyond some
            // plane.
            for (const Vec3& n : normals) score = std::min(score, c.x * n.x + c.y * n.y + c.z * n.z);
            const bool inside = score >= tolerance;
            // An image inside the sector beats one outside; between two of the same kind the
            // deeper one wins, and ties keep the earlier operator. If none is inside, the least
            // distant by score is still used.
            if (k == 0 || (inside && !best_inside) ||
                (inside == best_inside && score > best_score)) {
              chosen = c;
              best_score = score;
              best_inside = inside;
            }
            // With no normals every score is infinite and nothing can separate the operators, so
            // the first one is applied and the search ends.
            if (normals.empty()) break;
          }
        }
        double pu, pv;
        lambert_forward(chosen, &pu, &pv);
        double col = (pu + 1) / 2 * last, row = (pv + 1) / 2 * last;
        col = std::isnan(col) ? 0 : std::clamp(col, 0.0, last);
        row = std::isnan(row) ? 0 : std::clamp(row, 0.0, last);
        // When no sample was southern, a direction with negative z reads the northern plane at the
        // same u and v, as if mirrored through the equator.
        const bool south = chosen.z < 0 && placed.southern;
        out[sheet * plane + static_cast<size_t>(i) * side + j] =
            static_cast<float>(sample_placed(placed, south, row, col));
      }
    }
  }
}

}  // namespace

uint8_t laue_class_of_operators(std::span<const Matrix3> operators) {
  std::vector<Matrix3> kept;
  for (const Matrix3& op : operators) {
    if (kept.size() == 64) break;
    Matrix3 m = op;
    // Negating a 3 x 3 matrix flips its determinant's sign, so an improper operator becomes its
    // rotation part. The inversion becomes the identity, and a group of 48 with inversion shrinks
    // to 24 rotations.
    if (determinant(m) < 0) {
      for (double& e : m) e = -e;
    }
    bool duplicate = false;
    for (const Matrix3& k : kept) {
      double diff = 0;
      for (int e = 0; e < 9; ++e) diff += std::fabs(k[e] - m[e]);
      if (diff < 1e-6) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) kept.push_back(m);
  }
  bool four_fold = false, three_on_z = false, three_off_z = false, six_fold = false;
  for (size_t i = 0; i < kept.size(); ++i) {
    const Matrix3& m = kept[i];
    // A rotation by angle t has trace 1 + 2 cos t: 90 degrees gives 1, 120 degrees gives 0 and 60
    // degrees gives 2. The trace does not depend on the axis, so m[8] near 1 is what shows a
    // three-fold axis along z.
    const double trace = m[0] + m[4] + m[8];
    if (std::fabs(trace - 1) < 1e-6) four_fold = true;
    if (std::fabs(trace) < 1e-6) {
      if (std::fabs(m[8] - 1) < 1e-6) three_on_z = true;
      else three_off_z = true;
    }
    if (i < 6 && std::fabs(trace - 2) < 1e-6) six_fold = true;
  }
  // The count settles most cases. Four splits on a four-fold rotation, six on a six-fold one with
  // its three-fold along z, and twelve on a three-fold axis away from z, as in the cubic groups.
  // Other counts fall back to class 1.
  switch (kept.size()) {
    case 2: return 2;
    case 3: return 6;
    case 4: return four_fold ? 4 : 3;
    case 6: return (!four_fold && three_on_z && six_fold) ? 8 : 7;
    case 8: return 5;
    case 12: return three_off_z ? 10 : 9;
    case 24: return 11;
    default: return 1;
  }
}

Result<MasterPattern> load_npz_master(CachedFile& file) {
  Result<NpzArchive> dir = read_npz_directory(file);
  if (!dir.ok()) return dir.error();
  NpzArchive archive = dir.take();
  archive.file = &file;
  Arrays a;
  PM_TRY(read_arrays(archive, a));
  free_npz_archive(archive);

  // Per-sample values.
  Result<uint64_t> n_rows = rows_of(a.kij, 3);
  if (!n_rows.ok()) return n_rows.error();
  const uint64_t n = n_rows.value();
  std::vector<double> value;
  try {
    value.resize(n);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  // With three dimensions the last one must match the sample count, and only the first n elements
  // are used.
  if (a.sector.ndim == 3) {
    if (a.sector.shape[2] != n || a.sector.count() < n) return ErrorCode::NotAMasterPattern;
    for (uint64_t i = 0; i < n; ++i) value[i] = npy_value(a.sector, i);
  } else {
    // With two dimensions, the k columns of a row are averaged into one value; other shapes give
    // one element per sample. An empty k passes only when n is 0, so the division below is never
    // reached with k = 0.
    const uint64_t k = a.sector.ndim == 2 ? a.sector.shape[1] : 1;
    uint64_t need;
    if (k == 0 || __builtin_mul_overflow(n, k, &need) || need > a.sector.count()) {
      if (n != 0) return ErrorCode::NotAMasterPattern;
    }
    for (uint64_t i = 0; i < n; ++i) {
      double sum = 0;
      for (uint64_t e = 0; e < k; ++e) sum += npy_value(a.sector, i * k + e);
      value[i] = sum / static_cast<double>(k);
    }
  }

  // The JSON text: every data byte of meta_json.
  std::string_view json;
  if (a.meta) json = {reinterpret_cast<const char*>(a.meta->data), a.meta->data_len};

  // Half-width and side; side * side must fit the sheets' index range.
  constexpr uint64_t kMaxHalf = (uint64_t{1} << 31) - 1;
  uint64_t h;
  if (const auto halfw = json_number(json, "halfw")) {
    // Saturating one above the limit keeps an oversized half-width distinguishable, so the check
    // below rejects it instead of silently using the largest allowed size.
    h = drop_fraction(*halfw, kMaxHalf + 1);
  } else {
    // Without a stated half-width, the largest absolute grid index of the first two columns sets
    // it: indices from -250 to 250 give h = 250 and a side of 501.
    h = 0;
    for (uint64_t i = 0; i < n; ++i) {
      for (int c = 0; c < 2; ++c) {
        h = std::max(h, drop_fraction(std::fabs(npy_value(a.kij, 3 * i + c)), kMaxHalf + 1));
      }
    }
  }
  if (h > kMaxHalf) return ErrorCode::OutOfMemory;
  // A half-width of 0 gives one-pixel sheets; lookups interpolate between two
  // neighbouring pixels along each axis, so such sheets hold no master.
  if (h == 0) return ErrorCode::NotAMasterPattern;
  const uint64_t side64 = 2 * h + 1;
  uint64_t plane, total;
  if (__builtin_mul_overflow(side64, side64, &plane) || __builtin_mul_overflow(plane, 2, &total) ||
      total > std::numeric_limits<size_t>::max() / sizeof(float)) {
    return ErrorCode::OutOfMemory;
  }
  // The sheets must be something the samples can fill: a fundamental sector
  // covers at least 1/48 of the sphere, so a real master has one sample for
  // every 24 sheet pixels or fewer. A tiny archive naming a huge half-width
  // (or one far sample) would otherwise allocate gigabytes and unfold
  // nothing into them.
  constexpr uint64_t kMaxPixelsPerSample = 256;
  // With 1000 samples, h = 252 gives 255025 pixels per sheet and passes, while h = 253 gives
  // 257049 and is refused.
  if (plane / kMaxPixelsPerSample > std::max<uint64_t>(n, 1)) return ErrorCode::NotAMasterPattern;
  // Every pixel tries every operator against every normal. No point group
  // has more than 48 operators and a sector few boundary planes; bounding the
  // product keeps a hostile archive from asking for days of work.
  constexpr uint64_t kMaxOperatorNormalPairs = 4096;
  Result<uint64_t> op_rows = rows_of(a.ops, 9);
  if (!op_rows.ok()) return op_rows.error();
  uint64_t normal_rows = 1;
  if (a.normals.ndim == 2) {
    Result<uint64_t> rows = rows_of(a.normals, 3);
    if (!rows.ok()) return rows.error();
    normal_rows = std::max<uint64_t>(rows.value(), 1);
  }
  // Dividing the limit instead of multiplying the counts avoids overflow: nine normals allow up to
  // 455 operators.
  if (op_rows.value() > kMaxOperatorNormalPairs / normal_rows) return ErrorCode::NotAMasterPattern;
  const uint32_t side = static_cast<uint32_t>(side64);

  MasterPattern master;
  Placed placed;
  placed.side = side;
  try {
    placed.values.assign(total, 0.0f);
    placed.filled.assign(total, 0);
    master.sheets.assign(total, 0.0f);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }

  // Place the samples; later rows overwrite earlier ones.
  const double last = 2.0 * static_cast<double>(h);
  for (uint64_t i = 0; i < n; ++i) {
    // Grid indices are centred on the pole, so h shifts them to start at 0: with h = 250, the
    // triple (-250, 3, 1) lands in column 0, row 253 of the northern plane.
    const double col = std::trunc(npy_value(a.kij, 3 * i)) + static_cast<double>(h);
    const double row = std::trunc(npy_value(a.kij, 3 * i + 1)) + static_cast<double>(h);
    // The negated form also skips NaN indices, which must not reach the casts to size_t.
    if (!(col >= 0 && col <= last && row >= 0 && row <= last)) continue;
    // Only a positive third index is northern; zero and NaN count as southern.
    const bool south = !(npy_value(a.kij, 3 * i + 2) > 0);
    if (south) placed.southern = true;
    const size_t at = (south ? plane : 0) + static_cast<size_t>(row) * side + static_cast<size_t>(col);
    placed.values[at] = static_cast<float>(value[i]);
    placed.filled[at] = 1;
  }

  // Operators and normals.
  std::vector<Matrix3> ops;
  std::vector<Vec3> normals;
  try {
    ops.resize(op_rows.value());
    for (uint64_t r = 0; r < ops.size(); ++r) {
      for (int e = 0; e < 9; ++e) ops[r][e] = npy_value(a.ops, 9 * r + e);
    }
    // Normals of another shape are left out, and unfold then applies only the first operator.
    if (a.normals.ndim == 2) {
      Result<uint64_t> nrows = rows_of(a.normals, 3);
      if (!nrows.ok()) return nrows.error();
      normals.resize(nrows.value());
      for (uint64_t r = 0; r < normals.size(); ++r) {
        normals[r] = {npy_value(a.normals, 3 * r), npy_value(a.normals, 3 * r + 1),
                      npy_value(a.normals, 3 * r + 2)};
      }
    }
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }

  unfold(placed, static_cast<uint32_t>(h), ops, normals, master.sheets.data());
  // Drops the sample buffers, which are no longer needed once the sheets are full.
  placed = Placed{};
  // Both sheets share one mean and scale, so brightness differences between the hemispheres
  // survive.
  standardize(master.sheets.data(), master.sheets.size());

  const auto pg_num = json_number(json, "pg_num");
  const auto space_group = json_number(json, "space_group");
  const auto voltage = json_number(json, "voltage_kv");
  master.point_group = pg_num ? static_cast<uint32_t>(drop_fraction(*pg_num, UINT32_MAX)) : 0;
  master.space_group =
      space_group ? static_cast<uint32_t>(drop_fraction(*space_group, UINT32_MAX)) : 0;
  master.voltage = voltage ? *voltage : 0;
  if (master.point_group == 0 && master.space_group != 0) {
    master.point_group = point_group_of_space_group(master.space_group).value_or(0);
  }
  // A point group that has a Laue class must also have a rotation group, since the second lookup
  // is dereferenced unchecked. Otherwise the class derived from the operators serves as both
  // numbers.
  if (const auto laue = laue_class_of(master.point_group)) {
    master.laue_class = *laue;
    master.rotation_group = *rotation_group_of(master.point_group);
  } else {
    master.laue_class = master.rotation_group = laue_class_of_operators(ops);
  }
  master.side = side;
  master.source = "vendrel";
  return master;
}

}  // namespace pm
