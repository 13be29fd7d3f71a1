// GpuSession: the recorder every GPU stage uses. It holds copies of the
// device limits, the uniform arena and the staging ring with their two
// permanent GPU buffers, the deferred-release list, the pipeline cache by
// label, the refused-dispatch record, the failure flags and the counters.
// Embedded in the Engine, built by pm_create over the Engine's GpuDevice.
//
// Every stage follows one pattern: pipeline_for, push_uniform, a list of
// BindEntry records, record_dispatch; then schedule_readback for each result
// it needs on the host and one sync_gpu. Host destinations of readbacks hold
// their data only after that sync_gpu has returned None.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/error.h"
#include "gpu/device.h"

namespace pm {

inline constexpr uint64_t kUniformArenaBytes = 262144;  // 256 KiB
inline constexpr uint64_t kStagingRingBytes = 1048576;  // 1 MiB
inline constexpr uint32_t kMaxWorkgroupsPerDimension = 65535;

// A stage's reference to one GPU buffer; a zeroed slot holds none.
struct BufferSlot {
  uint64_t size = 0;   // bytes the buffer was created with
  uint32_t index = 0;  // buffer-table index, 0 = no buffer
};

// One binding of a dispatch in bind group 0. Size 0 binds the whole buffer
// from the offset. A dispatch takes 2 to 7; the first is binding 0, the
// stage's uniform record as push_uniform returned it.
struct BindEntry {
  uint32_t binding = 0;
  uint32_t buffer = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The first dispatch refused for its size, kept until pm_error hands it out.
struct RefusedDispatch {
  int32_t pipeline = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t z = 0;
  bool set = false;
};

// Counted since the last pm_gpu_counts.
struct GpuCounts {
  uint32_t dispatches = 0;  // every record_dispatch, refused ones included
  uint32_t flushes = 0;     // every flush_commands
  uint32_t readbacks = 0;   // every schedule_readback
  uint32_t syncs = 0;       // every sync_gpu
};

// A host block from whole pages, filled front to back between submissions.
struct HostBlock {
  uint8_t* memory = nullptr;
  uint64_t capacity = 0;
  uint64_t used = 0;
  uint64_t alignment = 16;
};

// Hash and equality that let the label map be searched by string_view.
struct LabelHash {
  using is_transparent = void;
  size_t operator()(std::string_view label) const { return std::hash<std::string_view>{}(label); }
};

// A readback buffer (MapRead | CopyDst) with the size it was made with.
struct ReadbackBuffer {
  WGPUBuffer buffer = nullptr;
  uint64_t size = 0;
  bool idle_at_last_sync = false;
};

struct GpuSession {
  GpuDevice* device = nullptr;
  DeviceLimits limits;
  uint32_t has_f16 = 0;
  HostBlock arena;  // uniform records, copied into the uniform buffer at each flush
  HostBlock ring;   // host data staged while work is recorded, into the scratch buffer
  std::vector<uint32_t> deferred_releases;  // destroyed at the next flush
  std::unordered_map<std::string, uint32_t, LabelHash, std::equal_to<>> pipelines;  // label -> pipeline index
  uint32_t uniform_buffer = 0;  // 256 KiB, Uniform | CopyDst
  uint32_t scratch_buffer = 0;  // 1 MiB, Storage | CopySrc | CopyDst | Indirect
  // Readback buffers are reused: those in flight belong to pending readbacks,
  // idle ones wait for the next readback that fits. A buffer idle through a
  // whole sync point is destroyed, so the pool holds only what recent sync
  // points used.
  std::vector<ReadbackBuffer> readbacks_in_flight;
  std::vector<ReadbackBuffer> idle_readbacks;
  RefusedDispatch refused;
  GpuCounts counts;
  bool pipeline_failed = false;
  bool commands_pending = false;
};

// Takes the two host blocks and makes the two permanent GPU buffers (the
// first two buffer indices after the reserved one). OutOfMemory when a block
// or a table entry cannot be had; whatever was obtained is released again.
ErrorCode init_gpu_session(GpuSession& session, GpuDevice& device);

// Carries out the deferred releases, destroys the two permanent buffers,
// returns the host blocks and frees the pipeline labels. The device itself
// is left for destroy_gpu_device. Safe on a session that init never finished.
void release_gpu_session(GpuSession& session);

// The label the pipeline cache knows pipeline index `pipeline` by, or "?".
std::string_view pipeline_label_of(const GpuSession& session, int32_t pipeline);

// Appends " (<label>: <x>×<y>×<z> workgroups, limit 65535 per dimension)"
// to the error text when a refused dispatch is recorded (nothing when it
// would not fit in `capacity`), then clears the record.
void append_refused_dispatch_detail(GpuSession& session, char* text, size_t& len, size_t capacity);

}  // namespace pm
