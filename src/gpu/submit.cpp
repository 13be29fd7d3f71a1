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
  if (readback == nullptr) {
    device.timing_batches.pop_back();
    return;
  }
  device.wgpu.CommandEncoderCopyBufferToBuffer(encoder, device.resolve_buffer, 0, readback, 0, bytes);
  if (!add_readback(device, readback, batch.timestamps.data(), bytes)) device.timing_batches.pop_back();
}

// A readback buffer of at least `bytes` bytes: the smallest idle one that
// fits, else a new one. Null when WebGPU gives none.
WGPUBuffer take_readback_buffer(GpuSession& session, uint64_t bytes) {
  GpuDevice& device = *session.device;
  size_t best = session.idle_readbacks.size();
  for (size_t i = 0; i < session.idle_readbacks.size(); ++i) {
    const uint64_t size = session.idle_readbacks[i].size;
    if (size >= bytes && (best == session.idle_readbacks.size() || size < session.idle_readbacks[best].size)) best = i;
  }
  ReadbackBuffer taken;
  if (best < session.idle_readbacks.size()) {
    taken = session.idle_readbacks[best];
    session.idle_readbacks.erase(session.idle_readbacks.begin() + static_cast<std::ptrdiff_t>(best));
  } else {
    taken = ReadbackBuffer{create_gpu_buffer(device, bytes, kReadbackBufferUsage), bytes, false};
    if (taken.buffer == nullptr) return nullptr;
  }
  try {
    session.readbacks_in_flight.push_back(taken);
  } catch (const std::bad_alloc&) {
    // Not tracked: the readback destroys it when done, like any other.
  }
  return taken.buffer;
}

// Takes `buffer` off the in-flight list. When it was the session's and is
// `reusable`, it joins the idle pool and true is returned; otherwise the
// caller destroys it.
bool return_readback_buffer(GpuSession& session, WGPUBuffer buffer, bool reusable) {
  for (size_t i = 0; i < session.readbacks_in_flight.size(); ++i) {
    if (session.readbacks_in_flight[i].buffer != buffer) continue;
    ReadbackBuffer kept = session.readbacks_in_flight[i];
    session.readbacks_in_flight.erase(session.readbacks_in_flight.begin() + static_cast<std::ptrdiff_t>(i));
    if (!reusable) return false;
    kept.idle_at_last_sync = false;
    try {
      session.idle_readbacks.push_back(kept);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  return false;
}

// After the copies of a sync point: idle buffers that were not used since
// the previous sync point are destroyed.
void age_idle_readbacks(GpuSession& session, size_t kept_now) {
  GpuDevice& device = *session.device;
  std::vector<ReadbackBuffer>& idle = session.idle_readbacks;
  // The last `kept_now` entries were just used; the rest were idle all along.
  size_t write = 0;
  const size_t older = idle.size() - kept_now;
  for (size_t i = 0; i < idle.size(); ++i) {
    if (i < older && idle[i].idle_at_last_sync) {
      device.wgpu.BufferDestroy(idle[i].buffer);
      device.wgpu.BufferRelease(idle[i].buffer);
      continue;
    }
    if (i < older) idle[i].idle_at_last_sync = true;
    idle[write++] = idle[i];
  }
  idle.resize(write);
}

}  // namespace

void wait_for_mappings(GpuDevice& device) {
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
}

void schedule_readback(GpuSession& session, uint32_t index, void* destination, uint64_t bytes) {
  session.counts.readbacks += 1;
  GpuDevice& device = *session.device;
  WGPUBuffer source = buffer_handle(device, index);
  if (source == nullptr || destination == nullptr || bytes == 0 || bytes > UINT64_MAX - 3) return;
  end_compute_pass(device);
  const uint64_t copied = round_up4(bytes);
  WGPUBuffer readback = take_readback_buffer(session, copied);
  if (readback == nullptr) return;
  device.wgpu.CommandEncoderCopyBufferToBuffer(open_encoder(device), source, 0, readback, 0, copied);
  if (!add_readback(device, readback, destination, bytes)) return_readback_buffer(session, readback, false);
  session.commands_pending = true;
}

void submit_commands(GpuDevice& device) {
  end_compute_pass(device);
  record_timestamp_readback(device);
  bool rejected = false;
  if (device.encoder != nullptr) {
    // A command buffer that fails validation runs none of its commands, and
    // the implementation says so only through the uncaptured-error callback
    // (which runs inside the failing call). Its readbacks would deliver
    // stale bytes: they fail instead.
    const uint64_t errors_before = device.error_count;
    WGPUCommandBufferDescriptor descriptor{};
    WGPUCommandBuffer commands = device.wgpu.CommandEncoderFinish(device.encoder, &descriptor);
    if (commands != nullptr) {
      device.wgpu.QueueSubmit(device.queue, 1, &commands);
      device.wgpu.CommandBufferRelease(commands);
    }
    device.wgpu.CommandEncoderRelease(device.encoder);
    device.encoder = nullptr;
    rejected = commands == nullptr || device.error_count != errors_before;
  }
  for (Readback* record : device.pending_readbacks) {
    if (record->state != ReadbackState::Recorded) continue;
    if (rejected) {
      record->state = ReadbackState::Failed;
      continue;
    }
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

  wait_for_mappings(device);

  bool read_failed = false;
  size_t kept = 0;
  for (Readback* record : device.pending_readbacks) {
    if (record->state == ReadbackState::Mapped) {
      const void* range = device.wgpu.BufferGetConstMappedRange(record->buffer, 0,
                                                                 static_cast<size_t>(round_up4(record->byte_count)));
      if (range != nullptr) std::memcpy(record->destination, range, static_cast<size_t>(record->byte_count));
      device.wgpu.BufferUnmap(record->buffer);
    } else {
      read_failed = true;
    }
    if (return_readback_buffer(session, record->buffer, record->state == ReadbackState::Mapped)) {
      ++kept;
    } else {
      device.wgpu.BufferDestroy(record->buffer);
      device.wgpu.BufferRelease(record->buffer);
    }
    delete record;
  }
  device.pending_readbacks.clear();
  age_idle_readbacks(session, kept);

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
