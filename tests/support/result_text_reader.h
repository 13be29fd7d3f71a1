// A strict reader of .ang and .ctf result texts, written from the formats'
// layout and independent of the library's writer: its own symmetry-code
// and Laue tables, strtod parsing and Bunge-to-quaternion conversion. It
// checks what vendor software and common readers rely on: header keys in
// their order, one phase block or line per phase, the grid keys, and exactly
// rows × cols data rows (x fastest) of fixed field counts, plain decimal
// numbers and no exponent form.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace pm::testing {

// One data row of either format. The readers store the parsed values next to the raw fields, so a
// test can compare numbers or the exact spelling. Members marked for the other format keep their
// defaults.
struct ReadCell {
  // Set from the first angle in .ang, where the single-phase case also writes Phase 0, and from a
  // nonzero Phase in .ctf.
  bool indexed = false;
  uint32_t phase = 0;                 // as written: 0 = none (or the only phase in .ang)
  std::array<double, 3> euler{};      // Bunge angles in radians
  double x = 0, y = 0;
  double iq = 0, ci = 0;              // .ang
  uint32_t bc = 0, bs = 0, error = 0; // .ctf
  std::vector<std::string> fields;    // the row's fields as written
};

// Everything a reader keeps from one text. phase_names and laue_classes run in parallel, one entry
// per phase, and cells is in file order, so the cell at column x and row y is cells[y * cols + x].
// Strings are copied, so the record does not depend on the text staying alive.
struct ReadText {
  double xstar = 0, ystar = 0, zstar = 0;  // .ang
  double step_x = 0, step_y = 0;
  uint64_t cols = 0, rows = 0;
  std::vector<std::string> phase_names;
  std::vector<uint32_t> laue_classes;  // from the symmetry code (.ang) or written (.ctf)
  std::vector<uint32_t> space_groups;  // .ctf
  std::string kv, tilt;                // .ctf, as written
  std::vector<ReadCell> cells;
  size_t header_bytes = 0;  // bytes before the first data row
};

