// Upload + dispatch + readback of 1, 16 and 256 MiB on one device, once
// through the engine's own path (write_buffer, push_uniform, record_dispatch,
// schedule_readback, sync_gpu) and once with the WebGPU calls made directly
// (queue write, one bind group per dispatch, a kept map buffer), and the
// ratio of the two. Both run the same kernel (dst[i] = src[i] + 1) split into
// bindings no larger than the device allows, folded the same way.
//
//   build/bench/gpu_transfer_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "gpu/buffers.h"
#include "gpu/device.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "gpu/submit.h"
#include "pallomir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mirrors the WGSL struct of the same name field by field; the two must change together. The pads
// bring the uniform to 16 bytes.
struct KernelP {
  uint32_t n;
  uint32_t grid_x;
  uint32_t pad0;
  uint32_t pad1;
};

// Must equal the shader's @workgroup_size and the 256u it hands to flat_id, because the host
// derives its group counts from this value.
constexpr uint32_t kWorkgroup = 256;

// The shared prefix has to come first, since flat_id is not defined in the kernel itself. The test
// against p.n discards surplus invocations: group counts are rounded up, so the last group can
// reach past the data.
std::string kernel_text() {
  return std::string(pm::shared_wgsl_prefix()) + R"(
struct KernelP { n: u32, grid_x: u32, pad0: u32, pad1: u32 }
@group(0) @binding(0) var<uniform> p: KernelP;
@group(0) @binding(1) var<storage, read> src: array<u32>;
@group(0) @binding(2) var<storage, read_write> dst: array<u32>;

@compute @workgroup_size(256)
fn add_one(@builtin(workgroup_id) wid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let i = flat_id(wid, li, p.grid_x, 256u);
  if (i >= p.n) {
    return;
  }
  dst[i] = src[i] + 1u;
}
)";
}

// The pieces of a transfer that one binding can cover.
struct Chunk {
  // A multiple of 256, used for both src and dst, so a chunk lands at the same place it was read
  // from.
  uint64_t offset;  // bytes
  uint64_t bytes;
};

// Splits the range into steps of the largest multiple of 256 that fits one binding, because WebGPU
// requires aligned storage binding offsets. With a 128 MiB limit, 256 MiB gives two chunks at
// offsets 0 and 134217728, while 1 MiB gives one chunk of its own size. max_binding must be at
// least 256, or the step is zero and the loop does not advance.
std::vector<Chunk> chunks_of(uint64_t bytes, uint64_t max_binding) {
  std::vector<Chunk> chunks;
  const uint64_t step = max_binding / 256 * 256;
  for (uint64_t at = 0; at < bytes; at += step) chunks.push_back({at, std::min(step, bytes - at)});
  return chunks;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so the caller's run order survives the sort. An even count yields the upper of the
// two middle values: of 10 times, the sixth smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The sum wraps at 32 bits here as it does for u32 in WGSL, so an input of 4294967295 expects 0.
// out must be at least as long as in.
bool check(const std::vector<uint32_t>& in, const std::vector<uint32_t>& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    if (out[i] != in[i] + 1) return false;
  }
  return true;
}

// The engine's path.
double run_engine(pm::GpuSession& session, int32_t pipeline, const pm::BufferSlot& src, const pm::BufferSlot& dst,
                  const std::vector<uint32_t>& in, std::vector<uint32_t>& out, const std::vector<Chunk>& chunks) {
  const uint64_t bytes = in.size() * 4;
  // The clock covers the upload, the CPU cost of recording, the GPU work and the copy back to host
  // memory, as it does in Direct::run.
  const Clock::time_point start = Clock::now();
  pm::write_buffer(session, src.index, in.data(), bytes);
  for (const Chunk& c : chunks) {
    // Rounds up to whole workgroups, then folds them over x and y because WebGPU limits the groups
    // per dimension, 65535 by default. A 128 MiB chunk holds 33554432 words and needs 131072
    // groups, too many for x alone.
    const pm::DispatchGrid grid = pm::fold_workgroups((c.bytes / 4 + kWorkgroup - 1) / kWorkgroup);
    const KernelP params{static_cast<uint32_t>(c.bytes / 4), grid.grid_x, 0, 0};
    // Indices in the shader start at 0 for each chunk, since the offset sits in the binding; n is
    // therefore the chunk's word count, not the whole transfer's.
    const pm::BindEntry entries[] = {pm::push_uniform(session, &params, sizeof params),
                                     {1, src.index, c.offset, c.bytes},
                                     {2, dst.index, c.offset, c.bytes}};
    pm::record_dispatch(session, pipeline, grid.x, grid.y, entries, 3);
  }
  // Only queues the copy: out must stay allocated and must not be read until sync_gpu has
  // returned.
  pm::schedule_readback(session, dst.index, out.data(), bytes);
  // A failed sync ends the process, so no bogus time can enter the medians.
  if (pm::sync_gpu(session) != pm::ErrorCode::None) {
    std::fprintf(stderr, "engine path: sync failed\n");
    std::exit(1);
  }
  return ms_since(start);
}

