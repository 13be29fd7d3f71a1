// The .ang and .ctf result texts, read back by the strict reader of
// support/result_text_reader.h: exact headers, placeholder rows for every
// cell without a usable phase, phase names that cannot break a line, the
// orientation round trip and memory exhaustion.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "pallomir.h"
#include "phase/phase.h"
#include "results/result_text.h"
#include "scan/cell_results.h"
#include "support/failing_allocator.h"
#include "support/result_text_reader.h"
#include "support/sample_files.h"

namespace pm {
namespace {

using pm::testing::ReadText;

// Builds an engine state, writes it out as .ang and .ctf text, and checks the text either byte for
// byte or by reading it back and comparing fields. The state is set up in a fixed order: the scan
// first, because it sizes the per-cell arrays, then the phases, then the cells that name them by
// index. Most tests call write_result_text directly; the failure tests also go through pm_export,
// which adds the engine's error message and must leave the caller's buffer alone.
constexpr uint32_t kAng = 0;
constexpr uint32_t kCtf = 1;

// Holds one engine per test. A test that calls set_cell must call host_scan or open a scan before
// it, as the result arrays have no cells until then.
class ResultTextTest : public ::testing::Test {
 protected:
  PmEngine* handle() { return handle_from(&engine_); }

  // Zero pixels are enough, since the tests check no pattern content. The pattern height and width
  // do matter where the pattern centre is printed.
  void host_scan(uint32_t rows, uint32_t cols, uint32_t height = 4, uint32_t width = 4) {
    const std::vector<uint8_t> pixels(size_t{rows} * cols * height * width);
    ASSERT_EQ(pm_set_patterns(handle(), pixels.data(), pixels.size(), 0, rows, cols, height, width), 0);
  }

  // Phases are numbered in the order they are added, from 0. Both texts print that number plus
  // one, which leaves 0 for cells without a phase.
  void add_phase(std::string name, uint8_t laue_class, uint32_t space_group) {
    Phase phase;
    phase.name = std::move(name);
    phase.laue_class = laue_class;
    phase.space_group = space_group;
    engine_.phases.push_back(std::move(phase));
  }

  void set_cell(uint64_t cell, std::array<float, 4> q, float ncc, float nmi, int32_t phase) {
    CellResults& r = engine_.cell_results;
    // A failed ASSERT leaves only this helper, not the calling test, but it does keep the writes
    // below inside the arrays.
    ASSERT_LT(cell, r.cells());
    for (int i = 0; i < 4; ++i) r.orientation[4 * cell + i] = q[i];
    r.ncc[cell] = ncc;
    r.nmi[cell] = nmi;
    r.phase[cell] = phase;
  }

  std::string text(uint32_t kind) {
    Result<ResultText> built = write_result_text(engine_, kind);
    EXPECT_TRUE(built.ok()) << error_name(built.error());
    // A failed result has no text to read, so the helper returns an empty string after recording
    // the failure.
    if (!built.ok()) return {};
    // The length is passed on explicitly, so the comparison covers the whole text.
    return std::string(built.value().bytes.get(), built.value().length);
  }

  // Both texts, read back; the test fails where either does not read.
  void read_both(ReadText& ang, ReadText& ctf) {
    const std::string a = text(kAng);
    const std::string c = text(kCtf);
    // The readers return a description of the first problem, or an empty string when the text was
    // read, so a failure prints its cause.
    EXPECT_EQ(pm::testing::read_ang(a, ang), "");
    EXPECT_EQ(pm::testing::read_ctf(c, ctf), "");
  }

