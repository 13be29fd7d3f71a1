#include "engine/json_convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace pm {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Copies `text` without the underscores that stand between two digits;
// false when an underscore stands anywhere else.
bool strip_underscores(std::string_view text, bool hex, std::string& out) {
  auto digit = [hex](char c) { return hex ? is_hex_digit(c) : is_digit(c); };
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') {
      out.push_back(text[i]);
      continue;
    }
    size_t j = i;
    while (j < text.size() && text[j] == '_') ++j;
    if (i == 0 || j == text.size() || !digit(text[i - 1]) || !digit(text[j])) return false;
    i = j - 1;
  }
  return true;
}

// A float text: mantissa digits[.digits] (at least one digit, each passing
// is_mantissa_digit), then optionally an exponent letter (either case of
// exponent_letter), an optional sign and decimal digits.
template <class DigitTest>
bool is_float_text(std::string_view t, DigitTest is_mantissa_digit, char exponent_letter) {
  size_t i = 0, mant = 0;
  while (i < t.size() && is_mantissa_digit(t[i])) ++i, ++mant;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_mantissa_digit(t[i])) ++i, ++mant;
  }
  if (mant == 0) return false;
  if (i < t.size() && (t[i] | 0x20) == exponent_letter) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == t.size();
}

// Decimal mantissa and exponent: digits[.digits][(e|E)[+-]digits].
bool is_decimal_float(std::string_view t) { return is_float_text(t, is_digit, 'e'); }

// Hexadecimal mantissa and binary exponent: hex[.hex][(p|P)[+-]digits].
bool is_hex_float(std::string_view t) { return is_float_text(t, is_hex_digit, 'p'); }

// True when a text that from_chars found out of range is too large (rather
// than too small) for a double. Its size is judged by the position of its
// first significant digit, counted in digits of the radix (4 bits each for
// hexadecimal), plus its exponent (decimal, or binary after "p"): the
// overflow and underflow limits lie far apart, so the sign of that sum tells
// them apart.
bool overflows(std::string_view t, bool hex) {
  // Saturates far beyond any double and any text length, so that the sum
  // below cannot wrap.
  constexpr long kSaturate = 1L << 50;
  long exp = 0;
  size_t e = t.find_first_of(hex ? "pP" : "eE");
  if (e != std::string_view::npos) {
    std::string_view et = t.substr(e + 1);
    bool neg = !et.empty() && et[0] == '-';
    if (!et.empty() && (et[0] == '+' || et[0] == '-')) et.remove_prefix(1);
    for (char c : et) {
      if (exp < kSaturate) exp = exp * 10 + (c - '0');
    }
    if (neg) exp = -exp;
    t = t.substr(0, e);
  }
  size_t first = t.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;
  size_t point = t.find('.');
  if (point == std::string_view::npos) point = t.size();
  // One more than the exponent, in the radix, of the first significant digit.
  long magnitude = first < point ? static_cast<long>(point - first) : -static_cast<long>(first - point - 1);
  return (hex ? 4 * magnitude : magnitude) + exp > 0;
}

Result<double> read_float(std::string_view body, bool negative, bool hex) {
  std::string clean;
  if (!strip_underscores(body, hex, clean)) return ErrorCode::InvalidCharacter;
  if (hex ? !is_hex_float(clean) : !is_decimal_float(clean)) return ErrorCode::InvalidCharacter;
  double value = 0;
  const char* first = clean.data();
  const char* last = first + clean.size();
  auto res = std::from_chars(first, last, value, hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    value = overflows(clean, hex) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc{} || res.ptr != last) {
    return ErrorCode::InvalidCharacter;
  }
  return negative ? -value : value;
}

// Whole-number check and range check of a double headed for an integer.
Result<int64_t> whole_in_range(double v, int64_t lo, int64_t hi) {
  if (std::isnan(v) || std::round(v) != v) return ErrorCode::InvalidNumber;
  if (v < static_cast<double>(lo) || v > static_cast<double>(hi)) return ErrorCode::Overflow;
  return static_cast<int64_t>(v);
}

bool has_float_marks(std::string_view t) {
  return t.find_first_of(".eE") != std::string_view::npos || t == "-0";
}

}  // namespace

Result<double> parse_float_text(std::string_view text) {
  try {
    bool negative = false;
    std::string_view t = text;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      negative = t[0] == '-';
      t.remove_prefix(1);
    }
    if (iequals(t, "inf") || iequals(t, "infinity")) {
      double inf = std::numeric_limits<double>::infinity();
      return negative ? -inf : inf;
    }
    if (iequals(t, "nan")) {
      double nan = std::numeric_limits<double>::quiet_NaN();
      return negative ? -nan : nan;
    }
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      return read_float(t.substr(2), negative, true);
    }
    return read_float(t, negative, false);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
}

Result<int64_t> parse_integer_text(std::string_view text, int64_t lo, int64_t hi) {
  bool negative = false;
  std::string_view t = text;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.front() == '_' || t.back() == '_') return ErrorCode::InvalidCharacter;
  // Accumulate the magnitude, noting overflow but checking every character
  // first so that a bad character wins over a large value.
  uint64_t magnitude = 0;
  bool too_large = false;
  for (char c : t) {
    if (c == '_') continue;
    if (!is_digit(c)) return ErrorCode::InvalidCharacter;
    auto d = static_cast<uint64_t>(c - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      too_large = true;
    } else {
      magnitude = magnitude * 10 + d;
    }
  }
  if (too_large) return ErrorCode::Overflow;
  // A magnitude beyond the int64 range is outside every [lo, hi].
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return ErrorCode::Overflow;
  int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (value < lo || value > hi) return ErrorCode::Overflow;
  return value;
}

Result<double> json_to_double(const JsonNode& node) {
  if (node.kind == JsonKind::String) return parse_float_text(node.text);
  if (node.kind != JsonKind::Number) return ErrorCode::UnexpectedToken;
  // The JSON grammar is a subset of the float text, with the same meaning.
  return parse_float_text(node.text);
}

Result<int64_t> json_to_integer(const JsonNode& node, int64_t lo, int64_t hi) {
  if (node.kind != JsonKind::Number && node.kind != JsonKind::String) return ErrorCode::UnexpectedToken;
  if (!has_float_marks(node.text)) return parse_integer_text(node.text, lo, hi);
  Result<double> v = parse_float_text(node.text);
  if (!v.ok()) return v.error();
  return whole_in_range(v.value(), lo, hi);
}

Result<uint8_t> json_to_enum(const JsonNode& node, std::span<const std::string_view> names) {
  if (node.kind == JsonKind::String) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (node.text == names[i]) return static_cast<uint8_t>(i);
    }
  } else if (node.kind != JsonKind::Number) {
    return ErrorCode::UnexpectedToken;
  }
  if (has_float_marks(node.text)) return ErrorCode::InvalidEnumTag;
  Result<int64_t> ordinal = parse_integer_text(node.text, 0, static_cast<int64_t>(names.size()) - 1);
  if (!ordinal.ok()) return ErrorCode::InvalidEnumTag;
  return static_cast<uint8_t>(ordinal.value());
}

}  // namespace pm