// The same work with WebGPU calls made directly.
struct Direct {
  // Held by reference and used again in the destructor, so the device must outlive this object.
  pm::GpuDevice& d;
  WGPUBuffer src = nullptr;
  WGPUBuffer dst = nullptr;
  WGPUBuffer map = nullptr;
  WGPUBuffer uniforms = nullptr;

  Direct(pm::GpuDevice& device, uint64_t bytes, size_t chunk_count) : d(device) {
    src = pm::create_gpu_buffer(d, bytes, pm::kStageBufferUsage);
    dst = pm::create_gpu_buffer(d, bytes, pm::kStageBufferUsage);
    // WebGPU lets a buffer mapped for reading serve otherwise only as a copy destination, so the
    // results go from dst through this separate buffer.
    map = pm::create_gpu_buffer(d, bytes, pm::kReadbackBufferUsage);
    // One 256-byte slot per chunk, although KernelP fills only 16 bytes, because uniform binding
    // offsets must be aligned, by default to 256.
    uniforms = pm::create_gpu_buffer(d, 256 * chunk_count, pm::kUniformBufferUsage);
  }
  ~Direct() {
    for (WGPUBuffer b : {src, dst, map, uniforms}) {
      d.wgpu.BufferDestroy(b);
      d.wgpu.BufferRelease(b);
    }
  }

  double run(const pm::PipelineEntry& pipeline, const std::vector<uint32_t>& in, std::vector<uint32_t>& out,
             const std::vector<Chunk>& chunks) {
    const uint64_t bytes = in.size() * 4;
    const Clock::time_point start = Clock::now();
    d.wgpu.QueueWriteBuffer(d.queue, src, 0, in.data(), bytes);
    std::vector<KernelP> params;
    for (const Chunk& c : chunks) {
      const pm::DispatchGrid grid = pm::fold_workgroups((c.bytes / 4 + kWorkgroup - 1) / kWorkgroup);
      params.push_back({static_cast<uint32_t>(c.bytes / 4), grid.grid_x, 0, 0});
    }
    for (size_t i = 0; i < params.size(); ++i) {
      // Queue writes take effect before the command buffer submitted after them. With one shared
      // slot, each dispatch would see the last chunk's parameters, hence a slot per chunk.
      d.wgpu.QueueWriteBuffer(d.queue, uniforms, 256 * i, &params[i], sizeof(KernelP));
    }
    WGPUCommandEncoderDescriptor encoder_descriptor{};
    WGPUCommandEncoder encoder = d.wgpu.DeviceCreateCommandEncoder(d.device, &encoder_descriptor);
    WGPUComputePassEncoder pass = d.wgpu.CommandEncoderBeginComputePass(encoder, nullptr);
    for (size_t i = 0; i < chunks.size(); ++i) {
      const Chunk& c = chunks[i];
      // Repeats the fold that filled params[i], so the dispatched shape agrees with the grid_x the
      // shader reads.
      const pm::DispatchGrid grid = pm::fold_workgroups((c.bytes / 4 + kWorkgroup - 1) / kWorkgroup);
      WGPUBindGroupEntry entries[3] = {};
      entries[0].binding = 0;
      entries[0].buffer = uniforms;
      entries[0].offset = 256 * i;
      entries[0].size = sizeof(KernelP);
      entries[1].binding = 1;
      entries[1].buffer = src;
      entries[1].offset = c.offset;
      entries[1].size = c.bytes;
      entries[2].binding = 2;
      entries[2].buffer = dst;
      entries[2].offset = c.offset;
      entries[2].size = c.bytes;
      WGPUBindGroupDescriptor group_descriptor{};
      // The layout comes from the engine's own pipeline entry, which keeps the kernel identical in
      // both paths.
      group_descriptor.layout = pipeline.layout;
      group_descriptor.entryCount = 3;
      group_descriptor.entries = entries;
      WGPUBindGroup group = d.wgpu.DeviceCreateBindGroup(d.device, &group_descriptor);
      d.wgpu.ComputePassEncoderSetPipeline(pass, pipeline.pipeline);
      d.wgpu.ComputePassEncoderSetBindGroup(pass, 0, group, 0, nullptr);
      d.wgpu.ComputePassEncoderDispatchWorkgroups(pass, grid.x, grid.y, 1);
      // The pass keeps its own reference to the group, so ours can go as soon as the dispatch is
      // encoded.
      d.wgpu.BindGroupRelease(group);
    }
    // The pass has to end before the encoder accepts the copy below.
    d.wgpu.ComputePassEncoderEnd(pass);
    d.wgpu.ComputePassEncoderRelease(pass);
    d.wgpu.CommandEncoderCopyBufferToBuffer(encoder, dst, 0, map, 0, bytes);
    WGPUCommandBufferDescriptor command_descriptor{};
    WGPUCommandBuffer commands = d.wgpu.CommandEncoderFinish(encoder, &command_descriptor);
    d.wgpu.QueueSubmit(d.queue, 1, &commands);
    d.wgpu.CommandBufferRelease(commands);
    d.wgpu.CommandEncoderRelease(encoder);

    // The callback writes here through a pointer to this stack frame, so run must not return
    // before it has fired.
    int state = 0;  // 0 waiting, 1 mapped, 2 failed
    WGPUBufferMapCallbackInfo callback{};
    callback.mode = WGPUCallbackMode_AllowProcessEvents;
    callback.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* user, void*) {
      *static_cast<int*>(user) = status == WGPUMapAsyncStatus_Success ? 1 : 2;
    };
    callback.userdata1 = &state;
    d.wgpu.BufferMapAsync(map, WGPUMapMode_Read, 0, bytes, callback);
    // Polling with 1 waits for the GPU work, and processing events gives the map callback its
    // chance to run; the loop ends on success and on failure alike.
    while (state == 0) {
      d.wgpu.DevicePoll(d.device, 1, nullptr);
      d.wgpu.InstanceProcessEvents(d.instance);
    }
    if (state != 1) {
      std::fprintf(stderr, "direct path: map failed\n");
      std::exit(1);
    }
    const void* range = d.wgpu.BufferGetConstMappedRange(map, 0, bytes);
    std::memcpy(out.data(), range, bytes);
    // The mapped range is invalid from here on, so the memcpy comes first. The unmap is needed
    // because the next run's submit copies into this buffer, which is not allowed while it is
    // mapped.
    d.wgpu.BufferUnmap(map);
    return ms_since(start);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1, so the medians have a sample.
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  PmEngine* handle = pm_create(PALLOMIR_WGPU_DIR);
  if (handle == nullptr) {
    char why[512];
    const uint64_t n = pm_create_error(why, sizeof why);
    std::fprintf(stderr, "pm_create failed: %.*s\n", static_cast<int>(n), why);
    return 1;
  }
  pm::Engine& engine = *pm::engine_from(handle);
  pm::GpuSession& session = engine.gpu;
  pm::GpuDevice& device = *engine.device;
  const std::string_view adapter = device.adapter_text.view();
  std::printf("adapter: %.*s\n", static_cast<int>(adapter.size()), adapter.data());