  Engine engine_;
};

const std::array<float, 4> kIdentity{1, 0, 0, 0};

TEST_F(ResultTextTest, OneByTwoHostSetWritesTheExactTexts) {
  // Patterns of 60 x 80 pixels are not square, so a mix-up of height and width shows in the
  // header. A pattern centre of 0.5 is 30 of the 60 rows, and 30 / 80 gives the 0.375 of y-star
  // and z-star.
  host_scan(1, 2, 60, 80);
  engine_.geometry.pc_x = engine_.geometry.pc_y = engine_.geometry.pc_z = 0.5;
  engine_.geometry.step_x_um = engine_.geometry.step_y_um = 1;
  add_phase("Ni", 11, 225);
  // The two scores differ so that swapped columns would show. NMI goes to IQ in .ang and BS in
  // .ctf, NCC to CI and BC.
  set_cell(0, kIdentity, 0.25f, 0.5f, 0);  // cell 1 keeps phase -1

  // Written out in full because tabs, trailing blanks and column widths all count in this
  // comparison.
  const std::string ang_header =
      "# TEM_PIXperUM          1.000000\n"
      "# x-star                 0.500000\n"
      "# y-star                 0.375000\n"
      "# z-star                 0.375000\n"
      "# WorkingDistance        0.000000\n"
      "#\n"
      "# Phase 1\n"
      "# MaterialName  \tNi\n"
      "# Formula     \t\n"
      "# Info \t\t\n"
      "# Symmetry              43\n"
      "# LatticeConstants      1.000 1.000 1.000  90.000  90.000  90.000\n"
      "# NumberFamilies        0\n"
      "#\n"
      "# GRID: SqrGrid\n"
      "# XSTEP: 1.000000\n"
      "# YSTEP: 1.000000\n"
      "# NCOLS_ODD: 2\n"
      "# NCOLS_EVEN: 2\n"
      "# NROWS: 1\n"
      "#\n"
      "# SOFTWARE: pallomir 0.1.0\n"
      "# COLUMNS: phi1 PHI phi2 x y IQ(NMI) CI(NCC) Phase SEM Fit\n";
  // The identity's phi1 is negative zero and keeps its sign.
  const std::string ang_rows = std::string("  -0.00000") + " " + "   0.00000" + " " + "   0.00000" + " " +
                               "     0.00000" + " " + "     0.00000" + " " + "  0.5000" + " " + " 0.2500" + " " +
                               " 0" + " " + "     0" + " " + " 0.000" + "\n" +
                               "  12.56637   12.56637   12.56637 " + "     1.00000" + " " + "     0.00000" +
                               "      0.0  -1.000  0      0  0.000\n";
  // The second row belongs to the cell without a phase. It keeps its x of 1.0 but has its own
  // fixed angles, a CI of -1 and narrower number formats.
  EXPECT_EQ(text(kAng), ang_header + ang_rows);

  // Patterns from the host state no voltage: KV 0.0.
  const std::string ctf =
      "Channel Text File\nPrj\tpallomir\nAuthor\t\nJobMode\tGrid\nXCells\t2\nYCells\t1\n"
      "XStep\t1.000000\nYStep\t1.000000\nAcqE1\t0\nAcqE2\t0\nAcqE3\t0\n"
      "Euler angles refer to Sample Coordinate system (CS0)!\tMag\t0\tCoverage\t100\tDevice\t0\t"
      "KV\t0.0\tTiltAngle\t70.00\tTiltAxis\t0\n"
      "Phases\t1\n"
      "1.000;1.000;1.000\t90.000;90.000;90.000\tNi\t11\t225\t\t\t\n"
      "Phase\tX\tY\tBands\tError\tEuler1\tEuler2\tEuler3\tMAD\tBC\tBS\n"
      "1\t0.0000\t0.0000\t0\t0\t-0.0000\t0.0000\t0.0000\t0.0000\t64\t128\n"  // 63.75 and 127.5 round up
      "0\t1.0000\t0.0000\t0\t3\t0.0000\t0.0000\t0.0000\t0.0000\t0\t0\n";
  // In .ctf the cell without a phase has phase 0 and error 3, with zero angles and scores, and
  // still states its position.
  EXPECT_EQ(text(kCtf), ctf);

  ReadText ang, c;
  read_both(ang, c);
  // Reading the same text back ties the reader to the literal above: symmetry 43 in .ang has to
  // come back as Laue class 11.
  EXPECT_EQ(ang.laue_classes, std::vector<uint32_t>{11});
  EXPECT_EQ(c.space_groups, std::vector<uint32_t>{225});
}

// The kikuchipy sample states its grid, pattern centre, voltage and tilt.
TEST_F(ResultTextTest, KikuchipyScanWithNickelAndTetragonalMasters) {
  PM_SAMPLE(scan, "kikuchipy_h5ebsd/patterns.h5");
  PM_SAMPLE(nickel, "emsoft_ebsd_master_pattern/ni_mc_mp_20kv_uint8_gzip_opts9.h5");
  PM_SAMPLE(tetragonal, "emsoft_ebsd_master_pattern/master_patterns.h5");
  ASSERT_EQ(pm_open_scan(handle(), scan.data(), scan.size()), 0);
  ASSERT_EQ(pm_add_phase(handle(), nickel.data(), nickel.size()), 0);
  // pm_add_phase returns the new phase's index, so the second master gives 1.
  ASSERT_EQ(pm_add_phase(handle(), tetragonal.data(), tetragonal.size()), 1);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::array<float, 4> q{0.5f, 0.5f, -0.5f, 0.5f};
  // A NaN score is printed as nan in .ang, but .ctf needs a byte and gets 255.
  set_cell(0, q, nan, 0.3f, 0);
  set_cell(1, q, 0.5f, 0.3f, 0);
  set_cell(2, q, 0.9f, 0.9f, -1);     // unindexed, column 2 of row 0
  set_cell(3, q, 0.7f, 0.10015f, 1);  // the 32-bit score keeps its own digits
  // With two phases, index 2 names nothing, so this cell must be written like the unindexed one
  // despite its good scores.
  set_cell(4, q, 0.7f, 0.7f, 2);      // names a phase past the count
  // Scores outside 0 to 1 keep their value in .ang and are clamped in .ctf, to 0 and 255 here.
  set_cell(5, q, -0.5f, 1.5f, 0);
  set_cell(6, kIdentity, 0.6f, 0.6f, 1);
  set_cell(7, q, 0.6f, 0.6f, 1);
  set_cell(8, q, 0.6f, 0.6f, 0);

  ReadText ang, ctf;
  read_both(ang, ctf);
  EXPECT_EQ(ang.step_x, 1.5);
  EXPECT_EQ(ctf.step_y, 1.5);
  EXPECT_EQ(ang.cols, 3u);
  EXPECT_EQ(ctf.rows, 3u);
  // Six printed decimals are off by at most 5e-7, and the tolerance leaves a little more. For
  // y-star the expected value is one minus the stored figure, so the vertical axis is flipped.
  EXPECT_NEAR(ang.xstar, 0.42513885, 6e-7);
  EXPECT_NEAR(ang.ystar, 1 - 0.21336699, 6e-7);
  EXPECT_NEAR(ang.zstar, 0.50070692, 6e-7);
  // Compared as strings, so the number of decimals is checked too.
  EXPECT_EQ(ctf.kv, "20.0");
  EXPECT_EQ(ctf.tilt, "70.00");
  // A phase loaded from a master file takes the file's name without its extension.
  const std::vector<std::string> names{"ni_mc_mp_20kv_uint8_gzip_opts9", "master_patterns"};
  EXPECT_EQ(ang.phase_names, names);
  EXPECT_EQ(ctf.phase_names, names);
  EXPECT_EQ(ang.laue_classes, (std::vector<uint32_t>{11, 5}));
  EXPECT_EQ(ctf.laue_classes, (std::vector<uint32_t>{11, 5}));
  EXPECT_EQ(ctf.space_groups, (std::vector<uint32_t>{225, 140}));

  ASSERT_EQ(ang.cells.size(), 9u);
  ASSERT_EQ(ctf.cells.size(), 9u);
  struct Expect {
    uint64_t cell;
    bool indexed;
    const char* phase;  // as written in .ang
    const char* iq;
    const char* ci;
    uint32_t bc, bs;
  };
  // Bytes are the score times 255, rounded: 0.5 gives 127.5 and so 128, and 0.10015 gives 25.5 and
  // so 26. Scores in .ang are compared as printed text.
  for (const Expect& e : std::vector<Expect>{{0, true, "1", "0.3000", "nan", 255, 77},
                                             {1, true, "1", "0.3000", "0.5000", 128, 77},
                                             {2, false, "0", "0.0", "-1.000", 0, 0},
                                             {3, true, "2", "0.1002", "0.7000", 179, 26},
                                             {4, false, "0", "0.0", "-1.000", 0, 0},
                                             {5, true, "1", "1.5000", "-0.5000", 0, 255},
                                             {6, true, "2", "0.6000", "0.6000", 153, 153}}) {
    // Rows stand in cell order, so the cell number indexes the rows read from either file.
    const auto& a = ang.cells[e.cell];
    const auto& c = ctf.cells[e.cell];
    EXPECT_EQ(a.indexed, e.indexed) << e.cell;
    EXPECT_EQ(c.indexed, e.indexed) << e.cell;
    EXPECT_EQ(a.fields[7], e.phase) << e.cell;
    EXPECT_EQ(c.fields[0], e.phase) << e.cell;
    EXPECT_EQ(a.fields[5], e.iq) << e.cell;
    EXPECT_EQ(a.fields[6], e.ci) << e.cell;
    EXPECT_EQ(c.bc, e.bc) << e.cell;
    EXPECT_EQ(c.bs, e.bs) << e.cell;
  }
  // The unindexed cell at column 2: x 3.0 on the 1.5 grid.
  const std::string a = text(kAng);
  // The leading newline ties the match to the start of a row, so the whole row is checked, down to
  // its spacing.
  EXPECT_NE(a.find("\n  12.56637   12.56637   12.56637      3.00000      0.00000      0.0  -1.000  0      0  0.000\n"),
            std::string::npos);
  EXPECT_NE(text(kCtf).find("\n0\t3.0000\t0.0000\t0\t3\t0.0000\t0.0000\t0.0000\t0.0000\t0\t0\n"), std::string::npos);
}

std::array<double, 4> widened(const std::array<float, 4>& q) { return {q[0], q[1], q[2], q[3]}; }

// Cells store 32-bit floats, so quaternions computed in double are narrowed first. The loss is
// well below the tolerances of the test that uses them.
std::array<float, 4> narrowed(const std::array<double, 4>& q) {
  return {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]), static_cast<float>(q[3])};
}

