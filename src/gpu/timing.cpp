/*
 * Turns per-dispatch GPU timestamps into a table of time and count per pipeline, then into text.
 * set_timing prepares the query objects and raises the flag; batches waiting in the device are
 * folded into the table by add_timing_batches, and take_profile_report formats the table and
 * empties it. The state lives in GpuDevice, so times keep adding up across calls until a report is
 * taken.
 */
#include "gpu/timing.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "engine/number_format.h"
#include "gpu/buffers.h"

namespace pm {
namespace {

// A linear scan finds the pipeline's row or appends a zeroed one. The pointer holds only until the
// table next grows, so use it before calling again. Null means memory ran out.
ProfileEntry* entry_for(std::vector<ProfileEntry>& table, uint32_t pipeline) {
  for (ProfileEntry& entry : table) {
    if (entry.pipeline == pipeline) return &entry;
  }
  try {
    table.push_back(ProfileEntry{0.0, pipeline, 0});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return &table.back();
}

// Right-aligns `text` in a field of `width`; longer texts are never cut.
void append_padded(std::string& out, std::string_view text, size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
}

}  // namespace

bool set_timing(GpuDevice& device, bool on) {
  if (!on) {
    device.timing_on = false;
    return true;
  }
  if (!device.timestamps_available) return false;
  if (device.query_set == nullptr) {
    WGPUQuerySetDescriptor descriptor{};
    descriptor.type = WGPUQueryType_Timestamp;
    descriptor.count = kTimestampQueries;
    device.query_set = device.wgpu.DeviceCreateQuerySet(device.device, &descriptor);
  }
  if (device.resolve_buffer == nullptr) {
    device.resolve_buffer =
        create_gpu_buffer(device, kResolveBufferBytes, WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc);
  }
  // If either object could not be made, timing stays off, and the next request to switch it on
  // tries the missing one again.
  device.timing_on = device.query_set != nullptr && device.resolve_buffer != nullptr;
  return true;
}

void add_timing_batches(GpuDevice& device) {
  if (!device.timing_batches.empty()) {
    const double period = device.wgpu.QueueGetTimestampPeriod(device.queue);
    for (const TimingBatch& batch : device.timing_batches) {
      // Dispatch i owns timestamps 2i and 2i + 1; three pipelines with only four timestamps yield
      // two entries.
      for (size_t i = 0; i < batch.pipelines.size() && 2 * i + 1 < batch.timestamps.size(); ++i) {
        ProfileEntry* entry = entry_for(device.timing_table, batch.pipelines[i]);
        if (entry == nullptr) continue;
        entry->count += 1;
        const uint64_t start = batch.timestamps[2 * i];
        const uint64_t end = batch.timestamps[2 * i + 1];
        // The subtraction is unsigned, so a reversed pair would wrap to a huge time; it still
        // counts as a dispatch but adds no time. At 10 ns per tick, 100 to 150 adds 500 ns.
        if (end > start) entry->time += period * static_cast<double>(end - start);
      }
    }
  }
  device.timing_batches.clear();
}

std::string take_profile_report(GpuSession& session) {
  GpuDevice& device = *session.device;
  std::vector<ProfileEntry> taken(device.timing_table.begin(),
                                  device.timing_table.begin() +
                                      static_cast<std::ptrdiff_t>(std::min(device.timing_table.size(), kMaxReportedPipelines)));
  device.timing_table.clear();

  double total_ms = 0.0;
  uint64_t total_count = 0;
  for (const ProfileEntry& entry : taken) {
    // Stored times are nanoseconds: 2500000 becomes 2.5 ms.
    total_ms += entry.time * 1e-6;
    total_count += entry.count;
  }
  std::stable_sort(taken.begin(), taken.end(),
                   [](const ProfileEntry& a, const ProfileEntry& b) { return a.time > b.time; });

  std::string report;
  append_padded(report, format_fixed(total_ms, 3), 9);
  report.append(" ms ");
  append_padded(report, std::to_string(total_count), 6);
  report.append(" dispatches  total\n");
  for (const ProfileEntry& entry : taken) {
    append_padded(report, format_fixed(entry.time * 1e-6, 3), 9);
    report.append(" ms ");
    append_padded(report, std::to_string(entry.count), 6);
    report.append("  ");
    report.append(pipeline_label_of(session, static_cast<int32_t>(entry.pipeline)));
    report.push_back('\n');
  }
  return report;
}

}  // namespace pm
