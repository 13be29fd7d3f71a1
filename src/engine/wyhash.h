// Wyhash, the 64-bit hash of Wang Yi (final version 4, default secret),
// seeded by the caller. Keys the shader-module cache and the chance level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pm {

uint64_t wyhash(const void* data, size_t len, uint64_t seed);

inline uint64_t wyhash(std::string_view text, uint64_t seed) {
  return wyhash(text.data(), text.size(), seed);
}

}  // namespace pm
