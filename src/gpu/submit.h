// Submission, readbacks and the sync point.
//
// flush_commands uploads the host staging memory and submits without
// waiting; schedule_readback asks for a buffer's contents; sync_gpu waits
// until every asked-for result is in host memory and turns the recorder's
// failure flags into one error, in this order: DeviceLost, ReadFailed,
// DispatchTooLarge, PipelineFailed.
#pragma once

#include <cstdint>

#include "gpu/session.h"

namespace pm {

// Asks for the first `bytes` bytes of the buffer. The destination must stay
// valid and unread until the next sync_gpu, which writes exactly `bytes`
// bytes into it. The GPU copies `bytes` rounded up to 4, which the source
// buffer must hold. Dropped (destination untouched) when no record can be had.
void schedule_readback(GpuSession& session, uint32_t index, void* destination, uint64_t bytes);

// Uploads the arena and the ring, submits everything recorded, and carries
// out the deferred buffer releases. Returns without waiting for the GPU.
void flush_commands(GpuSession& session);

// Finishes and submits the open encoder (with the timestamp resolve of this
// submission's timed dispatches) and starts mapping the recorded readbacks.
void submit_commands(GpuDevice& device);

// Polls the device until no pending readback is still being mapped. Their
// map callbacks write into the readback records, so this must run before the
// records are freed (the sync point, and teardown with readbacks in flight).
void wait_for_mappings(GpuDevice& device);

// Submits, waits for every pending readback, copies the data to the host,
// adds the timestamps to the timing table and reports the first error.
ErrorCode sync_gpu(GpuSession& session);

}  // namespace pm
