// Compact JSON writing shared by every JSON text of the library (event
// lines, the settings object).
//
// Rules: no whitespace anywhere; members in the order they are written;
// strings escaped (quotation mark, backslash, \b \t \n \f \r, other bytes
// below 0x20 as \u00xx, everything else unchanged); a string that is not
// well-formed UTF-8 becomes an array of its byte values; integers in plain
// decimal; finite doubles in their shortest round-trip digits, positionally,
// never with an exponent; NaN and the infinities as the quoted strings
// "nan", "-nan", "inf", "-inf".
//
// The writer appends to a std::string and throws std::bad_alloc when memory
// runs out; callers that must not fail catch it (see events.h).
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pm {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF, no truncated sequences).
bool is_well_formed_utf8(std::string_view bytes);

// Appends one JSON value to `out`.
void append_json_string(std::string& out, std::string_view text);
void append_json_double(std::string& out, double value);
void append_json_int(std::string& out, int64_t value);
void append_json_uint(std::string& out, uint64_t value);

// The shortest round-trip digits of a finite double written positionally
// ("0.0000001", "-0", "1" followed by 21 zeros for 1e21).
void append_plain_decimal(std::string& out, double value);

// Writes one flat JSON object member by member, putting the braces and the
// commas where they belong:
//   JsonObjectWriter w(text);
//   w.field("kind", "log"); w.field("text", message);
//   w.close();
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out);

  void field(std::string_view key, std::string_view text);
  void field(std::string_view key, const char* text) { field(key, std::string_view{text}); }
  void field(std::string_view key, double value);
  // Exactly bool: a pointer or an array must not turn into true.
  template <class B>
    requires std::same_as<B, bool>
  void field(std::string_view key, B value) {
    field_bool(key, value);
  }
  void field_bool(std::string_view key, bool value);
  void field(std::string_view key, int32_t value) { field_int(key, value); }
  void field(std::string_view key, int64_t value) { field_int(key, value); }
  void field(std::string_view key, uint32_t value) { field_uint(key, value); }
  void field(std::string_view key, uint64_t value) { field_uint(key, value); }
  // An array of doubles, each by the double rules: "pc":[0.5,0.5,0.6].
  void field(std::string_view key, std::span<const double> values);
  void field_int(std::string_view key, int64_t value);
  void field_uint(std::string_view key, uint64_t value);
  // Writes the key and its ":" and leaves the value to the caller, which
  // appends exactly one JSON value to out() (an array of doubles, say).
  std::string& raw_field(std::string_view key);
  std::string& out() { return out_; }
  void close();

 private:
  void key(std::string_view key);
  std::string& out_;
  bool first_ = true;
};

}  // namespace pm