// Stores orientations, prints them as Euler angles in both formats, and rebuilds quaternions from
// the printed digits. The angle left between the two must be no larger than rounding the printed
// angles can explain.
TEST_F(ResultTextTest, PrintedAnglesRebuildTheStoredOrientation) {
  using pm::testing::bunge_to_quaternion;
  // The listed cases sit where Euler angles are least well behaved: at Phi = 0 and pi, where phi1
  // and phi2 are not separately determined, and where an angle wraps past zero. Their positions
  // matter, because checks at the end address cells 0, 1 and 6.
  std::vector<std::array<float, 4>> qs{
      kIdentity,
      {0, 1, 0, 0},          // Phi = pi
      {0, 0.6f, 0.8f, 0},    // Phi = pi, phi1 away from 0
      {0, 0, 0, 1},          // Phi = 0, phi1 = pi
      {-0.5f, -0.5f, -0.5f, -0.5f},
      {2, 0, 0, 2},          // not of unit length
      narrowed(bunge_to_quaternion(-1e-7, 0.5, 0.3)),  // phi1 wraps to just below 2 pi
      narrowed(bunge_to_quaternion(0.2, 1.0, -3e-7)),
      narrowed(bunge_to_quaternion(1.0, 1e-9, 2.0)),   // near Phi = 0
  };
  // The fixed seed keeps the sequence repeatable. Four independent normal values favour no
  // direction, and their length is seldom 1, so normalisation is tested as well.
  std::mt19937_64 rng(20261219);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 300; ++i) {
    std::array<double, 4> q{normal(rng), normal(rng), normal(rng), normal(rng)};
    qs.push_back(narrowed(q));
  }
  host_scan(1, static_cast<uint32_t>(qs.size()));
  add_phase("cubic", 11, 225);
  for (size_t i = 0; i < qs.size(); ++i) set_cell(i, qs[i], 0.5f, 0.5f, 0);

  ReadText ang, ctf;
  read_both(ang, ctf);
  ASSERT_EQ(ang.cells.size(), qs.size());
  ASSERT_EQ(ctf.cells.size(), qs.size());
  constexpr double kPi = 3.14159265358979323846;
  // Rounding to five decimals moves each angle by up to 5e-6 radians, which makes 1.5e-5 for three
  // angles. In .ctf it is four decimals of a degree, so 3 x 5e-5 = 1.5e-4 degrees, converted to
  // radians.
  const double tolerance[2] = {1.5e-5, 1.5e-4 * kPi / 180};
  for (size_t i = 0; i < qs.size(); ++i) {
    int k = 0;
    // The order of the two readings has to match the tolerance array, which k indexes.
    for (const ReadText* read : {&ang, &ctf}) {
      const auto& e = read->cells[i].euler;
      EXPECT_GE(e[0], 0.0) << i;
      // Printing can round upwards: 2 pi is 6.283185 and appears as 6.28319, about 5e-6 above the
      // true value. The limits leave room for that.
      EXPECT_LE(e[0], 2 * kPi + 5e-6) << i;
      EXPECT_GE(e[1], 0.0) << i;
      EXPECT_LE(e[1], kPi + 5e-6) << i;
      EXPECT_GE(e[2], 0.0) << i;
      EXPECT_LE(e[2], 2 * kPi + 5e-6) << i;
      // Stored quaternions may have another length than the rebuilt one, such as cell 5 with
      // components 2, 0, 0, 2, so the angle between the rotations is compared and not the
      // components.
      const double angle = pm::testing::angle_between(bunge_to_quaternion(e[0], e[1], e[2]), widened(qs[i]));
      EXPECT_LE(angle, tolerance[k]) << "cell " << i << (k == 0 ? " .ang " : " .ctf ") << read->cells[i].fields[0];
      ++k;
    }
  }
  EXPECT_EQ(ang.cells[0].fields[0], "-0.00000");
  EXPECT_EQ(ang.cells[1].fields[1], "3.14159");
  EXPECT_EQ(ctf.cells[1].fields[6], "180.0000");
  // Cell 6 has phi1 = 2 pi - 1e-7, which rounds to a full turn. The text keeps it there and does
  // not wrap it to 0.
  EXPECT_EQ(ang.cells[6].fields[0], "6.28319");
  EXPECT_EQ(ctf.cells[6].fields[5], "360.0000");  // 360 - 5.7e-6 degrees rounds up
}

