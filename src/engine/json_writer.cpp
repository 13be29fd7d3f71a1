/*
 * Appends JSON text piece by piece to a string the caller owns. Strings are checked as UTF-8 and
 * then escaped or written as byte values, doubles are laid out without an exponent, and integers
 * go straight through std::to_chars. JsonObjectWriter builds on these functions: its constructor
 * writes the opening brace and each field writes its key and then one value. close() has to be
 * called last, since nothing else writes the closing brace.
 */
#include "engine/json_writer.h"

#include "engine/utf8.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace pm {

bool is_well_formed_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    const int len = utf8_sequence_length(p + i, bytes.size() - i);
    // Stopping on 0 as well as on negative results also guarantees that i moves forward on each
    // pass.
    if (len <= 0) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

void append_json_string(std::string& out, std::string_view text) {
  if (!is_well_formed_utf8(text)) {
    out.push_back('[');
    for (size_t i = 0; i < text.size(); ++i) {
      if (i) out.push_back(',');
      append_json_uint(out, static_cast<unsigned char>(text[i]));
    }
    out.push_back(']');
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Without the unsigned cast, bytes from 0x80 up could be negative, fall into the b < 0x20
    // branch and index kHex out of range.
    auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case 0x22: out += "\\\""; break;
      case 0x5C: out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (b < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
          out.append(esc, 6);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The value must be finite, because the code relies on finding an 'e'; append_json_double filters
// out the rest. 1234.5 arrives as 1.2345e+03, so the digits are 12345 and point is 4. 0.05 arrives
// as 5e-02 with point -1, which puts one zero between "0." and the 5.
void append_plain_decimal(std::string& out, double value) {
  // The shortest scientific form gives the significant digits and the
  // decimal exponent; lay them out positionally.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t pos = 0;
  if (std::signbit(value)) {
    out.push_back('-');
    if (!sci.empty() && sci[0] == '-') pos = 1;
  }
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(pos, e - pos);
  int exp10 = 0;
  // std::from_chars does not accept a leading plus, so it is stepped over; a minus is left for it
  // to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  // Value = 0.d1d2...dn x 10^point.
  long point = static_cast<long>(exp10) + 1;
  // Both zeros end here. The sign is already written, so negative zero gives "-0".
  if (nd == 1 && digits[0] == '0') {
    out.push_back('0');
    return;
  }
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    // 1500 has the digits 15 and point 4, so two zeros follow.
    out.append(digits, nd);
    out.append(static_cast<size_t>(point) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, nd - static_cast<size_t>(point));
  }
}

void append_json_double(std::string& out, double value) {
  if (std::isnan(value)) {
    // NaN compares false with everything, so only the sign bit can tell the two spellings apart.
    out += std::signbit(value) ? "\"-nan\"" : "\"nan\"";
  } else if (std::isinf(value)) {
    out += value < 0 ? "\"-inf\"" : "\"inf\"";
  } else {
    append_plain_decimal(out, value);
  }
}

void append_json_int(std::string& out, int64_t value) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_json_uint(std::string& out, uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

void JsonObjectWriter::key(std::string_view key) {
  // The comma goes before each key but the first, so an object without members stays "{}".
  if (!first_) out_.push_back(',');
  first_ = false;
  append_json_string(out_, key);
  out_.push_back(':');
}

void JsonObjectWriter::field(std::string_view k, std::string_view text) {
  key(k);
  append_json_string(out_, text);
}

void JsonObjectWriter::field(std::string_view k, double value) {
  key(k);
  append_json_double(out_, value);
}

void JsonObjectWriter::field(std::string_view k, std::span<const double> values) {
  key(k);
  out_.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out_.push_back(',');
    append_json_double(out_, values[i]);
  }
  out_.push_back(']');
}

void JsonObjectWriter::field_bool(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
}

void JsonObjectWriter::field_int(std::string_view k, int64_t value) {
  key(k);
  append_json_int(out_, value);
}

void JsonObjectWriter::field_uint(std::string_view k, uint64_t value) {
  key(k);
  append_json_uint(out_, value);
}

std::string& JsonObjectWriter::raw_field(std::string_view k) {
  key(k);
  return out_;
}

void JsonObjectWriter::close() { out_.push_back('}'); }

}  // namespace pm
