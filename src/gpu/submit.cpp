#include "gpu/submit.h"

#include <cstring>
#include <new>

#include "gpu/buffers.h"
#include "gpu/commands.h"
#include "gpu/timing.h"

namespace pm {
namespace {

constexpr uint64_t round_up4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

void on_buffer_mapped(WGPUMapAsyncStatus status, WGPUStringView /*message*/, void* record, void* /*unused*/) {
  static_cast<Readback*>(record)->state =
      status == WGPUMapAsyncStatus_Success ? ReadbackState::Mapped : ReadbackState::Failed;
}

// Appends a readback record for `buffer` (already holding the copy) to the
// pending list. On failure the buffer is destroyed and false returned.
bool add_readback(GpuDevice& device, WGPUBuffer buffer, void* destination, uint64_t bytes) {
  Readback* record = new (std::nothrow) Readback{buffer, bytes, destination, ReadbackState::Recorded};
  if (record != nullptr) {
    try {
      device.pending_readbacks.push_back(record);
      return true;
    } catch (const std::bad_alloc&) {
      delete record;
    }
  }
  device.wgpu.BufferDestroy(buffer);
  device.wgpu.BufferRelease(buffer);
  return false;
}

// Records the resolve of this submission's timestamps and their readback,
// with the timing batch that will receive them.
void record_timestamp_readback(GpuDevice& device) {
  const size_t n = device.timed_dispatches.size();
  if (n == 0) return;
  try {
    TimingBatch batch;
    batch.timestamps.assign(2 * n, 0);
    batch.pipelines = device.timed_dispatches;
    device.timing_batches.push_back(std::move(batch));
  } catch (const std::bad_alloc&) {
    device.timed_dispatches.clear();
    return;
  }
  device.timed_dispatches.clear();
  TimingBatch& batch = device.timing_batches.back();
  WGPUCommandEncoder encoder = open_encoder(device);
  const uint64_t bytes = 16 * static_cast<uint64_t>(n);
  device.wgpu.CommandEncoderResolveQuerySet(encoder, device.query_set, 0, static_cast<uint32_t>(2 * n),
                                            device.resolve_buffer, 0);
  WGPUBuffer readback = create_gpu_buffer(device, bytes, kReadbackBufferUsage);
  device.wgpu.CommandEncoderCopyBufferToBuffer(encoder, device.resolve_buffer, 0, readback, 0, bytes);
  if (!add_readback(device, readback, batch.timestamps.data(), bytes)) device.timing_batches.pop_back();
}

}  // namespace

void schedule_readback(GpuSession& session, uint32_t index, void* destination, uint64_t bytes) {
  session.counts.readbacks += 1;
  GpuDevice& device = *session.device;
  WGPUBuffer source = buffer_handle(device, index);
  if (source == nullptr || destination == nullptr || bytes == 0 || bytes > UINT64_MAX - 3) return;
  end_compute_pass(device);
  const uint64_t copied = round_up4(bytes);
  WGPUBuffer readback = create_gpu_buffer(device, copied, kReadbackBufferUsage);
  if (readback == nullptr) return;
  device.wgpu.CommandEncoderCopyBufferToBuffer(open_encoder(device), source, 0, readback, 0, copied);
  add_readback(device, readback, destination, bytes);
  session.commands_pending = true;
}

void submit_commands(GpuDevice& device) {
  end_compute_pass(device);
  record_timestamp_readback(device);
  if (device.encoder != nullptr) {
    WGPUCommandBufferDescriptor descriptor{};
    WGPUCommandBuffer commands = device.wgpu.CommandEncoderFinish(device.encoder, &descriptor);
    if (commands != nullptr) {
      device.wgpu.QueueSubmit(device.queue, 1, &commands);
      device.wgpu.CommandBufferRelease(commands);
    }
    device.wgpu.CommandEncoderRelease(device.encoder);
    device.encoder = nullptr;
  }
  for (Readback* record : device.pending_readbacks) {
    if (record->state != ReadbackState::Recorded) continue;
    record->state = ReadbackState::Mapping;
    WGPUBufferMapCallbackInfo callback{};
    callback.mode = WGPUCallbackMode_AllowProcessEvents;
    callback.callback = on_buffer_mapped;
    callback.userdata1 = record;
    device.wgpu.BufferMapAsync(record->buffer, WGPUMapMode_Read, 0, static_cast<size_t>(round_up4(record->byte_count)),
                               callback);
  }
}

void flush_commands(GpuSession& session) {
  session.counts.flushes += 1;
  GpuDevice& device = *session.device;
  HostBlock* blocks[2] = {&session.arena, &session.ring};
  const uint32_t targets[2] = {session.uniform_buffer, session.scratch_buffer};
  for (int i = 0; i < 2; ++i) {
    HostBlock& block = *blocks[i];
    const uint64_t used = block.used < block.capacity ? block.used : block.capacity;
    WGPUBuffer target = buffer_handle(device, targets[i]);
    if (used != 0 && target != nullptr) {
      device.wgpu.QueueWriteBuffer(device.queue, target, 0, block.memory, static_cast<size_t>(used));
    }
    block.used = 0;
  }
  submit_commands(device);
  session.commands_pending = false;
  for (uint32_t index : session.deferred_releases) destroy_buffer_index(device, index);
  session.deferred_releases.clear();
}

ErrorCode sync_gpu(GpuSession& session) {
  session.counts.syncs += 1;
  GpuDevice& device = *session.device;
  flush_commands(session);
  submit_commands(device);

  auto mapping = [&device] {
    for (const Readback* record : device.pending_readbacks) {
      if (record->state == ReadbackState::Mapping) return true;
    }
    return false;
  };
  while (mapping()) {
    device.wgpu.DevicePoll(device.device, 1, nullptr);
    device.wgpu.InstanceProcessEvents(device.instance);
  }

  bool read_failed = false;
  for (Readback* record : device.pending_readbacks) {
    if (record->state == ReadbackState::Mapped) {
      const void* range = device.wgpu.BufferGetConstMappedRange(record->buffer, 0,
                                                                 static_cast<size_t>(round_up4(record->byte_count)));
      if (range != nullptr) std::memcpy(record->destination, range, static_cast<size_t>(record->byte_count));
      device.wgpu.BufferUnmap(record->buffer);
    } else {
      read_failed = true;
    }
    device.wgpu.BufferDestroy(record->buffer);
    device.wgpu.BufferRelease(record->buffer);
    delete record;
  }
  device.pending_readbacks.clear();

  add_timing_batches(device);

  if (device.device_lost) return ErrorCode::DeviceLost;
  if (read_failed) return ErrorCode::ReadFailed;
  if (session.refused.set) return ErrorCode::DispatchTooLarge;
  if (session.pipeline_failed) {
    session.pipeline_failed = false;
    return ErrorCode::PipelineFailed;
  }
  return ErrorCode::None;
}

}  // namespace pm