  const auto built = pm::pipeline_for(session, "bench/add_one", kernel_text(), "add_one");
  if (!built.ok()) {
    std::fprintf(stderr, "pipeline failed\n");
    return 1;
  }
  const pm::PipelineEntry pipeline = device.pipelines[static_cast<size_t>(built.value())];
  // A binding must respect both limits, so the smaller one sets the chunk size for both paths.
  const uint64_t max_binding = std::min(session.limits.max_storage_buffer_binding_size, session.limits.max_buffer_size);

  std::printf("%10s %14s %14s %8s\n", "MiB", "engine ms", "direct ms", "ratio");
  for (uint64_t mib : {1, 16, 256}) {
    const uint64_t bytes = mib << 20;
    const std::vector<Chunk> chunks = chunks_of(bytes, max_binding);
    std::vector<uint32_t> in(bytes / 4), out_engine(bytes / 4), out_direct(bytes / 4);
    // The multiplier is odd, so the products modulo 2^32 differ for all indices used here, and a
    // word copied to the wrong place shows up in check.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint32_t>(i * 2654435761u);

    pm::BufferSlot src, dst;
    pm::ensure_buffer(session, src, bytes);
    pm::ensure_buffer(session, dst, bytes);
    Direct direct(device, bytes, chunks.size());

    // One warm-up of each, then alternate so both see the same conditions.
    run_engine(session, built.value(), src, dst, in, out_engine, chunks);
    direct.run(pipeline, in, out_direct, chunks);
    if (!check(in, out_engine) || !check(in, out_direct)) {
      std::fprintf(stderr, "%llu MiB: wrong result\n", static_cast<unsigned long long>(mib));
      return 1;
    }
    std::vector<double> engine_ms, direct_ms;
    // The default of 5 gives 10 timed runs at 1 and 16 MiB but 3 at 256 MiB, where a run costs far
    // more; an argument of 1 gives 2 and 1.
    const int reps = mib >= 256 ? std::max(1, repetitions / 2 + 1) : repetitions * 2;
    for (int r = 0; r < reps; ++r) {
      engine_ms.push_back(run_engine(session, built.value(), src, dst, in, out_engine, chunks));
      direct_ms.push_back(direct.run(pipeline, in, out_direct, chunks));
    }
    const double e = median(engine_ms);
    const double dms = median(direct_ms);
    // A ratio above 1 means the engine's path took longer than the direct calls.
    std::printf("%10llu %14.3f %14.3f %8.3f\n", static_cast<unsigned long long>(mib), e, dms, e / dms);
    pm::release_buffer_slot(session, src);
    pm::release_buffer_slot(session, dst);
    pm::flush_commands(session);
  }
  pm_destroy(handle);
  return 0;
}
