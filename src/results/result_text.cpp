/*
 * Renders the scan's results as one of two text formats and returns them as an owned block of
 * bytes with a length and no terminator. The whole text is built in memory first: the chosen
 * writer emits a header, then walks the grid row by row and asks a reader for each cell, which
 * supplies a placeholder where nothing usable is stored. Allocation failures while the text grows
 * surface as exceptions and become error codes at the entry point.
 */
#include "results/result_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/number_format.h"
#include "engine/version.h"
#include "phase/orientation.h"
#include "scan/checked_size.h"
#include "scan/scan_source.h"

namespace pm {

// Class numbers index the table directly, so 9 gives 62 and 11 gives 43. Class 0 and numbers past
// the table give 0.
uint32_t tsl_symmetry_code(uint32_t laue_class) {
  static constexpr uint32_t kCodes[12] = {0, 1, 2, 22, 4, 42, 3, 32, 6, 62, 23, 43};
  return laue_class < 12 ? kCodes[laue_class] : 0;
}

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// The growing text. Appends throw std::bad_alloc when it cannot grow; the
// caller turns that into WriteFailed.
class TextOut {
 public:
  void reserve(uint64_t bytes) {
    // A larger request would make std::string throw length_error and fail the export over a mere
    // size hint, so it is ignored.
    if (bytes <= text_.max_size()) text_.reserve(static_cast<size_t>(bytes));
  }
  void text(std::string_view s) { text_.append(s); }
  void byte(char c) { text_.push_back(c); }
  template <class Float>
  void fixed(Float value, uint32_t decimals, size_t width = 0) {
    const FixedNumber number(value, decimals);
    const size_t at = text_.size();
    // The number is measured first and then written straight into the string. The width is a
    // minimum: a longer number widens its column and is not cut.
    text_.resize(at + std::max(width, number.size()));
    number.write(text_.data() + at, width);
  }
  void integer(uint64_t value, size_t width = 0) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion cannot run
    // out of room.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const size_t n = static_cast<size_t>(end - digits);
    // Padding goes on the left: 7 at width 2 becomes a space and the digit.
    if (width > n) text_.append(width - n, ' ');
    text_.append(digits, n);
  }
  // A phase name whole, with line feeds, carriage returns and tabs written
  // as spaces so that a name cannot break a header line or start a row.
  void name(std::string_view s) {
    // Remembering where the name starts limits the replacement to it, leaving the tabs and line
    // feeds already written intact.
    const size_t at = text_.size();
    text_.append(s);
    for (size_t i = at; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '\n' || c == '\r' || c == '\t') text_[i] = ' ';
    }
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// What one row needs of a cell; `indexed` is false for a placeholder row.
struct CellRow {
  bool indexed = false;
  uint32_t phase = 0;
  Euler euler;
  float ncc = 0;
  float nmi = 0;
};

class CellReader {
 public:
  // Keeps a reference to the engine's results and a snapshot of their sizes, so the engine must
  // outlive the reader and its arrays must not shrink meanwhile.
  explicit CellReader(const Engine& engine)
      : results_(engine.cell_results), phase_count_(engine.phases.size()) {
    // Only cells present in every array count as having an entry.
    entries_ = std::min({results_.phase.size(), results_.ncc.size(), results_.nmi.size(),
                         results_.orientation.size() / 4});
  }

  // Returns the placeholder for a cell without an entry, a negative phase or a phase index past
  // the phase list, such as 2 when two phases are loaded. The writers can therefore number phases
  // without checking them again.
  CellRow row(uint64_t cell) const {
    CellRow row;
    if (cell >= entries_) return row;
    const int32_t phase = results_.phase[cell];
    if (phase < 0 || static_cast<uint64_t>(phase) >= phase_count_) return row;
    row.indexed = true;
    row.phase = static_cast<uint32_t>(phase);
    const float* q = &results_.orientation[4 * cell];
    row.euler = quaternion_to_euler(Quat{q[0], q[1], q[2], q[3]});
    row.ncc = results_.ncc[cell];
    row.nmi = results_.nmi[cell];
    return row;
  }

