/*
 * Checks the functions that append JSON numbers and strings to a caller's string, and the object
 * writer built over the same kind of output. Doubles are written without an exponent in the fewest
 * digits that read back to the same value, and infinities and NaNs become quoted words because
 * JSON has no number for them. Text that is not valid UTF-8 is written as an array of byte values,
 * so no byte is lost.
 */
#include "engine/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace pm {
namespace {

std::string json_double(double v) {
  std::string out;
  append_json_double(out, v);
  return out;
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(JsonWriter, DoublesArePositionalShortestDigits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The sign of a zero or a NaN is kept, so -0.0 and -nan differ from their positive forms. 0.1 +
  // 0.2 needs seventeen digits because it is not the same double as 0.3.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.015, "0.015"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1048576, "1048576"},
      {nan, "\"nan\""},
      {-nan, "\"-nan\""},
      {inf, "\"inf\""},
      {-inf, "\"-inf\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_double(c.value), c.text) << c.text;
  EXPECT_EQ(json_double(5e-324), "0." + std::string(323, '0') + "5");
  // The largest double has 17 significant digits and 309 in front of the point, hence 292 zeros of
  // padding.
  EXPECT_EQ(json_double(-1.7976931348623157e308), "-17976931348623157" + std::string(292, '0'));
}

TEST(JsonWriter, DoublesReadBackToTheSameBits) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns spread over all exponents, where random values from a range would hardly
    // reach subnormals. The fixed seed makes a failure repeatable.
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    std::string text = json_double(v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << text;
    // Shortest: the significant digits are those of the shortest scientific form.
    char sci[64];
    auto r = std::to_chars(sci, sci + 64, v, std::chars_format::scientific);
    std::string want, got;
    // The loop stops at the e so that exponent digits do not count as significant ones.
    for (const char* p = sci; p < r.ptr && *p != 'e'; ++p)
      if (*p >= '0' && *p <= '9') want.push_back(*p);
    for (char c : text)
      if (c >= '0' && c <= '9') got.push_back(c);
    // Positional text carries zeros that only place the decimal point, so they are cut from both
    // ends. For 0.015 the digits 0015 become 15, which matches 1.5e-02. A zero value becomes an
    // empty string on both sides.
    auto strip = [](std::string d) {
      d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
      d.erase(d.find_last_not_of('0') + 1);
      return d;
    };
    ASSERT_EQ(strip(got), strip(want)) << text;
  }
}

TEST(JsonWriter, IntegersInPlainDecimal) {
  std::string out;
  append_json_int(out, std::numeric_limits<int64_t>::min());
  out.push_back(' ');
  append_json_uint(out, std::numeric_limits<uint64_t>::max());
  out.push_back(' ');
  append_json_int(out, -1);
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 -1");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.out;
}

TEST(JsonWriter, TextThatIsNotUtf8BecomesByteArray) {
  // One bad sequence turns the whole string into bytes, and nothing is escaped then: the quote and
  // newline in the last row appear as 34 and 10.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"hi\xff", "[104,105,255]"},
      {"\xc0\x80", "[192,128]"},            // overlong NUL
      {"\xe0\x80\xaf", "[224,128,175]"},    // overlong slash
      {"\xed\xa0\x80", "[237,160,128]"},    // encoded surrogate
      {"\xf4\x90\x80\x80", "[244,144,128,128]"},  // above U+10FFFF
      {"\xe2\x82", "[226,130]"},            // truncated
      {"\x80", "[128]"},                    // lone continuation byte
      {"\xf5\x80\x80\x80", "[245,128,128,128]"},
      {std::string("\"\n\xfe", 3), "[34,10,254]"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.out;
  // These sit on the edges of the valid ranges: U+10FFFF is the highest code point, U+D7FF the
  // last before the surrogates, and U+FFFF the highest in three bytes.
  EXPECT_TRUE(is_well_formed_utf8("\xf4\x8f\xbf\xbf\xed\x9f\xbf\xef\xbf\xbf"));
}

TEST(JsonWriter, ObjectWriterIsCompact) {
  std::string out;
  JsonObjectWriter w(out);
  w.field("a", uint32_t{1});
  w.field("b", -0.5);
  w.field("c", true);
  w.field("d", "x y");
  // raw_field writes the key and returns the output string, so the caller must append exactly one
  // valid JSON value before the next field.
  w.raw_field("e") += "[1,2]";
  const double pc[3] = {0.5, std::numeric_limits<double>::quiet_NaN(), 1e-7};
  w.field("pc", pc);
  w.field("none", std::span<const double>{});
  w.close();
  EXPECT_EQ(out, "{\"a\":1,\"b\":-0.5,\"c\":true,\"d\":\"x y\",\"e\":[1,2],\"pc\":[0.5,\"nan\",0.0000001],\"none\":[]}");
}

}  // namespace
}  // namespace pm
