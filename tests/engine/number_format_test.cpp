// Fixed-decimal number text: rounding from the shortest digits (where printf
// rounds the binary value), whole integer parts, signs, specials and padding.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/number_format.h"

namespace {

struct Case {
  double value;
  bool single;  // print the value as a 32-bit float
  uint32_t decimals;
  size_t width;
  std::string text;
};

std::string zeros(size_t n) { return std::string(n, '0'); }

TEST(NumberFormat, TableOfValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases{
      // Half up from the shortest digits, where the binary value lies below.
      {19.95, false, 1, 0, "20.0"},
      {70.125, false, 2, 0, "70.13"},
      {0.125, false, 2, 0, "0.13"},
      {1.0005, false, 3, 0, "1.001"},
      {2.675, false, 2, 0, "2.68"},
      // A 32-bit score keeps its own digits; widened it would give 0.1001.
      {0.10015f, true, 4, 0, "0.1002"},
      {0.10015f, false, 4, 0, "0.1001"},
      {3.4028234663852886e38, true, 1, 0, "340282350000000000000000000000000000000.0"},
      // Carries through every digit.
      {9.99995, false, 4, 0, "10.0000"},
      {999.9999, false, 3, 0, "1000.000"},
      {0.5, false, 0, 0, "1"},
      {0.05, false, 1, 0, "0.1"},  // rounds up from no kept digit
      {0.04999, false, 1, 0, "0.0"},
      {0.0004999, false, 3, 0, "0.000"},
      {123456.7891, false, 3, 0, "123456.789"},
      // Signs: a set sign bit always prints.
      {0.0, false, 4, 0, "0.0000"},
      {-0.0, false, 4, 0, "-0.0000"},
      {-1e-7, false, 4, 0, "-0.0000"},
      {-0.0f, true, 5, 0, "-0.00000"},
      {-2.5, false, 0, 0, "-3"},
      // Integer parts written whole, tiny values in full.
      {1e21, false, 3, 0, "1" + zeros(21) + ".000"},
      {1e308, false, 1, 0, "1" + zeros(308) + ".0"},
      {std::numeric_limits<double>::max(), false, 0, 0, "17976931348623157" + zeros(292)},
      {5e-324, false, 4, 0, "0.0000"},
      {5e-324, false, 324, 0, "0." + zeros(323) + "5"},
      {-5e-324, false, 323, 0, "-0." + zeros(322) + "1"},
      // Specials carry no decimals; NaN prints without its sign.
      {inf, false, 4, 0, "inf"},
      {-inf, false, 4, 0, "-inf"},
      {nan, false, 4, 0, "nan"},
      {std::copysign(nan, -1.0), false, 4, 0, "nan"},
      {std::copysign(nan, -1.0), true, 4, 7, "    nan"},
      {-inf, true, 2, 6, "  -inf"},
      // Widths pad on the left and never cut.
      {12.56637061435917, false, 5, 10, "  12.56637"},
      {3.0, false, 5, 12, "     3.00000"},
      {-1.0, false, 3, 7, " -1.000"},
      {123456.0, false, 5, 10, "123456.00000"},
      {1e21, false, 1, 5, "1" + zeros(21) + ".0"},
  };
  for (const Case& c : cases) {
    const std::string text = c.single ? pm::format_fixed(static_cast<float>(c.value), c.decimals, c.width)
                                      : pm::format_fixed(c.value, c.decimals, c.width);
    EXPECT_EQ(text, c.text) << c.value << " at " << c.decimals << " decimals, width " << c.width
                            << (c.single ? " (32-bit)" : "");
  }
}

TEST(NumberFormat, AppendsAfterExistingText) {
  std::string out = "KV\t";
  pm::append_fixed(out, 20.0, 1);
  pm::append_fixed(out, 0.5f, 4, 7);
  EXPECT_EQ(out, "KV\t20.0 0.5000");
  const pm::FixedNumber number(-12.5, 2);
  EXPECT_EQ(number.size(), 6u);
}

}  // namespace
