// GPU buffers, uploads and the host staging memory.
//
// Stage buffers live in the device's buffer table and are named by index.
// They only grow (ensure_buffer), and a released one is destroyed at the
// next flush, so work already recorded may still use it.
//
// Writes keep recording order: with nothing recorded a write goes straight
// to the queue; while work is recorded, a small aligned write is copied into
// the staging ring and moved by a recorded copy, and anything else submits
// the recorded work first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/session.h"

namespace pm {

// Usage sets of the library's buffers.
inline constexpr WGPUBufferUsage kStageBufferUsage =
    WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst | WGPUBufferUsage_Indirect;
inline constexpr WGPUBufferUsage kUniformBufferUsage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
inline constexpr WGPUBufferUsage kReadbackBufferUsage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;

// An unmapped buffer with an empty label, as WebGPU returns it.
WGPUBuffer create_gpu_buffer(GpuDevice& device, uint64_t size, WGPUBufferUsage usage);

// Puts a buffer in the table (most recently freed index first) and returns
// its index; 0 when the table cannot grow, in which case the buffer has been
// destroyed.
uint32_t register_buffer(GpuDevice& device, WGPUBuffer buffer);

// The handle of a buffer index; null for 0, an index outside the table or a
// freed entry.
WGPUBuffer buffer_handle(const GpuDevice& device, uint32_t index);

// Destroys and releases the buffer of `index` and frees the index.
void destroy_buffer_index(GpuDevice& device, uint32_t index);

// Makes `slot` hold a buffer of at least `bytes` bytes. A new buffer is made
// (max(bytes, 16) rounded up to 16) only when the slot is empty or smaller;
// its contents are then undefined.
void ensure_buffer(GpuSession& session, BufferSlot& slot, uint64_t bytes);

// Gives the slot's buffer back (destroyed at the next flush) and zeroes it.
void release_buffer_slot(GpuSession& session, BufferSlot& slot);

// Writes `bytes` bytes at offset 0 of the buffer, ordered after every command
// recorded before the call. The host bytes may be reused at once. A length
// that is not a multiple of 4 is padded with zero bytes to the next multiple
// (WebGPU moves whole 4-byte words only); stage buffers are made in 16-byte
// multiples, so the padding stays inside them.
void write_buffer(GpuSession& session, uint32_t index, const void* data, uint64_t bytes);

// Writes `count` records of 32 bytes each into the slot's buffer, replacing
// the buffer when it is empty or too small (always leaving at least 16 bytes).
void upload_records(GpuSession& session, BufferSlot& slot, const void* records, uint64_t count);

// Records a clear to zero of `bytes` bytes at `offset` of the buffer (both
// multiples of 4; 0 bytes clears to the end), ordered like a dispatch.
void clear_buffer(GpuSession& session, uint32_t index, uint64_t offset, uint64_t bytes);

// Records a copy of `bytes` bytes from `source_offset` of one slot's buffer
// to `target_offset` of another's, ordered like a dispatch. The count is cut
// to what both slots hold from their offsets and then to whole 4-byte words;
// nothing is recorded when that leaves no word, when a slot holds no buffer,
// when both are the same buffer or when an offset is not a multiple of 4.
void copy_buffer(GpuSession& session, const BufferSlot& source, uint64_t source_offset, const BufferSlot& target,
                 uint64_t target_offset, uint64_t bytes);

// Appends one uniform record to the arena and returns the entry binding it
// (binding 0, the uniform buffer, its arena offset and size). A record larger
// than the whole arena cannot be bound: it is not copied and the entry names
// no buffer.
BindEntry push_uniform(GpuSession& session, const void* record, uint64_t bytes);

}  // namespace pm