namespace reader_detail {

// Empty pieces are kept: "a;;b" gives three pieces, a trailing separator adds an empty last one,
// and an empty string gives one empty piece. The field counts in read_ctf rely on this. The pieces
// are views into s and must not outlive its bytes.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A plain decimal number ("-12.50", "nan", "inf", "-inf"), read by strtod.
inline bool number(std::string_view token, double& value) {
  if (token.empty()) return false;
  // The three special words skip the character check, which would refuse their letters. Other
  // spellings that strtod accepts, such as "NAN", "infinity" or hexadecimal, fail in the loop
  // below.
  if (token != "nan" && token != "inf" && token != "-inf") {
    size_t i = token[0] == '-' ? 1 : 0;
    bool digits = false, point = false;
    for (; i < token.size(); ++i) {
      if (token[i] >= '0' && token[i] <= '9') {
        digits = true;
      } else if (token[i] == '.' && !point) {
        point = true;
      } else {
        return false;  // exponent forms, signs in the middle, stray bytes
      }
    }
    // Refuses "-", "." and "-.", which pass the loop without a digit. Forms such as "5." and ".5"
    // are accepted.
    if (!digits) return false;
  }
  // strtod needs a terminating zero, which a view into the middle of a line does not have. The end
  // check then makes sure that the whole token was used.
  const std::string copy(token);
  char* end = nullptr;
  value = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size();
}

// Counts the characters after the first point: "1.50000" has 7 characters with the point at index
// 1, so 7 - 1 - 1 = 5 decimals. It does not look at what those characters are, so number() has to
// accept the token first.
inline bool decimals_are(std::string_view token, size_t decimals) {
  const size_t point = token.find('.');
  return point != std::string_view::npos && token.size() - point - 1 == decimals;
}

inline bool unsigned_int(std::string_view token, uint64_t& value) {
  // Eighteen digits stay below 10^18, which fits in 64 bits, so the sum below cannot wrap. Leading
  // zeros count towards the limit.
  if (token.empty() || token.size() > 18) return false;
  value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// The text's lines; false when it does not end in a line feed or holds a
// carriage return.
inline bool lines(std::string_view text, std::vector<std::string_view>& out, std::string& why) {
  if (text.empty() || text.back() != '\n') {
    why = "text does not end with a line feed";
    return false;
  }
  if (text.find('\r') != std::string_view::npos) {
    why = "text holds a carriage return";
    return false;
  }
  // The last line feed is cut off before splitting, otherwise an empty line would follow the last
  // row and upset the row count. "a\nb\n" gives two lines.
  out = split(text.substr(0, text.size() - 1), '\n');
  return true;
}

// Key of a "# key value" header line: the bytes after "# " up to a space,
// tab or colon.
inline std::string_view ang_key(std::string_view line) {
  // A bare "#" or a data row yields an empty key, which matches none of the expected names. "#
  // GRID: SqrGrid" yields "GRID".
  if (line.substr(0, 2) != "# ") return {};
  const std::string_view rest = line.substr(2);
  const size_t end = rest.find_first_of(" \t:");
  return rest.substr(0, end);
}

// Call this only after ang_key has matched a non-empty key: substr throws when the line is shorter
// than the offset. One colon and then any run of spaces and tabs are dropped, so "# GRID: SqrGrid"
// gives "SqrGrid". Trailing blanks stay and make a number fail.
inline std::string_view ang_value(std::string_view line) {
  const std::string_view key = ang_key(line);
  std::string_view rest = line.substr(2 + key.size());
  if (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
  return rest;
}

}  // namespace reader_detail

// The Laue class (1..11) of a TSL symmetry code, 0 for an unknown code.
inline uint32_t laue_class_of_tsl_code(uint64_t code) {
  struct Pair {
    uint64_t code;
    uint32_t laue;
  };
  constexpr Pair kTable[] = {{1, 1}, {2, 2}, {22, 3}, {4, 4}, {42, 5}, {3, 6},
                             {32, 7}, {6, 8}, {62, 9}, {23, 10}, {43, 11}};
  // The match is on the whole code, not its digits: 3 gives class 6 while 32 gives 7 and 23 gives
  // 10.
  for (const Pair& p : kTable) {
    if (p.code == code) return p.laue;
  }
  return 0;
}

// Unit quaternion (w, x, y, z), w >= 0, of Bunge angles in radians, for
// rotations that take sample directions to crystal directions.
inline std::array<double, 4> bunge_to_quaternion(double phi1, double Phi, double phi2) {
  const double c = std::cos(Phi / 2), s = std::sin(Phi / 2);
  const double sum = (phi1 + phi2) / 2, diff = (phi1 - phi2) / 2;
  // The minus signs on the vector part come from the sample-to-crystal direction. With phi1 = 90
  // degrees and the others 0, sum is 45 degrees and the result is (0.7071, 0, 0, -0.7071).
  std::array<double, 4> q{c * std::cos(sum), -s * std::cos(diff), -s * std::sin(diff), -c * std::sin(sum)};
  // q and -q are the same rotation, so the sign is chosen to keep w from being negative. phi1 =
  // 270 degrees alone gives w = cos(135 degrees) = -0.7071 and is flipped.
  if (q[0] < 0) {
    for (double& v : q) v = -v;
  }
  return q;
}

// Rotation angle in radians between two orientations, without symmetry.
inline double angle_between(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  // Both inputs are normalised here, so rounded quaternions are fine, but neither may be all zero.
  const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + a[3] * a[3]);
  const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2] + b[3] * b[3]);
  double dot = 0, diff = 0, sum = 0;
  for (int i = 0; i < 4; ++i) {
    dot += a[i] / na * b[i] / nb;
  }
  // Compares a with whichever of b and -b is nearer, since both stand for one rotation. The result
  // therefore never exceeds pi, apart from rounding.
  const double sign = dot < 0 ? -1 : 1;
  for (int i = 0; i < 4; ++i) {
    const double d = a[i] / na - sign * b[i] / nb;
    const double s = a[i] / na + sign * b[i] / nb;
    diff += d * d;
    sum += s * s;
  }
  // With an angle t between the unit 4-vectors, the two lengths are 2 sin(t/2) and 2 cos(t/2), and
  // the rotation angle is 2t, hence the factor 4. A 90 degree turn against identity has t = 45, so
  // atan2 gives 22.5 and the result is 90. Unlike acos of the dot product, this keeps its
  // precision for tiny angles.
  return 4 * std::atan2(std::sqrt(diff), std::sqrt(sum));
}