TEST_F(ResultTextTest, PhaseNamesAreWholeAndCannotBreakLines) {
  const std::string long_name(80, 'x');
  host_scan(1, 3);
  add_phase(long_name, 11, 225);
  // A tab would split a .ctf field and a line break would split a row, so each of these characters
  // becomes one blank. The 80-character name before it shows that names are not cut short.
  add_phase("a\tb\nc\rd", 7, 166);
  add_phase("third", 5, 140);
  // Cells name the phases in another order than they were added, and cell 2 keeps its initial -1.
  set_cell(0, kIdentity, 0.5f, 0.5f, 2);
  set_cell(1, kIdentity, 0.5f, 0.5f, 1);

  ReadText ang, ctf;
  read_both(ang, ctf);
  const std::vector<std::string> names{long_name, "a b c d", "third"};
  EXPECT_EQ(ang.phase_names, names);
  EXPECT_EQ(ctf.phase_names, names);
  EXPECT_EQ(ang.laue_classes, (std::vector<uint32_t>{11, 7, 5}));
  ASSERT_EQ(ang.cells.size(), 3u);
  EXPECT_EQ(ang.cells[0].fields[7], "3");
  EXPECT_EQ(ctf.cells[0].fields[0], "3");
  EXPECT_EQ(ang.cells[1].fields[7], "2");
  EXPECT_FALSE(ang.cells[2].indexed);
}

