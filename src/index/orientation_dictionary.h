// Each phase's orientation dictionaries: the current entry the kernels use
// and three cached entries, so that up to four grids stay built per phase.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "gpu/session.h"
#include "index/pca_basis.h"

namespace pm {

struct Engine;
struct EventQueue;
struct Phase;

struct DictionaryEntry {
  std::vector<float> orientations;  // w, x, y, z per entry (w >= 0); empty = no dictionary
  BufferSlot dictionary;            // the same floats on the GPU (vec4 per entry)
  PcaBasis pca;
  uint32_t grid = 0;

  uint64_t count() const { return orientations.size() / 4; }
  bool empty() const { return orientations.empty(); }
};

struct OrientationDictionary {
  DictionaryEntry current;
  DictionaryEntry slots[3];
  uint64_t round_robin = 0;  // 0 .. 2: the next victim when every slot is full
};

// Frees an entry's host list and gives its three GPU buffers back.
void release_dictionary_entry(GpuSession& session, DictionaryEntry& entry);
// Frees the current entry and every slot.
void release_orientation_dictionary(GpuSession& session, OrientationDictionary& dictionary);

// Makes the phase's current entry the dictionary of grid n, taken from a
// slot or built (the current entry moving into a slot), and uploads it.
// OutOfMemory when the host list cannot grow or the dictionary exceeds the
// largest buffer the device can bind; the current entry is then empty.
ErrorCode dictionary_for(Engine& engine, Phase& phase, uint32_t n);

// "dictionary: <count> orientations for the rotations <group> (grid <n>)".
void log_dictionary(EventQueue& queue, uint64_t count, std::string_view group, uint32_t n);

}  // namespace pm
