/*
 * Keeps GPU buffers in a table addressed by index, where 0 stands for no buffer, and feeds them
 * data in step with the recorded commands. A BufferSlot holds an index and a size; growing it
 * swaps in a new buffer and defers the release of the old one. Writes go straight to the queue
 * while nothing is pending, and otherwise through a staging ring and a recorded copy or after a
 * flush, so that earlier commands still see the old contents. Uniform records are packed into an
 * arena shared by the session.
 */
#include "gpu/buffers.h"

#include <cstring>
#include <new>

#include "gpu/commands.h"
#include "gpu/submit.h"

namespace pm {
namespace {

// The multiple must not be 0 and the sum must not wrap. 17 in units of 16 gives (17 + 15) / 16 *
// 16 = 32.
constexpr uint64_t round_up(uint64_t value, uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Stage-buffer size for a request: max(bytes, 16) in whole 16-byte units;
// 0 when that does not fit in 64 bits.
uint64_t stage_buffer_size(uint64_t bytes) {
  if (bytes > UINT64_MAX - 15) return 0;
  return bytes < 16 ? 16 : round_up(bytes, 16);
}

// Replaces the slot's buffer by a new stage buffer of `size` bytes.
void replace_slot_buffer(GpuSession& session, BufferSlot& slot, uint64_t size) {
  // Empties the slot first, so a size of 0 or a failed creation leaves index 0 rather than the old
  // buffer.
  release_buffer_slot(session, slot);
  if (size == 0) return;
  GpuDevice& device = *session.device;
  const uint32_t index = register_buffer(device, create_gpu_buffer(device, size, kStageBufferUsage));
  if (index != 0) slot = BufferSlot{size, index};
}

// A queue write of whole 4-byte words: the aligned part as it is, then the
// last partial word padded with zero bytes.
void queue_write(GpuDevice& device, WGPUBuffer target, const void* data, uint64_t bytes) {
  // WebGPU takes queue writes only in multiples of 4 bytes. For 10 bytes, 8 go as they are and the
  // last 2 follow with two zeros at offset 8, so the target needs room for 12.
  const uint64_t whole = bytes & ~uint64_t{3};
  if (whole != 0) device.wgpu.QueueWriteBuffer(device.queue, target, 0, data, static_cast<size_t>(whole));
  if (whole != bytes) {
    uint8_t tail[4] = {0, 0, 0, 0};
    std::memcpy(tail, static_cast<const uint8_t*>(data) + whole, static_cast<size_t>(bytes - whole));
    device.wgpu.QueueWriteBuffer(device.queue, target, whole, tail, 4);
  }
}

}  // namespace

WGPUBuffer create_gpu_buffer(GpuDevice& device, uint64_t size, WGPUBufferUsage usage) {
  WGPUBufferDescriptor descriptor{};
  descriptor.label = WGPUStringView{nullptr, 0};
  descriptor.usage = usage;
  descriptor.size = size;
  descriptor.mappedAtCreation = 0;
  return device.wgpu.DeviceCreateBuffer(device.device, &descriptor);
}

// Takes over the buffer: on failure it is destroyed and 0 returned. The table must already hold
// entry 0 before the first call, or a real buffer would get the index that means none.
uint32_t register_buffer(GpuDevice& device, WGPUBuffer buffer) {
  if (buffer == nullptr) return 0;
  if (!device.free_buffers.empty()) {
    const uint32_t index = device.free_buffers.back();
    device.free_buffers.pop_back();
    device.buffers[index] = buffer;
    return index;
  }
  if (device.buffers.size() >= UINT32_MAX) {
    device.wgpu.BufferDestroy(buffer);
    device.wgpu.BufferRelease(buffer);
    return 0;
  }
  try {
    device.buffers.push_back(buffer);
  } catch (const std::bad_alloc&) {
    device.wgpu.BufferDestroy(buffer);
    device.wgpu.BufferRelease(buffer);
    return 0;
  }
  return static_cast<uint32_t>(device.buffers.size() - 1);
}

WGPUBuffer buffer_handle(const GpuDevice& device, uint32_t index) {
  if (index == 0 || index >= device.buffers.size()) return nullptr;
  return device.buffers[index];
}

// An index already freed has a null entry and is skipped, so it does not enter the free list
// twice.
void destroy_buffer_index(GpuDevice& device, uint32_t index) {
  WGPUBuffer buffer = buffer_handle(device, index);
  if (buffer == nullptr) return;
  device.wgpu.BufferDestroy(buffer);
  device.wgpu.BufferRelease(buffer);
  device.buffers[index] = nullptr;
  try {
    device.free_buffers.push_back(index);
  } catch (const std::bad_alloc&) {
    // The index is lost to reuse; the table entry stays null.
  }
}

// Growing does not carry the contents over and may change the slot's index, so the caller has to
// write and bind again. A request for 100 bytes yields 112.
void ensure_buffer(GpuSession& session, BufferSlot& slot, uint64_t bytes) {
  if (slot.index != 0 && slot.size >= bytes) return;
  replace_slot_buffer(session, slot, stage_buffer_size(bytes));
}

// Recorded commands may still use the buffer, so its index is queued for later; it is destroyed at
// once only when that list cannot grow.
void release_buffer_slot(GpuSession& session, BufferSlot& slot) {
  const uint32_t index = slot.index;
  slot = BufferSlot{};
  if (index == 0) return;
  try {
    session.deferred_releases.push_back(index);
  } catch (const std::bad_alloc&) {
    destroy_buffer_index(*session.device, index);
  }
}

void write_buffer(GpuSession& session, uint32_t index, const void* data, uint64_t bytes) {
  GpuDevice& device = *session.device;
  WGPUBuffer target = buffer_handle(device, index);
  if (target == nullptr || bytes == 0) return;
  // A queue write would take effect before commands that are recorded but not yet submitted.
  // Placing the data in the ring and recording a copy keeps the write in its place among them.
  if (session.commands_pending) {
    const uint64_t staged = round_up(bytes, 16);
    if (bytes % 4 == 0 && staged <= session.ring.capacity / 4) {
      if (session.ring.used + staged > session.ring.capacity) flush_commands(session);
      const uint64_t offset = session.ring.used;
      std::memcpy(session.ring.memory + offset, data, static_cast<size_t>(bytes));
      session.ring.used = round_up(offset + staged, session.ring.alignment);
      // WebGPU does not allow a buffer copy inside an open compute pass.
      end_compute_pass(device);
      WGPUCommandEncoder encoder = open_encoder(device);
      device.wgpu.CommandEncoderCopyBufferToBuffer(encoder, buffer_handle(device, session.scratch_buffer), offset,
                                                   target, 0, bytes);
      session.commands_pending = true;
      return;
    }
    // Data too large for the ring or not a multiple of 4 bytes: the pending commands are submitted
    // first, so the queue write comes after them.
    flush_commands(session);
  }
  queue_write(device, target, data, bytes);
}

void upload_records(GpuSession& session, BufferSlot& slot, const void* records, uint64_t count) {
  constexpr uint64_t kRecordBytes = 32;
  if (count > UINT64_MAX / kRecordBytes) {
    release_buffer_slot(session, slot);
    return;
  }
  const uint64_t bytes = kRecordBytes * count;
  // With no records the slot still gets a 16-byte buffer, so there is something to bind; three
  // records need 96 bytes.
  if (slot.index == 0 || slot.size < bytes) replace_slot_buffer(session, slot, bytes < 16 ? 16 : bytes);
  if (bytes != 0) write_buffer(session, slot.index, records, bytes);
}

void clear_buffer(GpuSession& session, uint32_t index, uint64_t offset, uint64_t bytes) {
  GpuDevice& device = *session.device;
  WGPUBuffer target = buffer_handle(device, index);
  if (target == nullptr) return;
  end_compute_pass(device);
  // A byte count of 0 clears from the offset to the end of the buffer.
  device.wgpu.CommandEncoderClearBuffer(open_encoder(device), target, offset, bytes == 0 ? WGPU_WHOLE_SIZE : bytes);
  session.commands_pending = true;
}

void copy_buffer(GpuSession& session, const BufferSlot& source, uint64_t source_offset, const BufferSlot& target,
                 uint64_t target_offset, uint64_t bytes) {
  GpuDevice& device = *session.device;
  WGPUBuffer from = buffer_handle(device, source.index);
  WGPUBuffer to = buffer_handle(device, target.index);
  if (from == nullptr || to == nullptr || from == to) return;
  if (source_offset % 4 != 0 || target_offset % 4 != 0) return;
  const uint64_t from_size = source.size, to_size = target.size;
  // Tested before the subtractions below, which would wrap for an offset past the end.
  if (source_offset >= from_size || target_offset >= to_size) return;
  uint64_t count = bytes;
  // The count is cut to what both buffers hold: 100 bytes from offset 48 of a 64-byte source
  // become 16.
  if (count > from_size - source_offset) count = from_size - source_offset;
  if (count > to_size - target_offset) count = to_size - target_offset;
  count &= ~uint64_t{3};
  if (count == 0) return;
  end_compute_pass(device);
  device.wgpu.CommandEncoderCopyBufferToBuffer(open_encoder(device), from, source_offset, to, target_offset, count);
  session.commands_pending = true;
}

BindEntry push_uniform(GpuSession& session, const void* record, uint64_t bytes) {
  HostBlock& arena = session.arena;
  if (bytes > arena.capacity) return BindEntry{0, 0, 0, bytes};
  // A full arena is flushed to make room, so an entry from an earlier call should be used in a
  // recorded command before the next push.
  if (arena.used + bytes > arena.capacity) flush_commands(session);
  const uint64_t offset = arena.used;
  std::memcpy(arena.memory + offset, record, static_cast<size_t>(bytes));
  arena.used = round_up(offset + bytes, arena.alignment);
  return BindEntry{0, session.uniform_buffer, offset, bytes};
}

}  // namespace pm