// Cells without a usable entry become placeholder rows, never a failure.
TEST_F(ResultTextTest, CellsWithoutAUsableEntryArePlaceholders) {
  struct Case {
    const char* what;
    bool phases;
    bool drop_results;
  };
  for (const Case& c : {Case{"no phases", false, false}, Case{"empty cell results", true, true}}) {
    SCOPED_TRACE(c.what);
    // Both cases share one engine, so the scan and the phases of the previous case are dropped
    // first.
    pm_close_scan(handle());
    clear_phases(engine_);
    host_scan(2, 3);
    if (c.phases) add_phase("Ni", 11, 225);
    for (uint64_t cell = 0; cell < 6; ++cell) set_cell(cell, kIdentity, 0.5f, 0.5f, cell % 2 == 0 ? 0 : 1);
    // This has to follow set_cell, which needs the arrays to exist. The scan stays open with no
    // results behind it.
    if (c.drop_results) free_cell_results(engine_.cell_results);

    ReadText ang, ctf;
    read_both(ang, ctf);
    // The number of rows follows the scan's grid, so six rows appear even when the result arrays
    // are gone.
    ASSERT_EQ(ang.cells.size(), 6u);
    ASSERT_EQ(ctf.cells.size(), 6u);
    for (uint64_t cell = 0; cell < 6; ++cell) {
      EXPECT_FALSE(ang.cells[cell].indexed) << cell;
      EXPECT_FALSE(ctf.cells[cell].indexed) << cell;
    }
    if (!c.phases) {
      EXPECT_EQ(text(kAng).find("# Phase"), std::string::npos);
      // With no phases, .ang has no phase block, while .ctf states a count of 0 and goes straight
      // on to the column names.
      EXPECT_NE(text(kCtf).find("\tTiltAxis\t0\nPhases\t0\nPhase\tX\tY\t"), std::string::npos);
    }
  }
}