// Reads an .ang text; returns "" or why it does not read.
inline std::string read_ang(std::string_view text, ReadText& out) {
  using namespace reader_detail;
  // Drops what an earlier read left behind. After a failure the record holds whatever was read up
  // to that point, so use it only when the returned string is empty.
  out = ReadText{};
  std::string why;
  std::vector<std::string_view> ls;
  if (!lines(text, ls, why)) return why;
  size_t i = 0;
  // Past the last line this returns "<end>", which matches no expected line, so a truncated header
  // fails as a wrong line and not by an out-of-range access. Because i has moved on by the time a
  // message is built, it is the one-based number of the line just read.
  const auto next = [&]() -> std::string_view { return i < ls.size() ? ls[i++] : std::string_view("<end>"); };
  const auto key_number = [&](std::string_view key, double& value) -> std::string {
    const std::string_view line = next();
    if (ang_key(line) != key) return "expected key " + std::string(key) + " at line " + std::to_string(i) + ": " + std::string(line);
    if (!number(ang_value(line), value)) return "bad number for " + std::string(key) + ": " + std::string(line);
    return "";
  };
  const auto key_uint = [&](std::string_view key, uint64_t& value) -> std::string {
    const std::string_view line = next();
    if (ang_key(line) != key) return "expected key " + std::string(key) + " at line " + std::to_string(i) + ": " + std::string(line);
    if (!unsigned_int(ang_value(line), value)) return "bad integer for " + std::string(key) + ": " + std::string(line);
    return "";
  };
  const auto bare = [&]() -> std::string {
    const std::string_view line = next();
    return line == "#" ? "" : "expected a bare # at line " + std::to_string(i) + ": " + std::string(line);
  };
  // These two must be present and numeric, but their values are not kept.
  double pix = 0, wd = 0;
  if (!(why = key_number("TEM_PIXperUM", pix)).empty()) return why;
  if (!(why = key_number("x-star", out.xstar)).empty()) return why;
  if (!(why = key_number("y-star", out.ystar)).empty()) return why;
  if (!(why = key_number("z-star", out.zstar)).empty()) return why;
  if (!(why = key_number("WorkingDistance", wd)).empty()) return why;
  if (!(why = bare()).empty()) return why;
  // Looks at the line without consuming it, so the first line that is not a Phase key is left for
  // the GRID check. A header without phases gets through here.
  while (i < ls.size() && ang_key(ls[i]) == "Phase") {
    uint64_t n = 0;
    if (!(why = key_uint("Phase", n)).empty()) return why;
    // Blocks must be numbered 1, 2, 3 and so on without gaps, because a row's Phase is later
    // checked only against the number of blocks.
    if (n != out.phase_names.size() + 1) return "phase blocks out of order at " + std::to_string(n);
    const std::string_view name = next();
    if (ang_key(name) != "MaterialName" || name.find('\t') == std::string_view::npos) return "bad MaterialName line: " + std::string(name);
    // Takes everything after the first tab unchanged, so spaces inside or around the name survive
    // for comparison.
    out.phase_names.emplace_back(name.substr(name.find('\t') + 1));
    if (ang_key(next()) != "Formula") return "missing Formula";
    if (ang_key(next()) != "Info") return "missing Info";
    uint64_t code = 0;
    if (!(why = key_uint("Symmetry", code)).empty()) return why;
    const uint32_t laue = laue_class_of_tsl_code(code);
    if (laue == 0) return "unknown symmetry code " + std::to_string(code);
    out.laue_classes.push_back(laue);
    const std::string_view lattice = next();
    if (ang_key(lattice) != "LatticeConstants") return "missing LatticeConstants";
    std::vector<double> constants;
    for (std::string_view t : split(ang_value(lattice), ' ')) {
      // Runs of padding spaces give empty pieces, which are not values.
      if (t.empty()) continue;
      double v;
      if (!number(t, v)) return "bad lattice constant: " + std::string(lattice);
      constants.push_back(v);
    }
    if (constants.size() != 6) return "LatticeConstants needs six values";
    uint64_t families = 0;
    if (!(why = key_uint("NumberFamilies", families)).empty()) return why;
    if (!(why = bare()).empty()) return why;
  }
  const std::string_view grid = next();
  if (ang_key(grid) != "GRID" || ang_value(grid) != "SqrGrid") return "expected GRID: SqrGrid, got " + std::string(grid);
  if (!(why = key_number("XSTEP", out.step_x)).empty()) return why;
  if (!(why = key_number("YSTEP", out.step_y)).empty()) return why;
  uint64_t odd = 0, even = 0;
  if (!(why = key_uint("NCOLS_ODD", odd)).empty()) return why;
  if (!(why = key_uint("NCOLS_EVEN", even)).empty()) return why;
  if (!(why = key_uint("NROWS", out.rows)).empty()) return why;
  // The format allows odd and even rows of different lengths for hexagonal grids. On a square grid
  // one column count must serve for both.
  if (odd != even) return "NCOLS_ODD and NCOLS_EVEN differ on a square grid";
  out.cols = odd;
  if (!(why = bare()).empty()) return why;
  if (ang_key(next()) != "SOFTWARE") return "missing SOFTWARE";
  const std::string_view columns = next();
  if (columns != "# COLUMNS: phi1 PHI phi2 x y IQ(NMI) CI(NCC) Phase SEM Fit") return "bad COLUMNS line: " + std::string(columns);
  // i is now the index of the first data row. Each line adds one byte for the line feed that split
  // removed, and with carriage returns refused the sum is the exact byte offset of that row.
  for (size_t k = 0; k < i; ++k) out.header_bytes += ls[k].size() + 1;

  // The count has to match before the rows are read. It also keeps the later division by cols
  // sound: with zero columns the product is 0, so no row is left to divide for.
  if (ls.size() - i != out.rows * out.cols) {
    return "expected " + std::to_string(out.rows * out.cols) + " rows, found " + std::to_string(ls.size() - i);
  }
  // Ten right-aligned fields in fixed widths, one space apart.
  constexpr size_t kWidths[10] = {10, 10, 10, 12, 12, 8, 7, 2, 6, 6};
  const size_t phase_count = out.phase_names.size();
  for (uint64_t cell = 0; i < ls.size(); ++i, ++cell) {
    const std::string_view line = ls[i];
    const std::string where = "row " + std::to_string(cell) + " '" + std::string(line) + "': ";
    ReadCell c;
    size_t at = 0;
    for (size_t f = 0; f < 10; ++f) {
      if (f > 0) {
        if (at >= line.size() || line[at] != ' ') return where + "fields not one space apart";
        ++at;
      }
      // The widths add up to 83 and the nine separators bring a full row to 92 bytes. This check
      // comes before substr, which would quietly return a shorter field.
      if (at + kWidths[f] > line.size()) return where + "line too short";
      std::string_view slot = line.substr(at, kWidths[f]);
      at += kWidths[f];
      // Also refuses an entirely blank field, so stripping the padding below leaves at least one
      // character.
      if (slot.back() == ' ') return where + "field not right-aligned";
      while (!slot.empty() && slot.front() == ' ') slot.remove_prefix(1);
      c.fields.emplace_back(slot);
    }
    if (at != line.size()) return where + "extra bytes after Fit";
    double v[7];
    for (size_t f = 0; f < 7; ++f) {
      if (!number(c.fields[f], v[f])) return where + "bad number in field " + std::to_string(f);
    }
    // SEM and Fit are only checked for their form. Their text remains available in fields.
    uint64_t phase = 0, sem = 0;
    double fit = 0;
    if (!unsigned_int(c.fields[7], phase) || !unsigned_int(c.fields[8], sem) || !number(c.fields[9], fit)) {
      return where + "bad Phase, SEM or Fit";
    }
    c.euler = {v[0], v[1], v[2]};
    c.x = v[3];
    c.y = v[4];
    c.iq = v[5];
    c.ci = v[6];
    c.phase = static_cast<uint32_t>(phase);
    // Angles of 4 pi lie outside every Bunge range: the placeholder row.
    c.indexed = c.fields[0] != "12.56637";
    // The position follows from the row index: with 5 columns, cell 7 lies at x = 2 steps and y =
    // 1 step. The tolerance is half a unit of the fifth decimal, which is what rounding in the
    // text can cost.
    const double want_x = static_cast<double>(cell % out.cols) * out.step_x;
    const double want_y = static_cast<double>(cell / out.cols) * out.step_y;
    if (std::fabs(c.x - want_x) > 5e-6 || std::fabs(c.y - want_y) > 5e-6) return where + "x and y do not step x fastest";
    if (c.indexed) {
      for (size_t f = 0; f < 5; ++f) {
        if (!decimals_are(c.fields[f], 5) && c.fields[f] != "nan") return where + "angles and positions need five decimals";
      }
      // A single phase is written as 0, while several phases use their block numbers from 1. With
      // no phase block at all, an indexed row is refused whatever its number.
      if (phase_count == 1 ? phase != 0 : (phase < 1 || phase > phase_count)) return where + "Phase names no phase of the header";
    } else {
      // The first angle alone marked the row as a placeholder, so the other two must agree with
      // it. The comparison is on text, as 4 pi rounds to exactly "12.56637" at five decimals.
      for (size_t f = 0; f < 3; ++f) {
        if (c.fields[f] != "12.56637") return where + "placeholder angles are not 4 pi";
      }
      if (phase != 0 || c.iq != 0 || c.ci != -1) return where + "placeholder needs Phase 0, IQ 0 and CI -1";
    }
    out.cells.push_back(std::move(c));
  }
  return "";
}

