/*
 * Sets up and tears down the state that GPU stages record into, and words the detail of a refused
 * dispatch. Set-up takes the host blocks first and then their GPU buffers, and any failure goes
 * through the same release function that ends a normal session. Release therefore has to cope with
 * a session that is only partly built. The refused-dispatch text finds its label by searching the
 * pipeline cache backwards, from index to label.
 */
#include "gpu/session.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "engine/page_memory.h"
#include "gpu/buffers.h"
#include "gpu/submit.h"

namespace pm {
namespace {

// The alignment is at least 16: a device asking for 4 gets 16, one asking for 256 gets 256. On
// failure the capacity stays as it was, so the block does not claim memory it lacks.
bool take_block(HostBlock& block, uint64_t capacity, uint32_t device_alignment) {
  block.memory = static_cast<uint8_t*>(map_pages(static_cast<size_t>(capacity)));
  if (block.memory == nullptr) return false;
  block.capacity = capacity;
  block.used = 0;
  block.alignment = std::max<uint64_t>(16, device_alignment);
  return true;
}

void return_block(HostBlock& block) {
  unmap_pages(block.memory, static_cast<size_t>(block.capacity));
  block = HostBlock{};
}

}  // namespace

// The device pointer is set before anything can fail, because release needs it to destroy the
// buffers. A buffer index of 0 means registration failed, and the scratch buffer is attempted only
// once the uniform buffer has its index.
ErrorCode init_gpu_session(GpuSession& session, GpuDevice& device) {
  session.device = &device;
  session.limits = device.limits;
  session.has_f16 = device.has_f16;
  if (!take_block(session.arena, kUniformArenaBytes, device.limits.min_uniform_buffer_offset_alignment) ||
      !take_block(session.ring, kStagingRingBytes, device.limits.min_storage_buffer_offset_alignment)) {
    release_gpu_session(session);
    return ErrorCode::OutOfMemory;
  }
  session.uniform_buffer = register_buffer(device, create_gpu_buffer(device, kUniformArenaBytes, kUniformBufferUsage));
  if (session.uniform_buffer != 0) {
    session.scratch_buffer = register_buffer(device, create_gpu_buffer(device, kStagingRingBytes, kStageBufferUsage));
  }
  if (session.uniform_buffer == 0 || session.scratch_buffer == 0) {
    release_gpu_session(session);
    return ErrorCode::OutOfMemory;
  }
  return ErrorCode::None;
}

// Mappings are waited for first, then the GPU objects go while the device is still usable, and the
// bookkeeping is reset last. Zeroed indices and emptied lists keep a later call from destroying
// the same buffers again.
void release_gpu_session(GpuSession& session) {
  if (session.device != nullptr) {
    GpuDevice& device = *session.device;
    // A readback still being mapped would have its callback run when the
    // instance goes, after the device has freed the record it writes into.
    wait_for_mappings(device);
    for (uint32_t index : session.deferred_releases) destroy_buffer_index(device, index);
    // Buffers in flight go with their pending readbacks when the device is torn down.
    for (const ReadbackBuffer& idle : session.idle_readbacks) {
      device.wgpu.BufferDestroy(idle.buffer);
      device.wgpu.BufferRelease(idle.buffer);
    }
    destroy_buffer_index(device, session.uniform_buffer);
    return_block(session.arena);
    destroy_buffer_index(device, session.scratch_buffer);
    return_block(session.ring);
  } else {
    return_block(session.arena);
    return_block(session.ring);
  }
  session.deferred_releases.clear();
  // clear alone keeps a vector's capacity, so shrink_to_fit asks for the memory back as well.
  session.deferred_releases.shrink_to_fit();
  session.idle_readbacks.clear();
  session.idle_readbacks.shrink_to_fit();
  session.readbacks_in_flight.clear();
  session.readbacks_in_flight.shrink_to_fit();
  session.uniform_buffer = 0;
  session.scratch_buffer = 0;
  session.pipelines.clear();
  session.pipelines.rehash(0);
}

// The map runs from label to index, so this is a linear search. The returned view points into the
// map's key and lasts only as long as that entry.
std::string_view pipeline_label_of(const GpuSession& session, int32_t pipeline) {
  if (pipeline > 0) {
    for (const auto& [label, index] : session.pipelines) {
      if (index == static_cast<uint32_t>(pipeline)) return label;
    }
  }
  return "?";
}

// The record is copied and cleared before the text is built, so it is used up even when the detail
// does not fit.
void append_refused_dispatch_detail(GpuSession& session, char* text, size_t& len, size_t capacity) {
  if (!session.refused.set) return;
  const RefusedDispatch refused = session.refused;
  session.refused = RefusedDispatch{};

  // " (<label>: <x>×<y>×<z> workgroups, limit 65535 per dimension)"
  const std::string_view label = pipeline_label_of(session, refused.pipeline);
  const std::string_view times = "\xC3\x97";  // the multiplication sign in UTF-8
  // A uint32_t has at most 10 digits, so 16 characters suffice and to_chars cannot run out of
  // room.
  char numbers[3][16];
  size_t lengths[3];
  const uint32_t counts[3] = {refused.x, refused.y, refused.z};
  for (int i = 0; i < 3; ++i) {
    lengths[i] = static_cast<size_t>(std::to_chars(numbers[i], numbers[i] + 16, counts[i]).ptr - numbers[i]);
  }
  const std::string_view pieces[] = {" (",
                                     label,
                                     ": ",
                                     {numbers[0], lengths[0]},
                                     times,
                                     {numbers[1], lengths[1]},
                                     times,
                                     {numbers[2], lengths[2]},
                                     " workgroups, limit 65535 per dimension)"};
  size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  // Testing len first keeps the subtraction from wrapping. The detail goes in whole or not at all:
  // label "a/b" with 70000×1×1 needs 57 bytes, counting two for each multiplication sign.
  if (len > capacity || total > capacity - len) return;
  for (std::string_view piece : pieces) {
    std::memcpy(text + len, piece.data(), piece.size());
    len += piece.size();
  }
}

}  // namespace pm