// Unvalidated geometry and non-finite or zero values still give a whole,
// defined text.
TEST_F(ResultTextTest, OddInputsGiveDefinedText) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  host_scan(1, 4);
  add_phase("Ni", 11, 225);
  engine_.geometry.pc_x = std::numeric_limits<double>::quiet_NaN();
  engine_.geometry.pc_z = -std::numeric_limits<double>::infinity();
  // A step this large makes x of cell 3 equal to 3e300, which must be printed in full digits.
  engine_.geometry.step_x_um = 1e300;
  // A NaN with its sign bit set, which must still be printed as nan without a minus.
  engine_.geometry.tilt_deg = std::copysign(std::numeric_limits<double>::quiet_NaN(), -1.0);
  set_cell(0, {nan, 0, 0, 0}, nan, inf, 0);
  set_cell(1, {inf, 1, 0, 0}, -inf, nan, 0);
  set_cell(2, {0, 0, 0, 0}, 0, 0, 0);
  set_cell(3, {1e-30f, 0, 0, 0}, 1, -1, 0);

  const std::string ang = text(kAng);
  const std::string ctf = text(kCtf);
  EXPECT_NE(ang.find("# x-star                 nan\n"), std::string::npos);
  EXPECT_NE(ang.find("# z-star                 -inf\n"), std::string::npos);
  EXPECT_NE(ctf.find("\tTiltAngle\tnan\t"), std::string::npos);
  // Every row is whole: ten fields in .ang, eleven in .ctf, all present.
  const auto rows_of = [](const std::string& t, size_t header_lines) {
    std::vector<std::string> rows;
    size_t start = 0;
    for (size_t line = 0; start < t.size(); ++line) {
      const size_t end = t.find('\n', start);
      // Header lines are skipped by count: 23 in .ang and 15 in .ctf for a text with exactly one
      // phase. Another phase would change both numbers.
      if (line >= header_lines) rows.push_back(t.substr(start, end - start));
      start = end + 1;
    }
    return rows;
  };
  const auto ang_rows = rows_of(ang, 23);
  const auto ctf_rows = rows_of(ctf, 15);
  ASSERT_EQ(ang_rows.size(), 4u);
  ASSERT_EQ(ctf_rows.size(), 4u);
  // Three fields of width 10, each followed by a blank, make the 33 characters compared.
  EXPECT_EQ(ang_rows[0].substr(0, 33), "       nan        nan        nan ");
  EXPECT_NE(ang_rows[0].find("     inf     nan  0"), std::string::npos);
  EXPECT_NE(ang_rows[1].find("     nan    -inf  0"), std::string::npos);
  EXPECT_NE(ang_rows[3].find(" 3" + std::string(300, '0') + ".00000 "), std::string::npos);  // never exponent form
  for (const std::string& row : ang_rows) EXPECT_EQ(row.find('e'), std::string::npos) << row;
  for (const std::string& row : ctf_rows) {
    // Ten tabs separate eleven fields, so no field has been dropped.
    EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 10) << row;
    EXPECT_EQ(row.find('e'), std::string::npos) << row;
  }
  // A cell with a NaN orientation still counts as indexed, because only the phase decides that.
  EXPECT_EQ(ctf_rows[0].substr(0, 2), "1\t");
  EXPECT_NE(ctf_rows[0].find("\tnan\tnan\tnan\t0.0000\t255\t255"), std::string::npos);  // NaN scores clamp to 1
  // Minus infinity clamps to 0, while the NaN beside it becomes 255.
  EXPECT_NE(ctf_rows[1].find("\t0.0000\t0\t255"), std::string::npos);
  // An all-zero quaternion gives the same angles as the identity, including the negative zero of
  // the first.
  EXPECT_NE(ctf_rows[2].find("\t-0.0000\t0.0000\t0.0000\t0.0000\t0\t0"), std::string::npos);
}

