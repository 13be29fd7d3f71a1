// Binning against area means computed by integer upsampling: a factor p / q
// repeats every input pixel q × q times and averages p × p blocks, in doubles.
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/random.h"
#include "prep/binning.h"
#include "scan/hdf5_scan.h"
#include "support/guarded_buffer.h"
#include "support/sample_files.h"
#include "prep_fixtures.h"

namespace pm {
namespace {

// Area means by the rational factor p / q, from the definition.
std::vector<double> area_means(const std::vector<double>& in, uint32_t width, uint32_t p, uint32_t q,
                               uint32_t H, uint32_t W) {
  std::vector<double> out(uint64_t{H} * W);
  for (uint32_t r = 0; r < H; ++r) {
    for (uint32_t c = 0; c < W; ++c) {
      double sum = 0;
      // Row y of the enlarged image is input row y / q. With p / q = 3 / 2, output row 1 covers
      // enlarged rows 3, 4 and 5, which are input rows 1, 2 and 2, so row 1 weighs 1/3 and row 2
      // weighs 2/3. H · p must not exceed q times the input height, or the sum reads past the
      // input.
      for (uint32_t y = r * p; y < (r + 1) * p; ++y) {
        for (uint32_t x = c * p; x < (c + 1) * p; ++x) sum += in[uint64_t{y / q} * width + x / q];
      }
      out[uint64_t{r} * W + c] = sum / (double(p) * p);
    }
  }
  return out;
}

// Stores each value as a T in the machine's byte order. memcpy avoids writing a T through a byte
// pointer that may not be aligned for it.
template <class T>
std::vector<uint8_t> as_bytes(const std::vector<double>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  for (size_t i = 0; i < v.size(); ++i) {
    T s = static_cast<T>(v[i]);
    std::memcpy(b.data() + i * sizeof(T), &s, sizeof(T));
  }
  return b;
}

// One row of the table. The expected size is the input size times q / p, rounded down, so 11
// columns by 5 / 2 give 4.
struct BinCase {
  const char* name;
  uint32_t height, width, bytes_per_sample;
  uint32_t p, q;  // factor p / q
  uint32_t H, W;  // expected size
  int fill;       // 0 random, 1 constant maximum
};

class BinTable : public ::testing::TestWithParam<BinCase> {};

TEST_P(BinTable, MatchesAreaMeans) {
  const BinCase& c = GetParam();
  // Seeding from the size gives a case the same samples on every run, so a failure can be
  // repeated.
  RandomGenerator rng = RandomGenerator::seeded(c.height * 131 + c.width);
  // Only the integer types use top. For floats it is 0, so a float row with fill 1 would test
  // nothing but zeros.
  const double top = c.bytes_per_sample == 1 ? 255 : c.bytes_per_sample == 2 ? 65535 : 0;
  std::vector<double> in(uint64_t{c.height} * c.width);
  // Float samples are rounded to float before they are stored, so the reference averages exactly
  // the values that as_bytes writes into raw.
  for (double& v : in) {
    if (c.fill == 1) v = top;
    else if (c.bytes_per_sample == 4) v = static_cast<float>(rng.uniform() * 2000 - 1000);
    else v = static_cast<double>(rng.below(static_cast<uint64_t>(top) + 1));
  }
  std::vector<uint8_t> raw = c.bytes_per_sample == 1   ? as_bytes<uint8_t>(in)
                             : c.bytes_per_sample == 2 ? as_bytes<uint16_t>(in)
                                                       : as_bytes<float>(in);
  const double f = double(c.p) / c.q;
  auto size = binned_size(c.height, c.width, f);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size.value().height, c.H);
  EXPECT_EQ(size.value().width, c.W);
  // Prefilled with -1, which no mean of unsigned samples can be, so a pixel left unwritten fails
  // the comparison in the integer cases.
  std::vector<float> out(uint64_t{c.H} * c.W, -1.0f);
  ASSERT_EQ(bin_patterns(raw.data(), 1, c.height, c.width, c.bytes_per_sample, out.data(), out.size(), f),
            ErrorCode::None);
  const auto ref = area_means(in, c.width, c.p, c.q, c.H, c.W);
  for (size_t i = 0; i < ref.size(); ++i) {
    // The tolerance is relative for means above 1 in size and a fixed 1e-5 below that, where a
    // relative one would shrink towards zero.
    ASSERT_NEAR(out[i], ref[i], 1e-5 * std::max(1.0, std::fabs(ref[i]))) << "pixel " << i;
  }
}

// Each row becomes a test of its own under its name, so names must be unique and use only letters,
// digits and underscores. By 1.1, 33 × 55 gives 33 · 10 / 11 = 30 rows and 55 · 10 / 11 = 50
// columns.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinTable,
    ::testing::ValuesIn(std::vector<BinCase>{
        {"odd_by_2_drops_last_row_and_column", 101, 101, 1, 2, 1, 50, 50, 0},
        {"six_by_1_5", 6, 6, 1, 3, 2, 4, 4, 0},
        {"by_1_1_needs_the_rounding_allowance", 33, 55, 1, 11, 10, 30, 50, 0},
        {"sixteen_bit_maximum_by_8", 32, 40, 2, 8, 1, 4, 5, 1},
        {"sixteen_bit_by_3", 14, 13, 2, 3, 1, 4, 4, 0},
        {"float_by_3", 12, 15, 4, 3, 1, 4, 5, 0},
        {"float_by_2_5", 20, 11, 4, 5, 2, 8, 4, 0},
        {"eight_bit_by_8", 33, 40, 1, 8, 1, 4, 5, 0},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Integer factors of 8- and 16-bit samples are exact: the float of the
// block's integer sum times the float 1 / k², bit for bit, whatever the
// width's remainder against the vector width, for every pattern of a batch.
TEST(BinPatterns, IntegerFactorsGiveTheExactBlockSums) {
  struct Case {
    uint32_t height, width, bytes_per_sample, k;
  };
  const Case cases[] = {
      {240, 240, 1, 2}, {37, 53, 1, 2}, {9, 17, 1, 2}, {38, 70, 2, 2}, {9, 13, 2, 2},
      {31, 75, 1, 3},   {40, 45, 2, 3}, {33, 69, 1, 4}, {32, 44, 2, 8},
  };
  for (const Case& c : cases) {
    const uint64_t px = uint64_t{c.height} * c.width;
    const uint32_t top = c.bytes_per_sample == 1 ? 255 : 65535;
    RandomGenerator rng = RandomGenerator::seeded(px * 7 + c.k);
    // Several patterns in one call check the step between them: it is the full input size,
    // including rows and columns the binning drops.
    const uint64_t count = 3;
    std::vector<uint32_t> in(count * px);
    for (uint64_t i = 0; i < in.size(); ++i) {
      // Every fourth sample at the maximum, so the widest sums are reached.
      in[i] = i % 4 == 0 ? top : static_cast<uint32_t>(rng.below(top + 1));
    }
    std::vector<uint8_t> raw(in.size() * c.bytes_per_sample);
    for (uint64_t i = 0; i < in.size(); ++i) {
      if (c.bytes_per_sample == 1) {
        raw[i] = static_cast<uint8_t>(in[i]);
      } else {
        const auto v = static_cast<uint16_t>(in[i]);
        std::memcpy(raw.data() + 2 * i, &v, 2);
      }
    }
    const uint32_t H = c.height / c.k, W = c.width / c.k;
    std::vector<float> out(count * H * W, -1.0f);
    ASSERT_EQ(bin_patterns(raw.data(), count, c.height, c.width, c.bytes_per_sample, out.data(), out.size(), c.k),
              ErrorCode::None);
    // Rounded to float once, after the division in doubles. For k = 3 the factor 1 / 9 is not
    // exact, so dividing the sum by 9 instead could differ in the last bit.
    const float scale = static_cast<float>(1.0 / (double(c.k) * c.k));
    for (uint64_t p = 0; p < count; ++p) {
      for (uint32_t r = 0; r < H; ++r) {
        for (uint32_t col = 0; col < W; ++col) {
          uint32_t sum = 0;
          for (uint32_t y = r * c.k; y < (r + 1) * c.k; ++y) {
            // Steps by the input width, so leftover columns are skipped: at width 53 and k = 2
            // there are 26 blocks and column 52 is never summed.
            for (uint32_t x = col * c.k; x < (col + 1) * c.k; ++x) sum += in[p * px + uint64_t{y} * c.width + x];
          }
          // The conversion of the sum is exact: the largest, 64 · 65535 = 4194240 for 16-bit
          // samples by 8, is below 2^24. The product with scale is therefore the only step that
          // rounds.
          const float want = static_cast<float>(sum) * scale;
          const float got = out[(p * H + r) * W + col];
          // Compares the bits, which is stricter than ==, since == takes 0 and -0 as equal.
          ASSERT_EQ(std::memcmp(&got, &want, 4), 0)
              << c.height << "x" << c.width << " " << c.bytes_per_sample << "-byte by " << c.k << ": pattern " << p
              << " (" << r << ", " << col << ") " << got << " vs " << want;
        }
      }
    }
  }
}

TEST(BinnedSize, RoundingAllowanceAndTooSmall) {
  // 33 / 1.1 is 29.999999999999996 in doubles: only the allowance makes it 30.
  EXPECT_LT(33 / 1.1, 30.0);
  struct Row {
    uint32_t height, width;
    double factor;
    ErrorCode error;
    uint32_t H, W;
  };
  // Either side below 4 is refused: 7 / 2 = 3.5 gives 3, and 7 / 1.9 = 3.68 also gives 3 although
  // the height would fit. A NaN factor is refused the same way. In refused rows the expected size
  // is not used.
  const Row rows[] = {
      {33, 55, 1.1, ErrorCode::None, 30, 50},
      {99, 100, 1.1, ErrorCode::None, 90, 90},
      {100, 100, 1.25, ErrorCode::None, 80, 80},
      {256, 256, 63.999999999, ErrorCode::None, 4, 4},
      {4, 4, 1, ErrorCode::None, 4, 4},
      {7, 7, 2, ErrorCode::PatternTooSmall, 0, 0},
      {3, 100, 1, ErrorCode::PatternTooSmall, 0, 0},
      {100, 7, 1.9, ErrorCode::PatternTooSmall, 0, 0},
      {100, 100, std::nan(""), ErrorCode::PatternTooSmall, 0, 0},
  };
  for (const Row& r : rows) {
    auto s = binned_size(r.height, r.width, r.factor);
    // A successful result reports ErrorCode::None, so this one check covers good and refused rows
    // alike.
    EXPECT_EQ(s.error(), r.error) << r.height << "x" << r.width << " / " << r.factor;
    if (s.ok()) {
      EXPECT_EQ(s.value().height, r.H);
      EXPECT_EQ(s.value().width, r.W);
    }
  }
  // Just below 64 the factor takes the fractional path and still covers the
  // pattern with finite means.
  std::vector<uint8_t> flat(256 * 256, 200);
  std::vector<float> four(16);
  // 256 / 63.999999999 is just over 4, so the result is 4 × 4, and a flat pattern must keep its
  // value whatever weights the fractional edges get.
  ASSERT_EQ(bin_patterns(flat.data(), 1, 256, 256, 1, four.data(), four.size(), 63.999999999), ErrorCode::None);
  for (float v : four) EXPECT_NEAR(v, 200.0f, 1e-4);

  std::vector<uint8_t> raw(49, 1);
  std::vector<float> out(16);
  // The output has room for 16 floats and 3 × 3 needs only 9, so the refusal comes from the
  // pattern size and not from the length.
  EXPECT_EQ(bin_patterns(raw.data(), 1, 7, 7, 1, out.data(), out.size(), 2), ErrorCode::PatternTooSmall);
  // An output shorter than the patterns need is refused, not overrun.
  std::vector<uint8_t> two(2 * 64, 1);
  // Two patterns of 4 × 4 need 32 floats and out holds 16: the length is checked against the whole
  // batch, not one pattern.
  EXPECT_EQ(bin_patterns(two.data(), 2, 8, 8, 1, out.data(), out.size(), 2), ErrorCode::BadLength);
}

// A factor just above 12.5 gives 8 rows whose squares reach 100.000000012
// input rows: row 100 lies past the pattern. The last pattern ends on a
// guard page, so reading it would fault.
TEST(BinPatterns, FractionalRowsStopAtTheStoredHeight) {
  const uint32_t side = 100;
  const size_t bytes = side * side;
  testing::GuardedBuffer input(bytes);
  ASSERT_TRUE(input.ok());
  auto* pattern = reinterpret_cast<uint8_t*>(input.data());
  std::vector<double> in(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    pattern[i] = static_cast<uint8_t>((i * 37 + i / side * 11) % 256);
    in[i] = pattern[i];
  }
  const double f = 12.5000000015;
  // 100 / f is 7.999999999, so the eighth row exists only through the rounding allowance. Without
  // it the size would be 7 and the read past the end would not be put to the test.
  auto size = binned_size(side, side, f);
  ASSERT_TRUE(size.ok());
  ASSERT_EQ(size.value().height, 8u);
  std::vector<float> out(64);
  ASSERT_EQ(bin_patterns(pattern, 1, side, side, 1, out.data(), out.size(), f), ErrorCode::None);
  // The reference uses exactly 25 / 2 = 12.5. Over eight rows the two factors drift apart by only
  // 1.2e-8 of a row, far too little to matter at a tolerance of 1e-4.
  const auto ref = area_means(in, side, 25, 2, 8, 8);
  for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(out[i], ref[i], 1e-4) << i;
}

TEST(BinPatterns, NickelPatternByFractionalAndIntegerFactors) {
  PM_SAMPLE(path, "kikuchipy_h5ebsd/patterns.h5");
  const std::vector<uint8_t> raw = test::nickel_pattern_bytes(path, 0);
  ASSERT_EQ(raw.size(), 3600u);
  std::vector<double> in(raw.begin(), raw.end());
  struct F {
    uint32_t p, q, side;
  };
  // The side is 60 · q / p: 30, 40 and 48. All three factors are exact in binary, so the rounding
  // allowance plays no part here.
  for (const F& f : {F{2, 1, 30}, F{3, 2, 40}, F{5, 4, 48}}) {
    std::vector<float> out(f.side * f.side);
    ASSERT_EQ(bin_patterns(raw.data(), 1, 60, 60, 1, out.data(), out.size(), double(f.p) / f.q),
              ErrorCode::None);
    const auto ref = area_means(in, 60, f.p, f.q, f.side, f.side);
    for (size_t i = 0; i < ref.size(); ++i) {
      // Purely relative, without the floor used in BinTable, so a block whose mean is 0 would have
      // to match exactly.
      ASSERT_NEAR(out[i], ref[i], 1e-5 * ref[i]) << f.p << "/" << f.q << " pixel " << i;
    }
  }
}

}  // namespace
}  // namespace pm
