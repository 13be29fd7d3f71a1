/*
 * Keeps a phase's orientation dictionaries, one current and three parked, so that going back to a
 * recent grid costs a swap and not a rebuild. On a miss dictionary_for parks the current entry,
 * builds the new grid on the host, uploads it and makes it current. If that fails, the previous
 * dictionary remains in its slot and can be swapped back by a later call.
 */
#include "index/orientation_dictionary.h"

#include <string>
#include <utility>

#include "engine/engine.h"
#include "engine/events.h"
#include "gpu/buffers.h"
#include "index/dictionary_grid.h"
#include "phase/phase.h"
#include "phase/symmetry.h"
#include "prep/prep_stage.h"

namespace pm {

// The PCA data goes with the orientations, and its key is reset so that it cannot vouch for
// released buffers.
void release_dictionary_entry(GpuSession& session, DictionaryEntry& entry) {
  std::vector<float>().swap(entry.orientations);
  release_buffer_slot(session, entry.dictionary);
  release_buffer_slot(session, entry.pca.basis);
  release_buffer_slot(session, entry.pca.coefficients);
  entry.pca.key = PcaKey{};
  entry.grid = 0;
}

void release_orientation_dictionary(GpuSession& session, OrientationDictionary& dictionary) {
  release_dictionary_entry(session, dictionary.current);
  for (DictionaryEntry& slot : dictionary.slots) release_dictionary_entry(session, slot);
  dictionary.round_robin = 0;
}

void log_dictionary(EventQueue& queue, uint64_t count, std::string_view group, uint32_t n) {
  try {
    std::string text = "dictionary: ";
    text.append(std::to_string(count)).append(" orientations for the rotations ").append(group);
    text.append(" (grid ").append(std::to_string(n)).append(")");
    push_log(queue, text);
  } catch (...) {
    // A lost log line changes nothing else.
  }
}

ErrorCode dictionary_for(Engine& engine, Phase& phase, uint32_t n) {
  OrientationDictionary& d = phase.dictionary;
  GpuSession& session = engine.gpu;
  if (d.current.grid == n && !d.current.empty()) return ErrorCode::None;

  // A later slot wins when two hold the grid.
  for (int i = 2; i >= 0; --i) {
    DictionaryEntry& slot = d.slots[i];
    if (slot.grid != n || slot.empty()) continue;
    // Buffers and PCA data move with the entry, and the former current entry takes over the slot.
    std::swap(d.current, slot);
    if (slot.empty()) release_dictionary_entry(session, slot);
    return ErrorCode::None;
  }

  // The slot receiving the current entry: an empty one from the back, else
  // the round-robin victim. The index moves at every placement.
  uint64_t target = d.round_robin;
  for (int i = 2; i >= 0; --i) {
    if (d.slots[i].empty()) {
      target = static_cast<uint64_t>(i);
      break;
    }
  }
  // If slots 0 and 2 are empty, 2 is taken and the index becomes 0; if all are full and the index
  // is 1, slot 1 is replaced and the index becomes 2.
  d.round_robin = (target + 1) % 3;
  DictionaryEntry& slot = d.slots[target];
  // Gives the victim's buffers back before the move below writes over their handles.
  release_dictionary_entry(session, slot);
  if (d.current.empty()) {
    release_dictionary_entry(session, d.current);
  } else {
    slot = std::move(d.current);
    // A move only copies plain members such as grid, so the entry is reset to keep it from posing
    // as the parked one.
    d.current = DictionaryEntry{};
  }

  Result<std::vector<float>> grid = build_dictionary_grid(phase.rotation_group, n);
  if (!grid.ok()) return grid.error();
  const uint64_t bytes = uint64_t{grid.value().size()} * sizeof(float);
  // A dictionary no binding can hold would fail at the first dispatch.
  if (bytes > max_binding_bytes(session)) return ErrorCode::OutOfMemory;
  ensure_buffer(session, d.current.dictionary, bytes);
  if (d.current.dictionary.index == 0) return ErrorCode::OutOfMemory;
  d.current.orientations = std::move(grid.value());
  // Set only once the buffer exists, so a failed attempt is not taken for a finished dictionary by
  // the test at the top.
  d.current.grid = n;
  write_buffer(session, d.current.dictionary.index, d.current.orientations.data(), bytes);
  log_dictionary(engine.events, d.current.count(), rotation_group_symbol(phase.rotation_group), n);
  return ErrorCode::None;
}

}  // namespace pm
