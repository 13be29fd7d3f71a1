/*
 * Turns dispatch requests into recorded compute commands. record_dispatch checks the pipeline and
 * the grid and notes failures in the session, as it returns nothing; encode_dispatch then binds
 * the buffers and appends to the device's open pass. Untimed dispatches share a pass, while a
 * timed one gets its own.
 */
#include "gpu/dispatch.h"

#include <new>

#include "gpu/buffers.h"
#include "gpu/commands.h"

namespace pm {

// Rounds the row count up, so the grid may hold more workgroups than asked: 100000 gives 65535 x 2
// = 131070. The third value repeats the row width.
DispatchGrid fold_workgroups(uint64_t workgroups) {
  if (workgroups <= kMaxWorkgroupsPerDimension) {
    const uint32_t x = static_cast<uint32_t>(workgroups);
    return DispatchGrid{x, 1, x};
  }
  const uint64_t y = (workgroups + kMaxWorkgroupsPerDimension - 1) / kMaxWorkgroupsPerDimension;
  // Beyond 65535 rows the dispatch is refused when recorded.
  const uint32_t rows = y > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(y);
  return DispatchGrid{kMaxWorkgroupsPerDimension, rows, kMaxWorkgroupsPerDimension};
}

void record_dispatch(GpuSession& session, int32_t pipeline, uint32_t x, uint32_t y, const BindEntry* entries,
                     size_t count) {
  // Counts every request, including those turned down below.
  session.counts.dispatches += 1;
  GpuDevice& device = *session.device;
  // The sign test comes first, so a negative index is never cast to a huge one; 0 is the reserved
  // entry.
  const bool known = pipeline > 0 && static_cast<size_t>(pipeline) < device.pipelines.size() &&
                     device.pipelines[static_cast<size_t>(pipeline)].pipeline != nullptr;
  if (!known) {
    session.pipeline_failed = true;
    return;
  }
  if (x > kMaxWorkgroupsPerDimension || y > kMaxWorkgroupsPerDimension) {
    // Keeps just the first refusal; later ones don't overwrite it.
    if (!session.refused.set) session.refused = RefusedDispatch{pipeline, x, y, 1, true};
    return;
  }
  if (!encode_dispatch(device, static_cast<uint32_t>(pipeline), x, y, 1, entries, count)) {
    session.pipeline_failed = true;
    return;
  }
  session.commands_pending = true;
}

// The caller must pass a valid pipeline index. All false returns come before any recording, so a
// failed call leaves the open pass as it was.
bool encode_dispatch(GpuDevice& device, uint32_t pipeline, uint32_t x, uint32_t y, uint32_t z,
                     const BindEntry* entries, size_t count) {
  const PipelineEntry& entry = device.pipelines[pipeline];
  if (count > kMaxBindEntries || (count != 0 && entries == nullptr)) return false;
  WGPUBindGroupEntry bindings[kMaxBindEntries] = {};
  for (size_t i = 0; i < count; ++i) {
    WGPUBuffer buffer = buffer_handle(device, entries[i].buffer);
    if (buffer == nullptr) return false;
    bindings[i].binding = entries[i].binding;
    bindings[i].buffer = buffer;
    bindings[i].offset = entries[i].offset;
    bindings[i].size = entries[i].size == 0 ? WGPU_WHOLE_SIZE : entries[i].size;
  }

  bool timed = false;
  if (device.timing_on && device.query_set != nullptr && device.timed_dispatches.size() < kMaxTimedDispatches) {
    try {
      device.timed_dispatches.push_back(pipeline);
      timed = true;
    } catch (const std::bad_alloc&) {
      timed = false;  // this dispatch simply goes untimed
    }
  }
  if (timed) {
    // Timestamps are written at pass boundaries, so this dispatch needs a pass to itself.
    end_compute_pass(device);
    const uint32_t n = static_cast<uint32_t>(device.timed_dispatches.size() - 1);
    WGPUPassTimestampWrites writes{};
    writes.querySet = device.query_set;
    // The third timed dispatch has n = 2 and writes queries 4 and 5.
    writes.beginningOfPassWriteIndex = 2 * n;
    writes.endOfPassWriteIndex = 2 * n + 1;
    WGPUComputePassDescriptor descriptor{};
    descriptor.timestampWrites = &writes;
    device.pass = device.wgpu.CommandEncoderBeginComputePass(open_encoder(device), &descriptor);
  } else if (device.pass == nullptr) {
    device.pass = device.wgpu.CommandEncoderBeginComputePass(open_encoder(device), nullptr);
  }

  WGPUBindGroupDescriptor group_descriptor{};
  group_descriptor.layout = entry.layout;
  group_descriptor.entryCount = count;
  group_descriptor.entries = bindings;
  WGPUBindGroup group = device.wgpu.DeviceCreateBindGroup(device.device, &group_descriptor);
  device.wgpu.ComputePassEncoderSetPipeline(device.pass, entry.pipeline);
  device.wgpu.ComputePassEncoderSetBindGroup(device.pass, 0, group, 0, nullptr);
  // A zero dimension is raised to 1.
  device.wgpu.ComputePassEncoderDispatchWorkgroups(device.pass, x == 0 ? 1 : x, y == 0 ? 1 : y, z == 0 ? 1 : z);
  // The pass holds its own reference to the group.
  if (group != nullptr) device.wgpu.BindGroupRelease(group);
  // Keeps later dispatches out of this measurement.
  if (timed) end_compute_pass(device);
  return true;
}

}  // namespace pm
