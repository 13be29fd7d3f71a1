/*
 * Formats floating-point values with a fixed number of decimals in two steps. Constructing a
 * FixedNumber takes the shortest digits from std::to_chars, rounds them and works out the exact
 * text length. write then places the characters in a buffer the caller has sized from that length.
 * The append and format functions join the two steps, growing the string once and filling it in
 * place.
 */
#include "engine/number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace pm {

template <typename T>
void FixedNumber::assign(T value, uint32_t decimals) {
  // NaN returns before the sign is read, so it never gets a minus.
  if (std::isnan(value)) {
    special_ = Special::Nan;
    size_ = 3;
    return;
  }
  negative_ = std::signbit(value);
  if (std::isinf(value)) {
    special_ = Special::Inf;
    size_ = negative_ ? 4 : 3;
    return;
  }
  char buf[40];
  // T selects the overload, so 0.1f yields the single digit 1 and not the longer digits of its
  // value as a double.
  const auto result = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  layout(buf, static_cast<size_t>(result.ptr - buf), decimals);
}

FixedNumber::FixedNumber(double value, uint32_t decimals) : decimals_(decimals) { assign(value, decimals); }

FixedNumber::FixedNumber(float value, uint32_t decimals) : decimals_(decimals) { assign(value, decimals); }

// `scientific` is "d[.ddd]e±xx" of a finite, non-negative value.
void FixedNumber::layout(const char* scientific, size_t length, uint32_t decimals) {
  int32_t exponent = 0;
  size_t i = 0;
  for (; i < length && scientific[i] != 'e'; ++i) {
    if (scientific[i] != '.' && count_ < 17) digits_[count_++] = scientific[i];
  }
  if (i + 1 < length) {
    const char* first = scientific + i + 1;
    if (*first == '+') ++first;
    std::from_chars(first, scientific + length, exponent);
  }
  // 1.25e+01 has the digits 125 and exponent 1, so point_ is 2: 0.125 × 10^2.
  point_ = exponent + 1;
  // Digits at index < point + decimals are kept; the first dropped digit decides.
  const int64_t keep = int64_t{point_} + decimals;
  // 2.675 with two decimals has keep = 1 + 2 = 3; the dropped 5 rounds 267 up to 268, giving 2.68.
  if (keep < count_) {
    // A negative keep means the first dropped place is a zero ahead of the digits, so nothing
    // rounds up: 0.004 with one decimal has keep -1.
    const bool round_up = keep >= 0 && digits_[keep] >= '5';
    count_ = keep < 0 ? 0 : static_cast<int32_t>(keep);
    if (round_up) {
      int32_t at = count_ - 1;
      while (at >= 0 && digits_[at] == '9') digits_[at--] = '0';
      if (at >= 0) {
        digits_[at] += 1;
      } else {
        // Carry out of the leading digit (or rounding up from nothing kept).
        std::memmove(digits_ + 1, digits_, static_cast<size_t>(count_));
        // 9.99 with one decimal keeps 99, which turns to 00; the new 1 makes 100 with point_ 2,
        // written 10.0. 0.06 with one decimal keeps nothing and becomes 1 with point_ 0, written
        // 0.1.
        digits_[0] = '1';
        ++count_;
        ++point_;
      }
    }
  }
  // A value below 1 still gets one 0 before the point. This length must match what write produces,
  // since append_number sizes the string from it.
  const size_t whole = point_ > 0 ? static_cast<size_t>(point_) : 1;
  size_ = (negative_ ? 1 : 0) + whole + (decimals > 0 ? 1 + size_t{decimals} : 0);
}

void FixedNumber::write(char* out, size_t width) const {
  if (width > size_) {
    std::memset(out, ' ', width - size_);
    out += width - size_;
  }
  if (special_ == Special::Nan) {
    std::memcpy(out, "nan", 3);
    return;
  }
  if (negative_) *out++ = '-';
  if (special_ == Special::Inf) {
    std::memcpy(out, "inf", 3);
    return;
  }
  // Positions outside the kept digits read as 0. 0.05 has point_ -1, so its first decimal asks for
  // index -1.
  const auto digit = [this](int64_t index) { return index >= 0 && index < count_ ? digits_[index] : '0'; };
  if (point_ <= 0) {
    *out++ = '0';
  } else {
    for (int64_t d = 0; d < point_; ++d) *out++ = digit(d);
  }
  if (decimals_ == 0) return;
  *out++ = '.';
  for (uint32_t d = 0; d < decimals_; ++d) *out++ = digit(int64_t{point_} + d);
}

namespace {

void append_number(std::string& out, const FixedNumber& number, size_t width) {
  const size_t at = out.size();
  out.resize(at + (width > number.size() ? width : number.size()));
  number.write(out.data() + at, width);
}

}  // namespace

void append_fixed(std::string& out, double value, uint32_t decimals, size_t width) {
  append_number(out, FixedNumber(value, decimals), width);
}

void append_fixed(std::string& out, float value, uint32_t decimals, size_t width) {
  append_number(out, FixedNumber(value, decimals), width);
}

std::string format_fixed(double value, uint32_t decimals, size_t width) {
  std::string out;
  append_fixed(out, value, decimals, width);
  return out;
}

std::string format_fixed(float value, uint32_t decimals, size_t width) {
  std::string out;
  append_fixed(out, value, decimals, width);
  return out;
}

}  // namespace pm