// The engine has no scan yet and 5 is not a known kind, so the error shows which check comes
// first. Once a scan exists, the kind is what fails.
TEST_F(ResultTextTest, FailuresComeInOrderAndLeaveTheErrorText) {
  EXPECT_EQ(write_result_text(engine_, 5).error(), ErrorCode::NoScan);
  char out[8] = "xxxxxxx";
  EXPECT_EQ(pm_export(handle(), 5, out, sizeof out), -1);
  EXPECT_EQ(std::string(engine_.error_text, engine_.error_len), "export: NoScan");
  host_scan(1, 1);
  EXPECT_EQ(write_result_text(engine_, 2).error(), ErrorCode::UnknownKind);
  EXPECT_EQ(pm_export(handle(), 0xFFFFFFFFu, out, sizeof out), -1);
  EXPECT_EQ(std::string(engine_.error_text, engine_.error_len), "export: UnknownKind");
  EXPECT_EQ(std::string(out), "xxxxxxx");
}

// A text that cannot grow is WriteFailed, one that cannot move to its
// exact-length buffer OutOfMemory; neither leaks (checked by the sanitizer
// pass) and a later call builds the same text.
TEST_F(ResultTextTest, MemoryExhaustionIsWriteFailedOrOutOfMemory) {
  host_scan(2, 3);
  add_phase("Ni", 11, 225);
  for (uint64_t cell = 0; cell < 6; ++cell) set_cell(cell, kIdentity, 0.5f, 0.5f, cell == 4 ? -1 : 0);
  for (uint32_t kind : {kAng, kCtf}) {
    const std::string whole = text(kind);
    std::vector<ErrorCode> failures;
    bool done = false;
    // Each round lets one more allocation succeed than the last, so every allocation of the writer
    // is refused once before a round completes. The limit of 100 ends the loop if none does.
    for (long allowed = 0; !done && allowed < 100; ++allowed) {
      Result<ResultText> built = ErrorCode::None;
      bool refused;
      {
        // The inner scope ends the refusal before the checks below, which allocate memory
        // themselves. For the same reason refused() is read inside it.
        pm_test::FailAllocationsAfter fail(allowed);
        built = write_result_text(engine_, kind);
        refused = fail.refused();
      }
      if (built.ok()) {
        done = true;
        EXPECT_EQ(std::string(built.value().bytes.get(), built.value().length), whole);
      } else {
        // An error is acceptable only if an allocation really was refused in this round.
        EXPECT_TRUE(refused);
        failures.push_back(built.error());
      }
    }
    EXPECT_TRUE(done);
    ASSERT_FALSE(failures.empty());
    // With nothing allowed, the growing text fails first. The last failure comes just before
    // success, at the move to the exact-length buffer, so it is the other error.
    EXPECT_EQ(failures.front(), ErrorCode::WriteFailed);
    EXPECT_EQ(failures.back(), ErrorCode::OutOfMemory);
    for (ErrorCode e : failures) EXPECT_TRUE(e == ErrorCode::WriteFailed || e == ErrorCode::OutOfMemory);

    char out[16] = "untouched";
    {
      // Even with every allocation refused, pm_export must report the error, so its message cannot
      // depend on getting memory.
      pm_test::FailAllocationsAfter fail(0);
      EXPECT_EQ(pm_export(handle(), kind, out, sizeof out), -1);
    }
    EXPECT_EQ(std::string(engine_.error_text, engine_.error_len), "export: WriteFailed");
    EXPECT_EQ(std::string(out), "untouched");
  }
}

}  // namespace
}  // namespace pm
