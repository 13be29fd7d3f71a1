// The device on the real software Vulkan adapter. A small compute dispatch
// written against the raw function table proves the record layouts: every
// record it passes (buffers, shader source, override constants, bind groups,
// timestamp writes, query sets, map callbacks) must be read as meant, or the
// numbers read back come out wrong or the device reports an error.
#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/device.h"

namespace pm {
namespace {

// Each test gets its own device, so error counts and table sizes start fresh. A fatal failure in
// SetUp skips the test body, yet TearDown still runs and passes on whatever dev holds, which may
// be null.
struct DeviceFixture : ::testing::Test {
  GpuDevice* dev = nullptr;
  void SetUp() override {
    Result<GpuDevice*> r = create_gpu_device(PALLOMIR_WGPU_DIR);
    ASSERT_TRUE(r.ok()) << error_name(r.error());
    dev = r.value();
  }
  void TearDown() override { destroy_gpu_device(dev); }
};

TEST_F(DeviceFixture, RealVulkanAdapterWithFeaturesAndLimits) {
  const WgpuFunctions& w = dev->wgpu;
  WGPUAdapterInfo info{};
  ASSERT_EQ(w.AdapterGetInfo(dev->adapter, &info), WGPUStatus_Success);
  EXPECT_EQ(info.backendType, WGPUBackendType_Vulkan) << "never Dawn's Null backend";
  EXPECT_EQ(info.adapterType, WGPUAdapterType_CPU);
  w.AdapterInfoFreeMembers(info);
  EXPECT_NE(dev->adapter_text.view().find(", backend 6)"), std::string_view::npos);

  // lavapipe has both; the adapter library must translate their numbers.
  EXPECT_EQ(dev->has_f16, 1u);
  EXPECT_TRUE(dev->timestamps_available);
  // Looked up by name in the loaded library instead of through dev->wgpu. The cast has to match
  // the C signature by hand, since neither the compiler nor dlsym checks it.
  auto has = reinterpret_cast<WGPUBool (*)(WGPUDevice, WGPUFeatureName)>(
      dlsym(dev->library, "wgpuDeviceHasFeature"));
  ASSERT_NE(has, nullptr);
  EXPECT_TRUE(has(dev->device, WGPUFeatureName_ShaderF16));
  EXPECT_TRUE(has(dev->device, WGPUFeatureName_TimestampQuery));
  // The negative case: a query that answered true to everything would pass the two checks above
  // but not this one.
  EXPECT_FALSE(has(dev->device, WGPUFeatureName_TextureCompressionASTC));

  // At least WebGPU's guaranteed minimums, each alignment a power of two: a
  // shifted limits record would break these.
  const DeviceLimits& l = dev->limits;
  EXPECT_GE(l.max_storage_buffer_binding_size, 128ull << 20);
  EXPECT_GE(l.max_buffer_size, 256ull << 20);
  EXPECT_LE(l.max_storage_buffer_binding_size, l.max_buffer_size);
  EXPECT_GE(l.max_compute_workgroup_storage_size, 16384u);
  EXPECT_GE(l.max_storage_buffers_per_shader_stage, 8u);
  for (uint32_t a : {l.min_uniform_buffer_offset_alignment, l.min_storage_buffer_offset_alignment}) {
    // The lower bound also rules out zero, which would slip through the power-of-two test below.
    EXPECT_GE(a, 4u);
    EXPECT_LE(a, 256u);
    // A power of two shares no bit with its predecessor: 256 & 255 is 0, while 96 & 95 is 64.
    EXPECT_EQ(a & (a - 1), 0u) << a;
  }
  WGPULimits raw{};
  ASSERT_EQ(w.DeviceGetLimits(dev->device, &raw), WGPUStatus_Success);
  EXPECT_EQ(raw.maxComputeWorkgroupsPerDimension, 65535u);
  EXPECT_GE(raw.maxComputeInvocationsPerWorkgroup, 256u);

  // Reserved entry 0 of the buffer table and the pipeline list.
  ASSERT_EQ(dev->buffers.size(), 1u);
  EXPECT_EQ(dev->buffers[0], nullptr);
  ASSERT_EQ(dev->pipelines.size(), 1u);
  EXPECT_EQ(dev->pipelines[0].pipeline, nullptr);
  EXPECT_EQ(dev->pipelines[0].layout, nullptr);
  EXPECT_TRUE(dev->free_buffers.empty());
  EXPECT_EQ(dev->error_count, 0u);
  // One tick is one nanosecond, which lets the dispatch test treat raw timestamp differences and
  // remainders as nanoseconds.
  EXPECT_FLOAT_EQ(w.QueueGetTimestampPeriod(dev->queue), 1.0f);
}

// The default scale of 1.0 makes a lost override visible: float 65 would come back as 65.5 instead
// of 195.5. The bound check on n matters because whole workgroups of 64 run even when n is not a
// multiple of 64.
constexpr const char* kScaleShader = R"(
override scale: f32 = 1.0;
struct Params { n: u32, add: f32 }
@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var<storage, read_write> data: array<f32>;
@compute @workgroup_size(64)
fn scale_add(@builtin(global_invocation_id) id: vec3<u32>) {
  if (id.x < params.n) { data[id.x] = data[id.x] * scale + params.add; }
}
)";

// Starts as aborted and not called, so a callback that never ran cannot pass for a success. The
// map request keeps a raw pointer to it, so it must outlive the poll that runs the callback.
struct MapResult {
  WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Aborted;
  bool called = false;
};

void on_mapped(WGPUMapAsyncStatus status, WGPUStringView, void* user, void*) {
  auto* r = static_cast<MapResult*>(user);
  r->status = status;
  r->called = true;
}

// The caller owns the returned buffer. These tests pass it on to the device record, whose teardown
// releases it.
WGPUBuffer make_buffer(const WgpuFunctions& w, WGPUDevice device, uint64_t size,
                       WGPUBufferUsage usage) {
  WGPUBufferDescriptor d{};
  d.label = {"", 0};
  d.usage = usage;
  d.size = size;
  return w.DeviceCreateBuffer(device, &d);
}

// The storage buffer ends up in four zones, each checking a different record: floats 0 to 63 lie
// before the binding and stay as written, 64 to 563 are scaled, 564 to 895 stay as written, and
// 896 to 1023 are cleared. A misread offset, size or count moves a border and fails the
// comparison.
TEST_F(DeviceFixture, ComputeDispatchWithTimestampsAndReadback) {
  const WgpuFunctions& w = dev->wgpu;
  constexpr uint32_t kCount = 1024;           // floats in the storage buffer
  // Must be a multiple of the device's storage offset alignment; 256 satisfies every power of two
  // up to 256, the range the limits test accepts.
  constexpr uint64_t kBindOffset = 256;       // the binding starts at float 64
  constexpr uint32_t kBound = 512;            // floats in the binding
  // Less than kBound and not a multiple of 64, so the last workgroup is only partly used and the
  // shader's bound check is exercised.
  constexpr uint32_t kN = 500;                // floats the kernel touches
  // The binding ends at float 64 + 512 = 576, so the cleared range never overlaps what the kernel
  // can write.
  constexpr uint64_t kClearFrom = 896 * 4;    // floats 896.. are cleared

  WGPUBuffer storage = make_buffer(w, dev->device, kCount * 4,
                                   WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc |
                                       WGPUBufferUsage_CopyDst);
  WGPUBuffer uniform =
      make_buffer(w, dev->device, 256, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
  // A mappable read buffer may only combine MapRead with CopyDst, so the timestamps are resolved
  // here first and then copied to read_times.
  WGPUBuffer resolve = make_buffer(w, dev->device, 256,
                                   WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc);
  WGPUBuffer read_data =
      make_buffer(w, dev->device, kCount * 4, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
  WGPUBuffer read_times =
      make_buffer(w, dev->device, 16, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);

  std::vector<float> init(kCount);
  for (uint32_t i = 0; i < kCount; ++i) init[i] = static_cast<float>(i);
  w.QueueWriteBuffer(dev->queue, storage, 0, init.data(), init.size() * 4);
  // Mirrors the shader's Params, with n at byte 0 and add at byte 4. The padding brings it to the
  // 16 bytes that the uniform binding covers.
  struct {
    uint32_t n;
    float add;
    uint32_t pad[2];
  } params{kN, 0.5f, {0, 0}};
  w.QueueWriteBuffer(dev->queue, uniform, 0, &params, sizeof params);

  WGPUShaderSourceWGSL source{};
  // The chain is passed as a pointer to its header, and sType is what tells the library which
  // record lies behind it.
  source.chain.sType = WGPUSType_ShaderSourceWGSL;
  source.code = wgpu_text(kScaleShader);
  WGPUShaderModuleDescriptor module_desc{};
  module_desc.nextInChain = &source.chain;
  module_desc.label = {"", 0};
  WGPUShaderModule module = w.DeviceCreateShaderModule(dev->device, &module_desc);

  WGPUConstantEntry constant{};
  constant.key = wgpu_text("scale");
  constant.value = 3.0;
  WGPUComputePipelineDescriptor pipe_desc{};
  pipe_desc.label = {"", 0};
  pipe_desc.compute.module = module;
  pipe_desc.compute.entryPoint = {"scale_add", 9};
  pipe_desc.compute.constantCount = 1;
  pipe_desc.compute.constants = &constant;
  WGPUComputePipeline pipeline = w.DeviceCreateComputePipeline(dev->device, &pipe_desc);
  // The pipeline descriptor names no layout, so one is derived from the shader. A bind group for
  // this pipeline has to be built from that derived layout.
  WGPUBindGroupLayout layout = w.ComputePipelineGetBindGroupLayout(pipeline, 0);

  WGPUBindGroupEntry entries[2]{};
  entries[0].binding = 0;
  entries[0].buffer = uniform;
  entries[0].offset = 0;
  entries[0].size = 16;
  entries[1].binding = 1;
  entries[1].buffer = storage;
  entries[1].offset = kBindOffset;
  entries[1].size = kBound * 4;
  WGPUBindGroupDescriptor group_desc{};
  group_desc.label = {"", 0};
  group_desc.layout = layout;
  group_desc.entryCount = 2;
  group_desc.entries = entries;
  WGPUBindGroup group = w.DeviceCreateBindGroup(dev->device, &group_desc);

  WGPUQuerySetDescriptor query_desc{};
  query_desc.label = {"", 0};
  query_desc.type = WGPUQueryType_Timestamp;
  query_desc.count = 2;
  WGPUQuerySet queries = w.DeviceCreateQuerySet(dev->device, &query_desc);

  WGPUCommandEncoderDescriptor enc_desc{};
  enc_desc.label = {"", 0};
  WGPUCommandEncoder encoder = w.DeviceCreateCommandEncoder(dev->device, &enc_desc);
  // Recorded ahead of the pass but after the queue write in queue order, so it zeroes bytes 3584
  // to 4095 of the data already uploaded.
  w.CommandEncoderClearBuffer(encoder, storage, kClearFrom, kCount * 4 - kClearFrom);
  WGPUPassTimestampWrites stamps{};
  stamps.querySet = queries;
  stamps.beginningOfPassWriteIndex = 0;
  stamps.endOfPassWriteIndex = 1;
  WGPUComputePassDescriptor pass_desc{};
  pass_desc.label = {"", 0};
  pass_desc.timestampWrites = &stamps;
  WGPUComputePassEncoder pass = w.CommandEncoderBeginComputePass(encoder, &pass_desc);
  w.ComputePassEncoderSetPipeline(pass, pipeline);
  w.ComputePassEncoderSetBindGroup(pass, 0, group, 0, nullptr);
  // Rounds up: (500 + 63) / 64 is 8 workgroups, or 512 invocations, of which the last 12 write
  // nothing.
  w.ComputePassEncoderDispatchWorkgroups(pass, (kN + 63) / 64, 1, 1);
  // The encoder accepts no further commands while a pass is open, so the pass must end before the
  // resolve and the copies are recorded.
  w.ComputePassEncoderEnd(pass);
  w.ComputePassEncoderRelease(pass);
  w.CommandEncoderResolveQuerySet(encoder, queries, 0, 2, resolve, 0);
  w.CommandEncoderCopyBufferToBuffer(encoder, storage, 0, read_data, 0, kCount * 4);
  w.CommandEncoderCopyBufferToBuffer(encoder, resolve, 0, read_times, 0, 16);
  WGPUCommandBufferDescriptor cmd_desc{};
  cmd_desc.label = {"", 0};
  WGPUCommandBuffer commands = w.CommandEncoderFinish(encoder, &cmd_desc);
  w.CommandEncoderRelease(encoder);
  w.QueueSubmit(dev->queue, 1, &commands);
  w.CommandBufferRelease(commands);

  MapResult data_map, time_map;
  WGPUBufferMapCallbackInfo cb{};
  cb.mode = WGPUCallbackMode_AllowProcessEvents;
  cb.callback = on_mapped;
  cb.userdata1 = &data_map;
  // Requested after the submit, so the mapping completes only once the copies into the buffer are
  // done.
  w.BufferMapAsync(read_data, WGPUMapMode_Read, 0, kCount * 4, cb);
  cb.userdata1 = &time_map;
  w.BufferMapAsync(read_times, WGPUMapMode_Read, 0, 16, cb);
  EXPECT_TRUE(w.DevicePoll(dev->device, 1, nullptr));
  ASSERT_TRUE(data_map.called) << "map callbacks have run when a waiting poll returns";
  ASSERT_TRUE(time_map.called);
  ASSERT_EQ(data_map.status, WGPUMapAsyncStatus_Success);
  ASSERT_EQ(time_map.status, WGPUMapAsyncStatus_Success);

  const auto* out = static_cast<const float*>(w.BufferGetConstMappedRange(read_data, 0, kCount * 4));
  ASSERT_NE(out, nullptr);
  for (uint32_t i = 0; i < kCount; ++i) {
    float expect = static_cast<float>(i);
    uint32_t first = kBindOffset / 4;
    // Float 64 becomes 64 * 3 + 0.5 = 192.5 and float 563 becomes 1689.5. All these values are
    // exact in a float, which is why the comparison needs no tolerance.
    if (i >= first && i < first + kN) expect = expect * 3.0f + 0.5f;
    if (i * 4 >= kClearFrom) expect = 0.0f;
    ASSERT_EQ(out[i], expect) << "float " << i;
  }
  uint64_t t[2];
  std::memcpy(t, w.BufferGetConstMappedRange(read_times, 0, 16), sizeof t);
  EXPECT_GT(t[1], t[0]);
  // Unquantized timestamps: not both on a 65536 ns grid.
  EXPECT_TRUE(t[0] % 65536 != 0 || t[1] % 65536 != 0) << t[0] << " " << t[1];
  // Unmapping invalidates the pointers from BufferGetConstMappedRange, so it comes after the last
  // read through them.
  w.BufferUnmap(read_data);
  w.BufferUnmap(read_times);

  EXPECT_EQ(dev->error_count, 0u) << dev->first_error.view();

  // Hand the objects to the device record: its teardown releases them.
  for (WGPUBuffer b : {storage, uniform, resolve, read_data, read_times}) dev->buffers.push_back(b);
  dev->pipelines.push_back({pipeline, layout});
  dev->shader_modules.emplace(1, module);
  // The bind group and query set are not handed to the device record, so they are released here.
  w.BindGroupRelease(group);
  w.QuerySetRelease(queries);
}

// Provokes two errors in turn to show how the texts differ: first_error keeps the first message,
// last_error moves on to the newest, and error_count counts both. Neither error costs the device.
TEST_F(DeviceFixture, ValidationErrorsReachTheErrorTexts) {
  const WgpuFunctions& w = dev->wgpu;
  WGPUShaderSourceWGSL source{};
  source.chain.sType = WGPUSType_ShaderSourceWGSL;
  source.code = wgpu_text("this is not wgsl");
  WGPUShaderModuleDescriptor desc{};
  desc.nextInChain = &source.chain;
  WGPUShaderModule module = w.DeviceCreateShaderModule(dev->device, &desc);
  EXPECT_EQ(dev->error_count, 1u) << "reported inside the failing call";
  EXPECT_FALSE(dev->first_error.empty());
  EXPECT_EQ(dev->pending_error.view(), dev->first_error.view().substr(0, kDeviceErrorCapacity));
  // WebGPU returns a handle even when creation fails validation, and it still has to be released.
  w.ShaderModuleRelease(module);

  // A write of 6 bytes is invalid (sizes are multiples of 4).
  WGPUBuffer buffer = make_buffer(w, dev->device, 16, WGPUBufferUsage_CopyDst);
  const char bytes[6] = {};
  // Copied into a string because a view would follow the stored text and could not show whether
  // the second error changed it.
  std::string first(dev->first_error.view());
  w.QueueWriteBuffer(dev->queue, buffer, 0, bytes, sizeof bytes);
  EXPECT_EQ(dev->error_count, 2u);
  EXPECT_EQ(dev->first_error.view(), first);
  EXPECT_NE(dev->last_error.view(), first);
  dev->buffers.push_back(buffer);
  EXPECT_FALSE(dev->device_lost);
}

// Teardown with an open encoder and pass, a pending readback, a buffer in
// the table, a free index and a pipeline releases everything (the sanitizer
// pass checks for leaks and use after free).
TEST_F(DeviceFixture, TeardownReleasesWhatIsOpen) {
  const WgpuFunctions& w = dev->wgpu;
  dev->buffers.push_back(make_buffer(w, dev->device, 64, WGPUBufferUsage_Storage));
  dev->buffers.push_back(nullptr);
  // Index 2 is the null entry just pushed: 0 is reserved and 1 holds the live buffer. Teardown
  // therefore meets an empty slot that is also listed as free.
  dev->free_buffers.push_back(2);
  auto* rb = new Readback();
  rb->buffer = make_buffer(w, dev->device, 64, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
  rb->byte_count = 64;
  dev->pending_readbacks.push_back(rb);
  dev->encoder = w.DeviceCreateCommandEncoder(dev->device, nullptr);
  // Left open on purpose, with neither the pass ended nor the encoder finished, so teardown has to
  // cope with both.
  dev->pass = w.CommandEncoderBeginComputePass(dev->encoder, nullptr);
  dev->timing_batches.push_back(TimingBatch{{1, 2}, {1}});
  dev->timed_dispatches.push_back(1);
  dev->timing_table.push_back(ProfileEntry{5.0, 1, 1});
  WGPUQuerySetDescriptor query_desc{};
  query_desc.type = WGPUQueryType_Timestamp;
  query_desc.count = 4096;
  dev->query_set = w.DeviceCreateQuerySet(dev->device, &query_desc);
  // Room for all 4096 timestamps at 8 bytes each.
  dev->resolve_buffer = make_buffer(w, dev->device, 32768,
                                    WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc);
  destroy_gpu_device(dev);
  // Keeps the fixture's TearDown from destroying the same device a second time.
  dev = nullptr;

  // A new device in the same process comes up as before.
  Result<GpuDevice*> again = create_gpu_device(PALLOMIR_WGPU_DIR);
  ASSERT_TRUE(again.ok());
  // Only the reserved entry is present, so nothing from the destroyed device's table carries over.
  EXPECT_EQ(again.value()->buffers.size(), 1u);
  destroy_gpu_device(again.value());
}

}  // namespace
}  // namespace pm