 private:
  const CellResults& results_;
  uint64_t phase_count_;
  uint64_t entries_ = 0;
};

// round(clamp(score, 0, 1) × 255) with the clamp preferring numbers (NaN
// gives 255) and ties away from zero.
uint32_t score_byte(float score) {
  // The order matters for NaN: fmin picks 1 over NaN, giving 255, whereas taking fmax first would
  // give 0. A score of 0.5 scales to 127.5 and rounds to 128, and -1 becomes 0.
  const float scaled = std::fmax(std::fmin(score, 1.0f), 0.0f) * 255.0f;
  return static_cast<uint32_t>(std::round(scaled));
}

void write_ang(TextOut& out, const Engine& engine, const ScanHeader& header) {
  const Geometry& g = engine.geometry;
  // The aspect ratio rescales the vertical and distance terms of the pattern centre. For 640 x 480
  // patterns it is 1.3333, so pc_y 0.25 is flipped to 0.75 and written as 0.562500, and pc_z 0.6
  // becomes 0.450000.
  const double r = static_cast<double>(header.width) / static_cast<double>(header.height);
  out.text("# TEM_PIXperUM          1.000000\n# x-star                 ");
  out.fixed(g.pc_x, 6);
  out.text("\n# y-star                 ");
  out.fixed((1 - g.pc_y) / r, 6);
  out.text("\n# z-star                 ");
  out.fixed(g.pc_z / r, 6);
  out.text("\n# WorkingDistance        0.000000\n#\n");
  for (size_t i = 0; i < engine.phases.size(); ++i) {
    const Phase& phase = engine.phases[i];
    out.text("# Phase ");
    out.integer(i + 1);
    out.text("\n# MaterialName  \t");
    out.name(phase.name);
    out.text("\n# Formula     \t\n# Info \t\t\n# Symmetry              ");
    out.integer(tsl_symmetry_code(phase.laue_class));
    out.text(
        "\n# LatticeConstants      1.000 1.000 1.000  90.000  90.000  90.000\n"
        "# NumberFamilies        0\n#\n");
  }
  out.text("# GRID: SqrGrid\n# XSTEP: ");
  out.fixed(g.step_x_um, 6);
  out.text("\n# YSTEP: ");
  out.fixed(g.step_y_um, 6);
  out.text("\n# NCOLS_ODD: ");
  out.integer(header.cols);
  out.text("\n# NCOLS_EVEN: ");
  out.integer(header.cols);
  out.text("\n# NROWS: ");
  out.integer(header.rows);
  out.text("\n#\n# SOFTWARE: pallomir ");
  out.text(kVersionText);
  out.text("\n# COLUMNS: phi1 PHI phi2 x y IQ(NMI) CI(NCC) Phase SEM Fit\n");

  const CellReader cells(engine);
  // A file with a single phase writes 0 in the phase column; with more phases the column counts
  // from 1, matching the header blocks. In the single-phase case placeholder rows share that 0 and
  // differ by their fixed angles and the -1.000 in the CI column.
  const bool one_phase = engine.phases.size() == 1;
  for (uint32_t row = 0; row < header.rows; ++row) {
    const double y = static_cast<double>(row) * g.step_y_um;
    for (uint32_t col = 0; col < header.cols; ++col) {
      const double x = static_cast<double>(col) * g.step_x_um;
      // Widening before the multiplication keeps large grids from wrapping: 70000 x 70000 cells
      // exceed 32 bits.
      const CellRow cell = cells.row(uint64_t{row} * header.cols + col);
      if (!cell.indexed) {
        // A placeholder row still carries its x and y, so the file keeps one row per grid
        // position. Its fixed text matches the column widths of an indexed row.
        out.text("  12.56637   12.56637   12.56637 ");
        out.fixed(x, 5, 12);
        out.byte(' ');
        out.fixed(y, 5, 12);
        out.text("      0.0  -1.000  0      0  0.000\n");
        continue;
      }
      // Angles stay in radians here, unlike in the other format.
      out.fixed(cell.euler.phi1, 5, 10);
      out.byte(' ');
      out.fixed(cell.euler.Phi, 5, 10);
      out.byte(' ');
      out.fixed(cell.euler.phi2, 5, 10);
      out.byte(' ');
      out.fixed(x, 5, 12);
      out.byte(' ');
      out.fixed(y, 5, 12);
      out.byte(' ');
      out.fixed(cell.nmi, 4, 8);
      out.byte(' ');
      out.fixed(cell.ncc, 4, 7);
      out.byte(' ');
      out.integer(one_phase ? 0 : uint64_t{cell.phase} + 1, 2);
      out.text("      0  0.000\n");
    }
  }
}

void write_ctf(TextOut& out, const Engine& engine, const ScanHeader& header) {
  const Geometry& g = engine.geometry;
  out.text("Channel Text File\nPrj\tpallomir\nAuthor\t\nJobMode\tGrid\nXCells\t");
  out.integer(header.cols);
  out.text("\nYCells\t");
  out.integer(header.rows);
  out.text("\nXStep\t");
  out.fixed(g.step_x_um, 6);
  out.text("\nYStep\t");
  out.fixed(g.step_y_um, 6);
  out.text("\nAcqE1\t0\nAcqE2\t0\nAcqE3\t0\n");
  out.text("Euler angles refer to Sample Coordinate system (CS0)!\tMag\t0\tCoverage\t100\tDevice\t0\tKV\t");
  // Patterns given by the host state no voltage; that is written as 0.0.
  out.fixed(std::isnan(header.voltage) ? 0.0 : header.voltage, 1);
  out.text("\tTiltAngle\t");
  out.fixed(g.tilt_deg, 2);
  out.text("\tTiltAxis\t0\nPhases\t");
  // This count must equal the number of phase lines that follow, so both come from the same list.
  out.integer(engine.phases.size());
  out.byte('\n');
  for (const Phase& phase : engine.phases) {
    out.text("1.000;1.000;1.000\t90.000;90.000;90.000\t");
    out.name(phase.name);
    out.byte('\t');
    // The Laue class number is written as it is, without the translation table that the other
    // writer uses.
    out.integer(phase.laue_class);
    out.byte('\t');
    out.integer(phase.space_group);
    out.text("\t\t\t\n");
  }
  out.text("Phase\tX\tY\tBands\tError\tEuler1\tEuler2\tEuler3\tMAD\tBC\tBS\n");

  const CellReader cells(engine);
  for (uint32_t row = 0; row < header.rows; ++row) {
    const double y = static_cast<double>(row) * g.step_y_um;
    for (uint32_t col = 0; col < header.cols; ++col) {
      const double x = static_cast<double>(col) * g.step_x_um;
      const CellRow cell = cells.row(uint64_t{row} * header.cols + col);
      if (!cell.indexed) {
        // Phase 0 marks an unindexed cell, so indexed cells count from 1 even when there is just
        // one phase. The Error column also differs, 3 here against 0 below.
        out.text("0\t");
        out.fixed(x, 4);
        out.byte('\t');
        out.fixed(y, 4);
        out.text("\t0\t3\t0.0000\t0.0000\t0.0000\t0.0000\t0\t0\n");
        continue;
      }
      out.integer(uint64_t{cell.phase} + 1);
      out.byte('\t');
      out.fixed(x, 4);
      out.byte('\t');
      out.fixed(y, 4);
      out.text("\t0\t0\t");
      // This format takes degrees: 1.570796 radians is written as 90.0000.
      out.fixed(cell.euler.phi1 * kDegreesPerRadian, 4);
      out.byte('\t');
      out.fixed(cell.euler.Phi * kDegreesPerRadian, 4);
      out.byte('\t');
      out.fixed(cell.euler.phi2 * kDegreesPerRadian, 4);
      out.text("\t0.0000\t");
      // NCC fills the BC column and NMI the BS column, both squeezed into whole numbers from 0 to
      // 255.
      out.integer(score_byte(cell.ncc));
      out.byte('\t');
      out.integer(score_byte(cell.nmi));
      out.byte('\n');
    }
  }
}

}  // namespace

