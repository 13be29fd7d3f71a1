// Fixed-decimal number text: the one formatter behind the timing report and
// the result texts.
//
// Rules: the value's shortest round-trip digits (in its own width, 64- or
// 32-bit) are rounded to `decimals` places by the first dropped digit alone
// (5 or more rounds up, with carry). The integer part is written whole, never
// in exponent form, then a point and exactly `decimals` digits (no point when
// `decimals` is 0). A set sign bit writes "-", negative zero and values that
// round to zero included. NaN is "nan" whatever its sign, infinities are
// "inf" and "-inf". The text is padded with spaces on the left to `width` and
// never cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pm {

// A value laid out for fixed-decimal printing; the digit store is bounded
// by the longest shortest-digit string (17 digits) plus a carry digit.
class FixedNumber {
 public:
  FixedNumber(double value, uint32_t decimals);
  FixedNumber(float value, uint32_t decimals);

  // Length of the text without padding.
  size_t size() const { return size_; }
  // Writes max(size(), width) bytes to `out`, spaces first.
  void write(char* out, size_t width = 0) const;

 private:
  // Either width: the sign and special values, then the shortest digits of
  // that width laid out.
  template <typename T>
  void assign(T value, uint32_t decimals);
  void layout(const char* scientific, size_t length, uint32_t decimals);

  enum class Special : uint8_t { None, Nan, Inf };
  Special special_ = Special::None;
  bool negative_ = false;
  char digits_[24] = {};
  int32_t count_ = 0;   // significant digits kept after rounding
  int32_t point_ = 0;   // value = 0.digits × 10^point
  uint32_t decimals_ = 0;
  size_t size_ = 0;
};

// Appends the text of `value` to `out` (std::bad_alloc may escape).
void append_fixed(std::string& out, double value, uint32_t decimals, size_t width = 0);
void append_fixed(std::string& out, float value, uint32_t decimals, size_t width = 0);

// The text of `value` as a new string (std::bad_alloc may escape).
std::string format_fixed(double value, uint32_t decimals, size_t width = 0);
std::string format_fixed(float value, uint32_t decimals, size_t width = 0);

}  // namespace pm
