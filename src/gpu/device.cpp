// Bringing the WebGPU device up and tearing it down.
#include "gpu/device.h"

#include <dlfcn.h>

#include <new>

namespace pm {
namespace {

// Resolves the 48 entry points in table order; the first missing one stops.
ErrorCode resolve_functions(void* library, WgpuFunctions& fns) {
// Each table name serves as both the member and, after "wgpu", the exported symbol. The hidden
// return makes the macro usable only in a function that returns ErrorCode.
#define PM_WGPU_RESOLVE(name)                                                          \
  fns.name = reinterpret_cast<PFN_wgpu##name>(dlsym(library, "wgpu" #name));          \
  if (fns.name == nullptr) return ErrorCode::MissingSymbol;
  PM_WGPU_FUNCTIONS(PM_WGPU_RESOLVE)
#undef PM_WGPU_RESOLVE
  return ErrorCode::None;
}

void keep_limits(const WGPULimits& from, DeviceLimits& to) {
  to.max_storage_buffer_binding_size = from.maxStorageBufferBindingSize;
  to.max_buffer_size = from.maxBufferSize;
  to.max_compute_workgroup_storage_size = from.maxComputeWorkgroupStorageSize;
  to.max_storage_buffers_per_shader_stage = from.maxStorageBuffersPerShaderStage;
  to.min_uniform_buffer_offset_alignment = from.minUniformBufferOffsetAlignment;
  to.min_storage_buffer_offset_alignment = from.minStorageBufferOffsetAlignment;
}

// Undoes a set-up that failed after the library was opened: the WebGPU
// objects made so far, the library, the record.
ErrorCode fail_after_open(GpuDevice* dev, ErrorCode error) {
  // No device needs releasing here, because bring_up's last failure is the one where the device
  // request gave none.
  if (dev->adapter) dev->wgpu.AdapterRelease(dev->adapter);
  if (dev->instance) dev->wgpu.InstanceRelease(dev->instance);
  dlclose(dev->library);
  delete dev;
  return error;
}

// Makes instance, adapter, device and queue, each from the one before. On an error it returns at
// once and leaves what exists in the record, where fail_after_open finds it.
ErrorCode bring_up(GpuDevice* dev) {
  const WgpuFunctions& w = dev->wgpu;

  dev->instance = w.CreateInstance(nullptr);
  if (dev->instance == nullptr) return ErrorCode::NoInstance;

  WGPURequestAdapterOptions options{};
  options.powerPreference = WGPUPowerPreference_HighPerformance;
  // The callback writes into this local through userdata1, so the function must not return before
  // `done` is set.
  AdapterRequest adapter_request;
  WGPURequestAdapterCallbackInfo adapter_cb{};
  adapter_cb.mode = WGPUCallbackMode_AllowProcessEvents;
  adapter_cb.callback = on_adapter_requested;
  adapter_cb.userdata1 = &adapter_request;
  // In this mode the callback runs while events are processed, so the loop below keeps pumping the
  // instance until the request is answered, with success or not.
  w.InstanceRequestAdapter(dev->instance, &options, adapter_cb);
  while (!adapter_request.done) w.InstanceProcessEvents(dev->instance);
  dev->adapter = adapter_request.adapter;
  if (dev->adapter == nullptr) return ErrorCode::NoAdapter;

  WGPUAdapterInfo info{};
  // A failure here isn't fatal and just leaves the adapter text empty. The strings belong to
  // WebGPU, so the text is built before they are freed.
  if (w.AdapterGetInfo(dev->adapter, &info) == WGPUStatus_Success) {
    build_adapter_text(info, dev->adapter_text);
    w.AdapterInfoFreeMembers(info);
  }

  WGPULimits adapter_limits{};
  w.AdapterGetLimits(dev->adapter, &adapter_limits);

  bool has_f16 = w.AdapterHasFeature(dev->adapter, WGPUFeatureName_ShaderF16) != 0;
  bool has_timestamps = w.AdapterHasFeature(dev->adapter, WGPUFeatureName_TimestampQuery) != 0;
  dev->timestamps_available = has_timestamps;
  // Filled without gaps: with timestamps but no f16, TimestampQuery lands in features[0] and the
  // count is 1.
  WGPUFeatureName features[2];
  size_t feature_count = 0;
  if (has_f16) features[feature_count++] = WGPUFeatureName_ShaderF16;
  if (has_timestamps) features[feature_count++] = WGPUFeatureName_TimestampQuery;

  WGPUDeviceDescriptor desc{};
  desc.label = WGPUStringView{"", 0};
  desc.requiredFeatureCount = feature_count;
  desc.requiredFeatures = feature_count ? features : nullptr;
  // Asks for all the adapter can give; without required limits WebGPU would grant only its lower
  // defaults.
  desc.requiredLimits = &adapter_limits;
  desc.defaultQueue.label = WGPUStringView{nullptr, WGPU_STRLEN};
  desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowProcessEvents;
  desc.deviceLostCallbackInfo.callback = on_device_lost;
  // WebGPU holds this pointer for both device callbacks, so the record must stay at one address
  // for as long as they can run.
  desc.deviceLostCallbackInfo.userdata1 = dev;
  desc.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
  desc.uncapturedErrorCallbackInfo.userdata1 = dev;
  DeviceRequest device_request;
  WGPURequestDeviceCallbackInfo device_cb{};
  device_cb.mode = WGPUCallbackMode_AllowProcessEvents;
  device_cb.callback = on_device_requested;
  device_cb.userdata1 = &device_request;
  w.AdapterRequestDevice(dev->adapter, &desc, device_cb);
  while (!device_request.done) w.InstanceProcessEvents(dev->instance);
  dev->device = device_request.device;
  if (dev->device == nullptr) return ErrorCode::NoDevice;

  dev->queue = w.DeviceGetQueue(dev->device);

  WGPULimits device_limits{};
  // The limits are read back from the device, since those are the ones in force for buffers and
  // bindings.
  w.DeviceGetLimits(dev->device, &device_limits);
  keep_limits(device_limits, dev->limits);
  // The adapter's answer is enough: f16 was a required feature, so a device that couldn't have it
  // would not have been created.
  dev->has_f16 = has_f16 ? 1 : 0;
  return ErrorCode::None;
}

}  // namespace

void build_adapter_text(const WGPUAdapterInfo& info, FixedText<kAdapterTextCapacity>& out) {
  // The backend number in decimal, written from the right.
  char number[10];
  size_t digits = 0;
  uint32_t value = static_cast<uint32_t>(info.backendType);
  // For 25 this stores '5' in number[9] and '2' in number[8], so the text starts at number + 8
  // with 2 digits. The loop body runs at least once, which turns 0 into "0"; ten characters hold
  // the largest 32-bit value.
  do {
    number[sizeof number - 1 - digits++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::string_view parts[] = {wgpu_view(info.device), " (", wgpu_view(info.description),
                              ", backend ", std::string_view(number + sizeof number - digits, digits),
                              ")"};
  // The length is summed before anything is copied, so a long text is dropped whole, never cut.
  // Device "A", description "B" and backend 6 give 1 + 2 + 1 + 10 + 1 + 1 = 16 characters; exactly
  // 256 still fits, as no NUL is stored.
  size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  out.clear();
  if (total > kAdapterTextCapacity) return;
  for (std::string_view part : parts) {
    for (char c : part) out.data[out.len++] = c;
  }
}

// Each stage that fails undoes just what the earlier ones made: first the record alone, then the
// record and the library, then the WebGPU objects too.
Result<GpuDevice*> create_gpu_device(const char* path) {
  GpuDevice* dev = new (std::nothrow) GpuDevice();
  if (dev == nullptr) return ErrorCode::OutOfMemory;

  char name[kWgpuNameCapacity];
  Result<std::string_view> joined = wgpu_library_name(path, name);
  if (!joined.ok()) {
    delete dev;
    return joined.error();
  }
  // RTLD_LOCAL keeps the library's symbols out of the lookup of other libraries; the entry points
  // are fetched by dlsym instead.
  dev->library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (dev->library == nullptr) {
    delete dev;
    return ErrorCode::FileNotFound;
  }
  if (ErrorCode e = resolve_functions(dev->library, dev->wgpu); e != ErrorCode::None) {
    dlclose(dev->library);
    delete dev;
    return e;
  }
  if (ErrorCode e = bring_up(dev); e != ErrorCode::None) {
    return fail_after_open(dev, e);
  }
  try {
    // Takes index 0 in both tables, so that 0 can mean "no buffer" or "no pipeline". This must
    // come before any other entry is added.
    dev->buffers.push_back(nullptr);
    dev->pipelines.push_back(PipelineEntry{});
  } catch (const std::bad_alloc&) {
    // A device stands: release it as a full teardown would, then close.
    void* library = dev->library;
    // This frees the record, which is why the library handle was saved first.
    destroy_gpu_device(dev);
    dlclose(library);
    return ErrorCode::OutOfMemory;
  }
  return dev;
}

// Releases objects before those they were made from: the pass before its encoder, the buffers and
// pipelines before the device, and the instance last. Handles are tested for null, so a partly
// filled record is accepted as well.
void destroy_gpu_device(GpuDevice* dev) {
  if (dev == nullptr) return;
  // A reference into the record, so no WebGPU call can follow the delete at the end.
  const WgpuFunctions& w = dev->wgpu;

  if (dev->query_set) w.QuerySetRelease(dev->query_set);
  if (dev->resolve_buffer) {
    w.BufferDestroy(dev->resolve_buffer);
    w.BufferRelease(dev->resolve_buffer);
  }
  // The timing lists and tables are plain containers, freed with the record.
  if (dev->pass) w.ComputePassEncoderRelease(dev->pass);
  if (dev->encoder) w.CommandEncoderRelease(dev->encoder);
  // A destroyed buffer's map callback may still run, with an aborted status,
  // as late as the instance's release: its record is freed only after that.
  for (Readback* rb : dev->pending_readbacks) {
    if (rb->buffer) {
      w.BufferDestroy(rb->buffer);
      w.BufferRelease(rb->buffer);
    }
  }
  for (const PipelineEntry& p : dev->pipelines) {
    if (p.layout) w.BindGroupLayoutRelease(p.layout);
    if (p.pipeline) w.ComputePipelineRelease(p.pipeline);
  }
  for (auto& [hash, module] : dev->shader_modules) {
    if (module) w.ShaderModuleRelease(module);
  }
  for (WGPUBuffer buffer : dev->buffers) {
    // Skips the reserved entry 0 and the entries of freed indices, which hold null.
    if (buffer) {
      w.BufferDestroy(buffer);
      w.BufferRelease(buffer);
    }
  }
  if (dev->queue) w.QueueRelease(dev->queue);
  if (dev->device) w.DeviceRelease(dev->device);
  if (dev->adapter) w.AdapterRelease(dev->adapter);
  // Releasing the instance may still run the device-lost callback (reason
  // "callback cancelled"), which points at this record: free it after.
  if (dev->instance) w.InstanceRelease(dev->instance);
  for (Readback* rb : dev->pending_readbacks) delete rb;
  delete dev;
}

}  // namespace pm
