// The pattern queries through the C interface: averaged patterns and the
// averaging view against the double-precision reference, and the refusals,
// sizes and counts of every query.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pallomir.h"
#include "prep/nlpar_reference.h"
#include "support/api_engine.h"

namespace pm::testing {
namespace {

// Checks single-pattern reads, the averaging view, pattern shapes, statistics and the sampling
// lattice on small maps held in memory. Most tests install a map, configure the engine with a JSON
// text and then query it; averaged values are compared with a double-precision reference computed
// from the same map. The view describes the most recent pattern read, so pattern() has to run
// before pm_nlpar_view. The refusal checks vary the arguments around a valid call to show which
// error is reported.
class PatternApiTest : public ApiEngineTest {
 protected:
  void configure(const std::string& json) {
    ASSERT_EQ(pm_configure(engine_, json.data(), json.size()), 0) << error();
  }
  void install(const nlpar_ref::MapPatterns& m) {
    // The length is in bytes, hence four per float, and pixel type 2 goes with these 4-byte
    // samples.
    ASSERT_EQ(pm_set_patterns(engine_, m.values.data(), m.values.size() * 4, 2, m.rows, m.cols, m.h, m.w), 0)
        << error();
  }
  std::vector<float> pattern(uint64_t cell, uint32_t mode, uint64_t px) {
    std::vector<float> out(px);
    // EXPECT is used because ASSERT cannot return from a function that yields a value; after a
    // refusal the caller still gets px floats.
    EXPECT_EQ(pm_pattern(engine_, cell, mode, 0, out.data(), px), 0) << error();
    return out;
  }
};

// Every cell's average, the view window and the summary, for two window
// shapes; the corner cell's window reaches past the map.
TEST_F(PatternApiTest, AveragedPatternsAndViewsMatchTheReference) {
  // 7 rows by 9 columns give the 63 cells, and 16 × 16 pixels the 256 values, that the loops below
  // count on.
  const auto map = nlpar_ref::two_grains(7, 9, 16, 16, 12, 7);
  install(map);
  struct Case {
    int radius, iterations;
  };
  for (const Case c : {Case{1, 3}, Case{2, 2}}) {
    SCOPED_TRACE(::testing::Message() << "R " << c.radius << ", I " << c.iterations);
    configure("{\"nlpar\":true,\"nlpar_radius\":" + std::to_string(c.radius) +
              ",\"nlpar_iterations\":" + std::to_string(c.iterations) + "}");
    const auto ref = nlpar_ref::average(map, c.radius, c.iterations, 0.7);
    // Each iteration averages patterns that already hold their neighbours, so the reach grows by
    // the radius every time: R 1, I 3 reaches 3 cells (side 7), and R 2, I 2 reaches 4 (side 9).
    const int reach = c.radius * c.iterations, side = 2 * reach + 1;
    double worst = 0, worst_view = 0;
    for (uint64_t cell = 0; cell < 63; ++cell) {
      const auto got = pattern(cell, 2, 256);
      // Differences are divided by 140 before the limit of 1e-4 applies, so a pixel may be off by
      // less than 0.014.
      for (int p = 0; p < 256; ++p) worst = std::max(worst, std::fabs(got[p] - ref.averaged[cell][p]) / 140.0);
      float summary[3];
      std::vector<float> window(side * side);
      // Reports on the averaged pattern just read. The return value is the side of the window, not
      // the number of values in it.
      ASSERT_EQ(pm_nlpar_view(engine_, summary, window.data(), window.size()), static_cast<uint32_t>(side));
      const int row = static_cast<int>(cell / 9), col = static_cast<int>(cell % 9);
      double sum = 0, kept = 0, nan_count = 0;
      for (int s = 0; s < side * side; ++s) {
        // Turns the row-major index into an offset from the centre: with side 7, s = 0 is (-3, -3)
        // and s = 24 is (0, 0).
        const int dy = s / side - reach, dx = s % side - reach;
        // Offsets past the map must hold NaN, not 0, so that they differ from a neighbour that got
        // no share. For cell 0 and reach 3 only 4 × 4 of the 49 entries are inside, leaving 33
        // NaN.
        const bool inside = row + dy >= 0 && row + dy < 7 && col + dx >= 0 && col + dx < 9;
        if (!inside) {
          EXPECT_TRUE(std::isnan(window[s])) << cell << " " << s;
          ++nan_count;
          continue;
        }
        const auto found = ref.shares[cell].find({dy, dx});
        // The reference lists no entry for a cell without a share, which counts as 0.
        const double want = found == ref.shares[cell].end() ? 0.0 : found->second;
        worst_view = std::max(worst_view, std::fabs(window[s] - want));
        sum += window[s];
        // Variance of a weighted sum of independent noise: each squared share times the variance
        // of its own cell. The root of the total, divided by the cell's noise, is the fraction
        // compared with summary[1].
        kept += want * want * ref.sigma2[(row + dy) * 9 + col + dx];
      }
      // Shares are a weighted mean's weights, so those inside the map add up to 1 even where the
      // window is cut off.
      EXPECT_NEAR(sum, 1.0, 1e-5) << cell;
      // Makes sure the NaN branch above really ran for the corner.
      if (cell == 0) EXPECT_GT(nan_count, 0);
      const double noise = std::sqrt(ref.sigma2[cell]);
      EXPECT_NEAR(summary[0], noise, 1e-5 * noise) << cell;
      EXPECT_NEAR(summary[1], std::sqrt(kept) / noise, 1e-5) << cell;
      EXPECT_NEAR(summary[2], ref.shares[cell].at({0, 0}), 1e-5) << cell;
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_LT(worst_view, 1e-5);
  }
}

TEST_F(PatternApiTest, SingleCellMapsAndAveragingOff) {
  // A 1 × 1 map: no neighbour, no noise estimate, the pattern unchanged.
  const auto one = nlpar_ref::two_grains(1, 1, 16, 16, 12, 3);
  install(one);
  configure(R"({"nlpar":true})");
  EXPECT_EQ(pattern(0, 2, 256), std::vector<float>(one.values.begin(), one.values.end()));
  float summary[3];
  // Only averaging was switched on, so the side of 7 comes from the default radius and iterations,
  // a reach of 3. The side does not shrink to fit the single cell.
  ASSERT_EQ(pm_nlpar_view(engine_, summary, nullptr, 0), 7u);
  EXPECT_EQ(summary[0], 0.0f);
  EXPECT_EQ(summary[2], 1.0f);
  // A window asked for with too little room is left alone; a null summary
  // is skipped.
  std::vector<float> window(48, -1.0f);
  // 7 × 7 needs 49 values and 48 are offered. The side is still returned, so a caller can learn
  // the size and ask again.
  EXPECT_EQ(pm_nlpar_view(engine_, nullptr, window.data(), window.size()), 7u);
  EXPECT_EQ(window, std::vector<float>(48, -1.0f));
  // A raw read resets the view.
  pattern(0, 0, 256);
  // A side of 0 means there is no view to show.
  EXPECT_EQ(pm_nlpar_view(engine_, summary, nullptr, 0), 0u);

  const auto map = nlpar_ref::two_grains(3, 4, 16, 16, 12, 9);
  install(map);
  configure(R"({"nlpar":false})");
  // With averaging off, mode 2 must give exactly the values of mode 0, so the comparison has no
  // tolerance. The cells are the first, one between and the last of 12.
  for (uint64_t cell : {0, 5, 11}) EXPECT_EQ(pattern(cell, 2, 256), pattern(cell, 0, 256)) << cell;
  EXPECT_EQ(pm_nlpar_view(engine_, summary, nullptr, 0), 0u);
}

TEST_F(PatternApiTest, PatternRefusals) {
  float out[256];
  // An unknown mode comes before everything, the source included.
  EXPECT_EQ(pm_pattern(engine_, 0, 3, 0, out, 256), -1);
  EXPECT_EQ(error(), "pattern: UnknownKind");
  EXPECT_EQ(pm_pattern(engine_, 0, 0, 0, out, 256), -1);
  EXPECT_EQ(error(), "pattern: NoScan");

  install(nlpar_ref::two_grains(3, 4, 16, 16, 12, 9));
  // Both settings are tried so that the averaging path refuses bad arguments just as the plain
  // path does.
  for (const char* nlpar : {"false", "true"}) {
    configure(std::string("{\"nlpar\":") + nlpar + "}");
    for (uint32_t mode = 0; mode < 3; ++mode) {
      SCOPED_TRACE(::testing::Message() << "nlpar " << nlpar << ", mode " << mode);
      // The map has 12 cells, so index 12 is the first one past the end.
      EXPECT_EQ(pm_pattern(engine_, 12, mode, 0, out, 256), -1);
      EXPECT_EQ(error(), "pattern: OutOfRange");
      EXPECT_EQ(pm_pattern(engine_, 0, mode, 0, out, 255), -1);
      EXPECT_EQ(error(), "pattern: BadLength");
      EXPECT_EQ(pm_pattern(engine_, 0, mode, 0, nullptr, 256), -1);
      EXPECT_EQ(error(), "pattern: BadLength");
    }
  }
  configure(R"({"binning":8})");
  // 16 / 8 leaves 2 × 2 pixels, and the length of 4 matches that, so the refusal is about the
  // pattern and not the buffer.
  EXPECT_EQ(pm_pattern(engine_, 0, 0, 0, out, 4), -1);
  EXPECT_EQ(error(), "pattern: PatternTooSmall");
  // The full-resolution variant is still large enough.
  EXPECT_EQ(pm_pattern(engine_, 0, 0, 1, out, 256), 0) << error();
}

TEST_F(PatternApiTest, PatternShapes) {
  uint64_t shape = 0;
  EXPECT_EQ(pm_pattern_shape(engine_, 0, &shape), -1);
  EXPECT_EQ(error(), "pattern_shape: NoScan");
  std::vector<uint8_t> bytes(200 * 300, 1);
  ASSERT_EQ(pm_set_patterns(engine_, bytes.data(), bytes.size(), 0, 1, 1, 200, 300), 0);
  struct Case {
    const char* binning;
    uint32_t full;
    uint64_t want;
  };
  // The height sits in the low 32 bits and the width in the high 32. Binning 2 turns 200 × 300
  // into 100 × 150; binning 1.5 gives 133 × 200, with 133.3 losing its fraction. When full is 1
  // the binning is ignored.
  for (const Case c : {Case{"2", 0, 100 + (uint64_t{150} << 32)}, Case{"1.5", 0, 133 + (uint64_t{200} << 32)},
                       Case{"2", 1, 200 + (uint64_t{300} << 32)}, Case{"1", 1, 200 + (uint64_t{300} << 32)}}) {
    configure(std::string("{\"binning\":") + c.binning + "}");
    ASSERT_EQ(pm_pattern_shape(engine_, c.full, &shape), 0) << error();
    EXPECT_EQ(shape, c.want) << c.binning << " " << c.full;
  }
  // A source is installed by now, so the null pointer is what gets refused.
  EXPECT_EQ(pm_pattern_shape(engine_, 0, nullptr), -1);
  EXPECT_EQ(error(), "pattern_shape: BadLength");
  std::vector<uint8_t> small(3600, 1);
  ASSERT_EQ(pm_set_patterns(engine_, small.data(), small.size(), 0, 1, 1, 60, 60), 0);
  configure(R"({"binning":16})");
  // 60 / 16 is under 4 pixels a side, too few for a pattern, though the source itself was
  // accepted.
  EXPECT_EQ(pm_pattern_shape(engine_, 0, &shape), -1);
  EXPECT_EQ(error(), "pattern_shape: PatternTooSmall");
}

TEST_F(PatternApiTest, PatternStatisticsRefusals) {
  std::vector<uint8_t> bytes(4 * 36, 5);  // constant patterns of 6 × 6
  ASSERT_EQ(pm_set_patterns(engine_, bytes.data(), bytes.size(), 0, 2, 2, 6, 6), 0);
  const uint64_t cells[2] = {3, 1};
  float out[4];
  ASSERT_EQ(pm_pattern_stats(engine_, cells, 2, out, 4), 0) << error();
  // Two floats per requested cell, 5 and 0 for a constant pattern of fives.
  EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{5, 0, 5, 0}));
  // An empty request succeeds, and null pointers are accepted with it.
  EXPECT_EQ(pm_pattern_stats(engine_, nullptr, 0, nullptr, 0), 0);
  struct Case {
    const uint64_t* cells;
    uint64_t n;
    float* out;
    uint64_t len;
    const char* error;
  };
  const uint64_t outside[1] = {4};
  // Two floats per cell make 2^63 cells wrap to a needed length of 0 in 64 bits, which would match
  // the length given; the count must be refused before any cell is read. The last case is well
  // sized, but cell 4 is past a map of four.
  for (const Case c : {Case{cells, 2, out, 3, "pattern_stats: BadLength"},
                       Case{cells, uint64_t{1} << 63, out, 0, "pattern_stats: BadLength"},
                       Case{nullptr, 2, out, 4, "pattern_stats: BadLength"},
                       Case{cells, 2, nullptr, 4, "pattern_stats: BadLength"},
                       Case{outside, 1, out, 2, "pattern_stats: OutOfRange"}}) {
    EXPECT_EQ(pm_pattern_stats(engine_, c.cells, c.n, c.out, c.len), -1) << c.n;
    EXPECT_EQ(error(), c.error) << c.n;
  }
  pm_close_scan(engine_);
  EXPECT_EQ(pm_pattern_stats(engine_, cells, 2, out, 4), -1);
  EXPECT_EQ(error(), "pattern_stats: NoScan");
}

TEST_F(PatternApiTest, PixelAngleAndLattice) {
  EXPECT_EQ(pm_pixel_angle(engine_), 0.0);
  uint64_t cells[16] = {};
  EXPECT_EQ(pm_lattice(engine_, 4, cells, 16), -1);
  EXPECT_EQ(error(), "lattice: NoScan");

  std::vector<uint8_t> bytes(uint64_t{6} * 8 * 3600, 1);
  ASSERT_EQ(pm_set_patterns(engine_, bytes.data(), bytes.size(), 0, 6, 8, 60, 60), 0);
  PmGeometry g;
  pm_get_geometry(engine_, &g);
  // The geometry is read first and written back whole, so only pc_z changes.
  g.pc_z = 0.7;
  pm_set_geometry(engine_, &g);
  // The expected distance is 0.7 × 60 = 42 pixels, and one pixel at that distance spans 1/42
  // radian, about 1.364 degrees. The tolerance of 1e-12 fixes this plain ratio, not an arctangent.
  EXPECT_NEAR(pm_pixel_angle(engine_), 180 / M_PI / 42, 1e-12);
  EXPECT_NEAR(pm_pixel_angle(engine_), 1.364, 5e-4);
  configure(R"({"pixel_angle_deg":0.25})");
  // A configured angle takes precedence over the one derived from the geometry.
  EXPECT_DOUBLE_EQ(pm_pixel_angle(engine_), 0.25);

  // The count alone, then a capacity one short (nothing written), then the list.
  const int64_t count = pm_lattice(engine_, 12, nullptr, 0);
  ASSERT_GT(count, 0);
  // The array holds 16 entries, so a larger count would leave the calls below without their full
  // list.
  ASSERT_LE(count, 16);
  EXPECT_EQ(pm_lattice(engine_, 12, cells, static_cast<uint64_t>(count - 1)), count);
  EXPECT_EQ(std::vector<uint64_t>(cells, cells + 16), std::vector<uint64_t>(16, 0));
  EXPECT_EQ(pm_lattice(engine_, 12, cells, 16), count);
  // Strictly ascending order also rules out duplicates, and makes the last entry the largest, so
  // one comparison with the 6 × 8 = 48 cells bounds the whole list.
  for (int64_t i = 1; i < count; ++i) EXPECT_LT(cells[i - 1], cells[i]);
  EXPECT_LT(cells[count - 1], 48u);
  // Every cell once when n reaches the map.
  EXPECT_EQ(pm_lattice(engine_, 100, nullptr, 0), 48);
}

}  // namespace
}  // namespace pm::testing
