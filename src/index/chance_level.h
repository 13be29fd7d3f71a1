// The chance level of the NMI: per phase, the median and a robust spread of
// the NMI that simulations at random orientations reach on sample patterns
// of the region. Matching turns every NMI into a z score against it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/error.h"
#include "engine/geometry.h"
#include "engine/settings.h"
#include "gpu/session.h"

namespace pm {

struct ChanceLevel {
  std::vector<float> median;  // one per phase
  std::vector<float> spread;  // one per phase
  // Hash of what the values were computed from; 0 = no valid values.
  uint64_t key = 0;
  BufferSlot scores;  // 8 × n × phases NMI values of the last computation
};

// Invalidates the values, so the next matching run computes them again.
inline void clear_chance_key(ChanceLevel& chance) { chance.key = 0; }

// Frees the arrays and gives the scores buffer back.
void release_chance_level(GpuSession& session, ChanceLevel& chance);

// Draws per sample pattern.
inline constexpr uint32_t kChanceDraws = 8;
inline constexpr uint64_t kChanceMaxSamples = 256;

// The sample size for a region of `cells` cells: min(256, cells).
inline uint64_t chance_sample_size(uint64_t cells) {
  return cells < kChanceMaxSamples ? cells : kChanceMaxSamples;
}

// The sample, spread evenly over the list: sample k of n is
// list[⌊(2k + 1)·L / (2n)⌋]; `out` holds chance_sample_size(L) cells.
void chance_sample(std::span<const uint64_t> list, uint64_t* out);

struct ChanceStats {
  float median = 0;
  float spread = 0;
};

// The median (the upper middle value) of 8n scores and 1.4826 × their median
// absolute deviation, at least 10⁻⁶, all in 32-bit floats. NaN scores sort
// after every number. `scores` (8n values, n ≥ 1) is reordered in place.
ChanceStats chance_statistics(std::span<float> scores);

// The key of the values: one Wyhash, seeded with the phase count, over the
// settings text with the keys that change no simulation and no pattern
// masked, the 88 bytes of the geometry, and per phase its two master
// generations (variant 0 then 1); its lowest bit set, so it is never 0.
// Fails only with OutOfMemory.
Result<uint64_t> chance_key(const Settings& settings, const Geometry& geometry,
                            std::span<const std::array<uint32_t, 2>> master_generations);

// The settings copy the key hashes: masked keys at zero (false, the first
// name of an enumeration), toy_contrast at 1.
Settings chance_key_settings(const Settings& settings);

}  // namespace pm
