// How many items one chunk of the spherical search takes in the benches: as
// many as keep both the item's spectrum and its sphere grid within one
// storage binding, at most `cap` and at least one.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/engine.h"
#include "index/sh_plan.h"

inline uint32_t spherical_chunk_items(const pm::Engine& engine, const pm::ShPlan& plan,
                                      const pm::PhaseHarmonics& entry, uint64_t cap) {
  const uint64_t p = plan.p;
  const uint64_t per_item = std::max<uint64_t>((p / 2 + 1) * plan.bandwidth * entry.nc * 8, p * 2 * p * 8);
  return static_cast<uint32_t>(
      std::max<uint64_t>(1, std::min<uint64_t>(cap, engine.gpu.limits.max_storage_buffer_binding_size / per_item)));
}
