// Overflow-checked size arithmetic for sizes that come from files or callers.
#pragma once

#include <cstdint>
#include <optional>

namespace pm {

inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a × b × c × d, or nothing on overflow.
inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  auto ab = checked_mul(a, b);
  auto cd = checked_mul(c, d);
  if (!ab || !cd) return std::nullopt;
  return checked_mul(*ab, *cd);
}

}  // namespace pm
