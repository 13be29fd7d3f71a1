// The event queue: newline-terminated compact JSON objects, one per event,
// oldest first, drained by the host with pm_events.
//
// How a subsystem reports:
//   push_log(engine, "opened ...");                        {"kind":"log","text":...}
//   push_progress(engine, "pca", done, total);             {"kind":"progress","stage":...,"done":...,"total":...}
//   push_index_progress(engine, done, total, sweep, sweeps);
//   push_event(engine.events, "pose", [&](JsonObjectWriter& w) {
//     w.field("iteration", it); w.field("cost", cost);
//   });                                                     {"kind":"pose",...}
// Each event is written into the queue's scratch text and appended whole.
// Queuing never fails an operation: an event that cannot be written or
// queued for lack of memory is dropped whole, never left half in the queue.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "engine/json_writer.h"

namespace pm {

struct Engine;

struct EventQueue {
  std::string bytes;    // whole lines only, oldest first
  std::string scratch;  // the event being written; keeps its capacity
};

// Appends one serialised event and its newline; drops it when memory runs out.
void push_event_line(EventQueue& queue, std::string_view line);

// Writes {"kind":"log","text":<text>} into `out`. Throws std::bad_alloc.
void write_log_event(std::string_view text, std::string& out);

// Writes an event of `kind` whose further members `write_members` adds,
// then queues it.
template <class WriteMembers>
void push_event(EventQueue& queue, std::string_view kind, WriteMembers&& write_members) {
  try {
    queue.scratch.clear();
    JsonObjectWriter w(queue.scratch);
    w.field("kind", kind);
    write_members(w);
    w.close();
  } catch (const std::bad_alloc&) {
    return;
  }
  push_event_line(queue, queue.scratch);
}

void push_log(EventQueue& queue, std::string_view text);
void push_progress(EventQueue& queue, std::string_view stage, uint64_t done, uint64_t total);
// The "index" stage adds the sweep and the number of sweeps.
void push_index_progress(EventQueue& queue, uint64_t done, uint64_t total, uint32_t sweep, uint32_t sweeps);

// The same, on the engine's queue.
void push_log(Engine& engine, std::string_view text);
void push_progress(Engine& engine, std::string_view stage, uint64_t done, uint64_t total);
void push_index_progress(Engine& engine, uint64_t done, uint64_t total, uint32_t sweep, uint32_t sweeps);

// Moves the longest run of whole lines that fits in `cap` bytes into `buf`
// and returns its length; 0 when the queue is empty or its first line is
// longer than `cap` (it then stays queued).
size_t drain_events(EventQueue& queue, char* buf, size_t cap);

}  // namespace pm
