/*
 * Checks the two converters that turn the text of a setting into a number. parse_float_text
 * accepts decimal and hexadecimal forms, underscores between digits and the names of infinity and
 * NaN, and it lets huge or tiny values become infinity or zero. parse_integer_text takes decimal
 * digits only and reports a value outside the caller's bounds as Overflow. Both must use the whole
 * text, so a stray blank or letter is an error.
 */
#include "engine/json_convert.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

namespace pm {
namespace {

TEST(JsonConvert, FloatTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  // The exponent and the digits have to be weighed together: 0.001e312 is 1e309 and overflows to
  // infinity, while 0.0001e312 is 1e308 and stays finite. In the hexadecimal form p is a power of
  // two, so 0X1.8p1 is 1.5 x 2 = 3.
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1.5", 1.5},          {"+1.5", 1.5},        {"-1.5", -1.5},       {"1_000.2_5", 1000.25},
      {"1__0", 10},          {"1e3", 1000},        {"1E+3", 1000},       {"25e-1", 2.5},
      {".25", 0.25},         {"4.", 4},            {"0x10", 16},         {"0X1.8p1", 3},
      {"-0x1P-1", -0.5},     {"0xA_B", 171},       {"iNf", inf},         {"-Infinity", -inf},
      {"1e309", inf},        {"-1000e306", -inf},  {"0.001e312", inf},   {"0.0001e312", 1e308},  {"1e-400", 0},
      {"123e-330", 0},       {"0x1p5000", inf},    {"0x1p-5000", 0},     {"4.9e-324", 5e-324},
      {"0", 0},              {"-0", -0.0},
  };
  for (const Case& c : cases) {
    Result<double> r = parse_float_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    // Comparing bits tells -0 from 0, which == would treat as equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(r.value()), std::bit_cast<uint64_t>(c.value)) << c.text;
  }
  Result<double> nan = parse_float_text("-NAN");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(nan.value()) && std::signbit(nan.value()));

  // An underscore needs a digit on both sides, so 1_.5 and 1e_5 fail although 1__0 passes.
  const char* bad[] = {"", "+", "-", ".", "e5", "1e", "1e+", "_1", "1_", "1_.5", "1._5", "1e_5",
                       "0x", "0x.p1", "0x1p", "0xg", "1.5f", " 1", "1 ", "in", "nan1", "1,5", "--1", "0b1"};
  for (const char* t : bad) EXPECT_EQ(parse_float_text(t).error(), ErrorCode::InvalidCharacter) << t;
}

TEST(JsonConvert, IntegerTexts) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // lo and hi are inclusive bounds. The value column counts only in rows without an error. The row
  // one below kMin shows that the negative side reaches one further than the positive side, so a
  // parser cannot simply negate a positive int64_t.
  struct Case {
    const char* text;
    int64_t lo, hi;
    ErrorCode error;
    int64_t value;
  } cases[] = {
      {"42", 0, 100, ErrorCode::None, 42},
      {"+4_2", 0, 100, ErrorCode::None, 42},
      {"-00", 0, 100, ErrorCode::None, 0},
      {"101", 0, 100, ErrorCode::Overflow, 0},
      {"-1", 0, 100, ErrorCode::Overflow, 0},
      {"9223372036854775807", kMin, kMax, ErrorCode::None, kMax},
      {"-9223372036854775808", kMin, kMax, ErrorCode::None, kMin},
      {"9223372036854775808", kMin, kMax, ErrorCode::Overflow, 0},
      {"-9223372036854775809", kMin, kMax, ErrorCode::Overflow, 0},
      {"18446744073709551616", kMin, kMax, ErrorCode::Overflow, 0},
      {"99999999999999999999999x", kMin, kMax, ErrorCode::InvalidCharacter, 0},  // a bad character wins
      {"", 0, 1, ErrorCode::InvalidCharacter, 0},
      {"_1", 0, 1, ErrorCode::InvalidCharacter, 0},
      {"1_", 0, 1, ErrorCode::InvalidCharacter, 0},
      {"+", 0, 1, ErrorCode::InvalidCharacter, 0},
      {"1.0", 0, 1, ErrorCode::InvalidCharacter, 0},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = parse_integer_text(c.text, c.lo, c.hi);
    EXPECT_EQ(r.error(), c.error) << c.text;
    if (c.error == ErrorCode::None) EXPECT_EQ(r.value(), c.value) << c.text;
  }
}

}  // namespace
}  // namespace pm
