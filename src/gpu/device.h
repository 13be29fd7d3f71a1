// GpuDevice: the loaded WebGPU implementation and everything made on its
// device that outlives a single operation: the buffer table, the compute
// pipelines, the shader-module cache, the open encoder and pass, pending
// readbacks and timing, and the device's error texts. One per Engine,
// built by create_gpu_device before the Engine and torn down after it.
//
// The memory of the record and of its lists comes from the process's
// general-purpose allocator (operator new / malloc); an allocation failure
// during set-up is reported as OutOfMemory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/error.h"
#include "gpu/webgpu.h"

namespace pm {

inline constexpr size_t kAdapterTextCapacity = 256;
inline constexpr size_t kFirstDeviceErrorCapacity = 2048;
inline constexpr size_t kDeviceErrorCapacity = 1024;
inline constexpr size_t kDeviceRequestMessageCapacity = 256;
inline constexpr size_t kWgpuNameCapacity = 4096;  // the joined library name, NUL included

// The six device limits the engine keeps.
struct DeviceLimits {
  uint64_t max_storage_buffer_binding_size = 0;
  uint64_t max_buffer_size = 0;
  uint32_t max_compute_workgroup_storage_size = 0;
  uint32_t max_storage_buffers_per_shader_stage = 0;
  uint32_t min_uniform_buffer_offset_alignment = 0;
  uint32_t min_storage_buffer_offset_alignment = 0;
};

// One compute pipeline with the layout of its bind group 0.
struct PipelineEntry {
  WGPUComputePipeline pipeline = nullptr;
  WGPUBindGroupLayout layout = nullptr;
};

// A buffer copy that waits to be mapped and copied to host memory.
enum class ReadbackState : uint8_t { Recorded = 0, Mapping = 1, Mapped = 2, Failed = 3 };

struct Readback {
  WGPUBuffer buffer = nullptr;  // usage MapRead | CopyDst
  uint64_t byte_count = 0;      // bytes to copy to the host
  void* destination = nullptr;  // caller memory of at least byte_count bytes
  ReadbackState state = ReadbackState::Recorded;
};

// The timestamps of one submission that held timed dispatches.
struct TimingBatch {
  std::vector<uint64_t> timestamps;  // 2n values, filled by a readback
  std::vector<uint32_t> pipelines;   // n pipeline indices in dispatch order
};

// One row of the timing table.
struct ProfileEntry {
  double time = 0;  // total GPU time in nanoseconds
  uint32_t pipeline = 0;
  uint32_t count = 0;  // timed dispatches
};

// A text with a fixed capacity, never NUL-terminated.
template <size_t Capacity>
struct FixedText {
  char data[Capacity] = {};
  uint64_t len = 0;

