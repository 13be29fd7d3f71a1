/*
 * Builds each event as one JSON line in the queue's scratch text, then appends it whole to the
 * byte string that the host drains from the front. The Engine overloads forward to that engine's
 * queue. Nothing here locks, so calls on one queue must not overlap.
 */
#include "engine/events.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/engine.h"

namespace pm {

void push_event_line(EventQueue& queue, std::string_view line) {
  try {
    // Grow first (geometrically) so that a failed allocation leaves the
    // queue as it was and the appends below cannot throw.
    size_t need = queue.bytes.size() + line.size() + 1;
    // With capacity 100 and 101 bytes needed, this reserves 200.
    if (need > queue.bytes.capacity()) queue.bytes.reserve(std::max(need, 2 * queue.bytes.capacity()));
  } catch (const std::bad_alloc&) {
    return;
  } catch (const std::length_error&) {
    return;
  }
  queue.bytes.append(line);
  queue.bytes.push_back('\n');
}

void write_log_event(std::string_view text, std::string& out) {
  JsonObjectWriter w(out);
  w.field("kind", "log");
  w.field("text", text);
  w.close();
}

void push_log(EventQueue& queue, std::string_view text) {
  try {
    // Also discards whatever a write that ran out of memory left behind.
    queue.scratch.clear();
    write_log_event(text, queue.scratch);
  } catch (const std::bad_alloc&) {
    return;
  }
  push_event_line(queue, queue.scratch);
}

void push_progress(EventQueue& queue, std::string_view stage, uint64_t done, uint64_t total) {
  push_event(queue, "progress", [&](JsonObjectWriter& w) {
    w.field("stage", stage);
    w.field("done", done);
    w.field("total", total);
  });
}

void push_index_progress(EventQueue& queue, uint64_t done, uint64_t total, uint32_t sweep, uint32_t sweeps) {
  push_event(queue, "progress", [&](JsonObjectWriter& w) {
    w.field("stage", "index");
    w.field("done", done);
    w.field("total", total);
    w.field("sweep", sweep);
    w.field("sweeps", sweeps);
  });
}

void push_log(Engine& engine, std::string_view text) { push_log(engine.events, text); }

void push_progress(Engine& engine, std::string_view stage, uint64_t done, uint64_t total) {
  push_progress(engine.events, stage, done, total);
}

void push_index_progress(Engine& engine, uint64_t done, uint64_t total, uint32_t sweep, uint32_t sweeps) {
  push_index_progress(engine.events, done, total, sweep, sweeps);
}

size_t drain_events(EventQueue& queue, char* buf, size_t cap) {
  // Without a buffer the limit becomes 0, so nothing is copied or erased.
  if (!buf) cap = 0;
  const std::string& bytes = queue.bytes;
  size_t n = 0;
  // The last newline inside the first `cap` bytes ends the run handed out.
  size_t limit = cap < bytes.size() ? cap : bytes.size();
  // With "ab\ncd\n" queued and a cap of 5, the backward scan stops at i = 3: "ab\n" goes out and
  // "cd\n" stays.
  for (size_t i = limit; i > 0; --i) {
    if (bytes[i - 1] == '\n') {
      n = i;
      break;
    }
  }
  if (n == 0) return 0;
  std::memcpy(buf, bytes.data(), n);
  // Erasing exactly through a newline keeps the queue starting on a line boundary.
  queue.bytes.erase(0, n);
  return n;
}

}  // namespace pm