// Reads a .ctf text; returns "" or why it does not read.
inline std::string read_ctf(std::string_view text, ReadText& out) {
  using namespace reader_detail;
  // The angles in a .ctf text are in degrees, while ReadCell holds radians for both formats.
  constexpr double kRadiansPerDegree = 3.14159265358979323846 / 180;
  out = ReadText{};
  std::string why;
  std::vector<std::string_view> ls;
  if (!lines(text, ls, why)) return why;
  size_t i = 0;
  const auto next = [&]() -> std::string_view { return i < ls.size() ? ls[i++] : std::string_view("<end>"); };
  if (next() != "Channel Text File") return "missing Channel Text File line";
  // Two-field key lines, in order.
  const char* keys[] = {"Prj", "Author", "JobMode", "XCells", "YCells", "XStep", "YStep", "AcqE1", "AcqE2", "AcqE3"};
  // Indexed like keys: 2 is JobMode, 3 and 4 are the cell counts, 5 and 6 the steps. The other
  // values are not examined, and may be empty as long as their tab is there.
  std::vector<std::string_view> values;
  for (const char* key : keys) {
    const std::string_view line = next();
    const auto fields = split(line, '\t');
    if (fields.size() != 2 || fields[0] != key) return "expected key " + std::string(key) + ": " + std::string(line);
    values.push_back(fields[1]);
  }
  if (values[2] != "Grid") return "JobMode is not Grid";
  if (!unsigned_int(values[3], out.cols) || !unsigned_int(values[4], out.rows)) return "bad XCells or YCells";
  if (!number(values[5], out.step_x) || !number(values[6], out.step_y)) return "bad XStep or YStep";
  {
    const std::string_view line = next();
    const auto fields = split(line, '\t');
    const char* pairs[] = {"Mag", "Coverage", "Device", "KV", "TiltAngle", "TiltAxis"};
    // Thirteen fields are the sentence plus six name and value pairs. The sentence is compared by
    // its first 21 characters only, the length of the quoted text.
    if (fields.size() != 13 || fields[0].substr(0, 21) != "Euler angles refer to") return "bad acquisition line: " + std::string(line);
    for (size_t k = 0; k < 6; ++k) {
      double v;
      // Pair k has its name at field 1 + 2k and its value at 2 + 2k. KV is pair 3 and TiltAngle
      // pair 4, which is why fields 8 and 10 are kept below.
      if (fields[1 + 2 * k] != pairs[k] || !number(fields[2 + 2 * k], v)) return "bad acquisition pair " + std::string(pairs[k]);
    }
    out.kv = std::string(fields[8]);
    out.tilt = std::string(fields[10]);
  }
  uint64_t phase_count = 0;
  {
    const auto fields = split(next(), '\t');
    if (fields.size() != 2 || fields[0] != "Phases" || !unsigned_int(fields[1], phase_count)) return "bad Phases line";
  }
  for (uint64_t p = 0; p < phase_count; ++p) {
    const std::string_view line = next();
    const auto fields = split(line, '\t');
    // Two lattice triples, name, Laue class, space group and three empty tail fields. The tail
    // counts only because split keeps empty pieces, so the line must end in its tabs.
    if (fields.size() != 8) return "phase line needs eight tab fields: " + std::string(line);
    for (size_t f = 0; f < 2; ++f) {
      const auto parts = split(fields[f], ';');
      double v;
      if (parts.size() != 3) return "phase lattice needs three values";
      for (std::string_view part : parts) {
        if (!number(part, v)) return "bad lattice value";
      }
    }
    uint64_t laue = 0, group = 0;
    if (!unsigned_int(fields[3], laue) || laue < 1 || laue > 11) return "Laue class outside 1-11: " + std::string(line);
    // Group 0 is accepted, unlike Laue class 0.
    if (!unsigned_int(fields[4], group) || group > 230) return "bad space group: " + std::string(line);
    if (!fields[5].empty() || !fields[6].empty() || !fields[7].empty()) return "phase line tail not empty";
    out.phase_names.emplace_back(fields[2]);
    out.laue_classes.push_back(static_cast<uint32_t>(laue));
    out.space_groups.push_back(static_cast<uint32_t>(group));
  }
  if (next() != "Phase\tX\tY\tBands\tError\tEuler1\tEuler2\tEuler3\tMAD\tBC\tBS") return "bad column line";
  // Same sum as in read_ang: line lengths plus one line feed each, giving the offset of the first
  // data row.
  for (size_t k = 0; k < i; ++k) out.header_bytes += ls[k].size() + 1;

  if (ls.size() - i != out.rows * out.cols) {
    return "expected " + std::to_string(out.rows * out.cols) + " rows, found " + std::to_string(ls.size() - i);
  }
  for (uint64_t cell = 0; i < ls.size(); ++i, ++cell) {
    const std::string_view line = ls[i];
    const std::string where = "row " + std::to_string(cell) + " '" + std::string(line) + "': ";
    ReadCell c;
    // Copies each field, so the cell does not hold views into the caller's text.
    for (std::string_view f : split(line, '\t')) c.fields.emplace_back(f);
    if (c.fields.size() != 11) return where + "needs eleven tab fields";
    // Bands and MAD must parse but are kept only as text in fields.
    uint64_t phase = 0, bands = 0, error = 0, bc = 0, bs = 0;
    double x = 0, y = 0, e[3] = {}, mad = 0;
    if (!unsigned_int(c.fields[0], phase) || !unsigned_int(c.fields[3], bands) || !unsigned_int(c.fields[4], error) ||
        !unsigned_int(c.fields[9], bc) || !unsigned_int(c.fields[10], bs)) {
      return where + "bad integer field";
    }
    if (!number(c.fields[1], x) || !number(c.fields[2], y) || !number(c.fields[5], e[0]) || !number(c.fields[6], e[1]) ||
        !number(c.fields[7], e[2]) || !number(c.fields[8], mad)) {
      return where + "bad number field";
    }
    // Phase 0 passes here, since it marks an unindexed row. Unlike in .ang, a single phase is
    // written as 1.
    if (phase > phase_count) return where + "Phase names no phase of the header";
    if (bc > 255 || bs > 255) return where + "BC or BS outside 0-255";
    c.indexed = phase != 0;
    // Error and Phase must tell the same story: 3 with zero BC and BS when no phase was found, and
    // 0 on the next line when one was.
    if (!c.indexed && (error != 3 || bc != 0 || bs != 0)) return where + "unindexed row needs Error 3";
    if (c.indexed && error != 0) return where + "indexed row with an error code";
    const double want_x = static_cast<double>(cell % out.cols) * out.step_x;
    const double want_y = static_cast<double>(cell / out.cols) * out.step_y;
    // Ten times wider than in read_ang: half a unit of the fourth decimal.
    if (std::fabs(x - want_x) > 5e-5 || std::fabs(y - want_y) > 5e-5) return where + "X and Y do not step X fastest";
    c.phase = static_cast<uint32_t>(phase);
    c.x = x;
    c.y = y;
    c.euler = {e[0] * kRadiansPerDegree, e[1] * kRadiansPerDegree, e[2] * kRadiansPerDegree};
    c.bc = static_cast<uint32_t>(bc);
    c.bs = static_cast<uint32_t>(bs);
    c.error = static_cast<uint32_t>(error);
    out.cells.push_back(std::move(c));
  }
  return "";
}

}  // namespace pm::testing
