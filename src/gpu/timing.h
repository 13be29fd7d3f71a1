// GPU timing: per-dispatch timestamps summed into a per-pipeline table, and
// the text report of that table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gpu/session.h"

namespace pm {

inline constexpr uint32_t kTimestampQueries = 4096;     // two per timed dispatch
inline constexpr uint64_t kResolveBufferBytes = 32768;  // 4096 values of 8 bytes
inline constexpr size_t kMaxReportedPipelines = 512;

// Switches timing on (making the query set and its resolve buffer the first
// time) or off. False when timing is asked for and the device has no
// timestamp queries; nothing changes then.
bool set_timing(GpuDevice& device, bool on);

// Adds the timestamps of every waiting timing batch to the timing table and
// empties the batch list (the sync point's last step before its result).
void add_timing_batches(GpuDevice& device);

// The full report text of the timing table, which is then emptied.
std::string take_profile_report(GpuSession& session);

}  // namespace pm