  std::string_view view() const { return {data, static_cast<size_t>(len)}; }
  bool empty() const { return len == 0; }
  void clear() { len = 0; }
  // Replaces the text with `text` cut to the capacity.
  void assign_cut(std::string_view text);
};

struct GpuDevice {
  // 1. WGSL text hash -> shader module made from it.
  std::unordered_map<uint64_t, WGPUShaderModule> shader_modules;
  // 2. dlopen handle; the library is never closed once a device stood on it.
  void* library = nullptr;
  // 3. The 48 entry points.
  WgpuFunctions wgpu;
  // 4.
  WGPUInstance instance = nullptr;
  WGPUAdapter adapter = nullptr;
  WGPUDevice device = nullptr;
  WGPUQueue queue = nullptr;
  // 5.
  DeviceLimits limits;
  // 6. 1 when the device was given the shader-f16 feature.
  uint32_t has_f16 = 0;
  // 7. Owned records, one allocation each.
  std::vector<Readback*> pending_readbacks;
  // 8, 18. The adapter text: "<device> (<description>, backend <n>)".
  FixedText<kAdapterTextCapacity> adapter_text;
  // 9. Buffer index -> handle; entry 0 is a reserved null entry.
  std::vector<WGPUBuffer> buffers;
  // 10. Freed buffer indices, used last in, first out.
  std::vector<uint32_t> free_buffers;
  // 11. 4096 timestamp queries, made when timing is first switched on.
  WGPUQuerySet query_set = nullptr;
  // 12. Pipeline index -> (pipeline, group-0 layout); entry 0 is reserved.
  std::vector<PipelineEntry> pipelines;
  // 13. Null when none is open.
  WGPUCommandEncoder encoder = nullptr;
  WGPUComputePassEncoder pass = nullptr;
  // 15. Timing: the table in the order entries were added, the batches
  // awaiting their timestamps, and the pipelines of the current submission's
  // timed dispatches.
  std::vector<ProfileEntry> timing_table;
  std::vector<TimingBatch> timing_batches;
  std::vector<uint32_t> timed_dispatches;
  // 16. Device error bookkeeping, filled by the device callbacks.
  uint64_t error_count = 0;
  FixedText<kFirstDeviceErrorCapacity> first_error;
  FixedText<kDeviceErrorCapacity> last_error;
  FixedText<kDeviceErrorCapacity> pending_error;
  // 17. 32768-byte resolve target of the query set.
  WGPUBuffer resolve_buffer = nullptr;
  // 19.
  bool timing_on = false;
  bool timestamps_available = false;  // the device has the timestamp-query feature
  bool device_lost = false;
};

// Loads the WebGPU implementation named by `path` (a file ending in
// "libwgpu_native.so", a directory holding it, or "" for the loader's search
// path), resolves its functions and brings up instance, adapter, device and
// queue. Errors: OutOfMemory, NameTooLong, FileNotFound, MissingSymbol,
// NoInstance, NoAdapter, NoDevice.
Result<GpuDevice*> create_gpu_device(const char* path);

// Releases everything the device holds, then the record. Accepts null. The
// library stays loaded.
void destroy_gpu_device(GpuDevice* device);

// The library file name that `path` stands for, or NameTooLong.
Result<std::string_view> wgpu_library_name(const char* path, char (&out)[kWgpuNameCapacity]);

// Counts a device error and files its message in the first, last and
// pending texts. A null message counts as empty; WGPU_STRLEN is measured.
void record_device_error(GpuDevice& device, WGPUStringView message);

// The callbacks registered with WebGPU. They run on the caller's thread
// inside wgpuInstanceProcessEvents or wgpuDevicePoll.
struct AdapterRequest {
  WGPUAdapter adapter = nullptr;
  bool done = false;
};

struct DeviceRequest {
  WGPUDevice device = nullptr;
  uint64_t message_len = 0;
  bool done = false;
  char message[kDeviceRequestMessageCapacity] = {};
};

void on_adapter_requested(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                          WGPUStringView message, void* request, void* unused);
void on_device_requested(WGPURequestDeviceStatus status, WGPUDevice device,
                         WGPUStringView message, void* request, void* unused);
void on_device_lost(const WGPUDevice* device, WGPUDeviceLostReason reason,
                    WGPUStringView message, void* gpu_device, void* unused);
void on_uncaptured_error(const WGPUDevice* device, WGPUErrorType type, WGPUStringView message,
                         void* gpu_device, void* unused);

// The bytes of a string view: null counts as empty, WGPU_STRLEN is measured.
std::string_view wgpu_view(WGPUStringView text);

// Builds "<device> (<description>, backend <n>)" into `out`; a text longer
// than the capacity leaves `out` empty.
void build_adapter_text(const WGPUAdapterInfo& info, FixedText<kAdapterTextCapacity>& out);

template <size_t Capacity>
void FixedText<Capacity>::assign_cut(std::string_view text) {
  size_t n = text.size() < Capacity ? text.size() : Capacity;
  for (size_t i = 0; i < n; ++i) data[i] = text[i];
  len = n;
}

}  // namespace pm
