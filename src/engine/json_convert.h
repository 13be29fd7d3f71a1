// Conversion of JSON values to the numeric and enumerated types of the
// settings, with the error names the library reports.
//
// Numbers are read from their text as written. A number too large for a
// signed 64-bit integer, or whose double would be infinite, is read by the
// rules for strings, which gives the same results as reading it directly.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/error.h"
#include "engine/json_reader.h"

namespace pm {

// A floating-point text: optional sign, decimal digits with an optional
// fraction and exponent (underscores allowed between digits), a hexadecimal
// number after "0x", or inf, infinity, nan in any letter case. Anything else
// is InvalidCharacter. A value beyond the double range becomes an infinity.
Result<double> parse_float_text(std::string_view text);

// A decimal integer text: optional + or -, digits, underscores between
// digits (not first or last). InvalidCharacter for anything else, Overflow
// when the value lies outside [lo, hi].
Result<int64_t> parse_integer_text(std::string_view text, int64_t lo, int64_t hi);

// A JSON value converted to a double: a number, or a string read by
// parse_float_text (InvalidCharacter); other kinds are UnexpectedToken.
Result<double> json_to_double(const JsonNode& node);

// A JSON value converted to an integer in [lo, hi]: numbers and strings,
// whole values only (InvalidNumber for a fraction, Overflow outside the
// range); other kinds are UnexpectedToken.
Result<int64_t> json_to_integer(const JsonNode& node, int64_t lo, int64_t hi);

// A JSON value converted to an enumeration ordinal: one of `names` exactly,
// or an ordinal (as a number or a string) that names a value.
// InvalidEnumTag otherwise; null, booleans, arrays and objects are
// UnexpectedToken.
Result<uint8_t> json_to_enum(const JsonNode& node, std::span<const std::string_view> names);

}  // namespace pm