// A missing or failing scan header is reported before an unknown kind, so the kind is judged only
// once there is a scan to write.
Result<ResultText> write_result_text(const Engine& engine, uint32_t kind) {
  const Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return header.error();
  if (kind != static_cast<uint32_t>(ExportKind::Ang) && kind != static_cast<uint32_t>(ExportKind::Ctf)) {
    return ErrorCode::UnknownKind;
  }
  const ScanHeader& h = header.value();
  TextOut out;
  try {
    // Room for the header and the usual row, so the text rarely regrows.
    const uint64_t row_bytes = kind == static_cast<uint32_t>(ExportKind::Ang) ? 90 : 64;
    const uint64_t cells = uint64_t{h.rows} * h.cols;
    // If the estimate overflows, the reservation is skipped and the text simply grows as it is
    // written; the export does not fail for it.
    if (const auto rows = checked_mul(cells, row_bytes)) {
      if (const auto estimate = checked_add(*rows, 4096)) out.reserve(*estimate);
    }
    if (kind == static_cast<uint32_t>(ExportKind::Ang)) {
      write_ang(out, engine, h);
    } else {
      write_ctf(out, engine, h);
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory while building the text gives WriteFailed, whereas failing to allocate
    // the final copy below gives OutOfMemory.
    return ErrorCode::WriteFailed;
  } catch (const std::length_error&) {
    return ErrorCode::WriteFailed;
  }
  const std::string& text = out.str();
  ResultText result;
  // The copy is exactly as long as the text. Both exist until the function returns, so peak memory
  // is at least twice the text's size.
  result.bytes.reset(new (std::nothrow) char[text.size()]);
  if (result.bytes == nullptr) return ErrorCode::OutOfMemory;
  std::memcpy(result.bytes.get(), text.data(), text.size());
  result.length = text.size();
  return result;
}

}  // namespace pm
