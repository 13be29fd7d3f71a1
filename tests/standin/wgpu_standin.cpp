// A stand-in for libwgpu_native.so, built once per behaviour (see
// tests/extra.cmake):
//   STANDIN_MISSING_SYMBOL  lacks wgpuDevicePoll
//   STANDIN_NO_INSTANCE     wgpuCreateInstance returns null
//   STANDIN_NO_ADAPTER      the adapter request reports "unavailable" from
//                           inside wgpuInstanceProcessEvents
//   STANDIN_NO_DEVICE       the device request fails with a message, from
//                           inside the request call
//   STANDIN_WORKS           set-up succeeds on fake handles; the features
//                           the adapter offers are set through standin_log()
// Every variant records what it was asked in a StandinLog.
#include <algorithm>

#include "standin/standin_log.h"

// C linkage keeps the plain names that a lookup by symbol name needs; default visibility exports
// them even when the build hides symbols.
#define STANDIN extern "C" __attribute__((visibility("default")))

namespace {
// One log per loaded library. No function here resets it, so the release counts add up over
// repeated set-ups.
StandinLog g_log;
// Only the addresses matter: each gives a distinct non-null handle, and the values are not read.
int g_instance, g_adapter, g_device, g_queue;
// Holds a single request; a second one made before events are processed replaces the first.
WGPURequestAdapterCallbackInfo g_adapter_cb;
bool g_adapter_pending = false;

// Turns the address of one of the integers above into an opaque handle. It may be compared and
// passed back, but there is no WebGPU object behind it.
template <class T>
T fake(int& object) {
  return reinterpret_cast<T>(&object);
}
}  // namespace

// The pointer is writable because it works both ways: a test sets the adapter's features through
// it before set-up and reads the records afterwards.
STANDIN StandinLog* standin_log() { return &g_log; }

STANDIN WGPUInstance wgpuCreateInstance(const WGPUInstanceDescriptor* descriptor) {
  // Recorded ahead of the variant switch, so it is known even when no instance is returned.
  g_log.instance_descriptor_null = descriptor == nullptr;
#if defined(STANDIN_NO_INSTANCE)
  return nullptr;
#else
  return fake<WGPUInstance>(g_instance);
#endif
}

// Only stores the request. The answer comes from wgpuInstanceProcessEvents, so a caller that never
// processes events never gets an adapter.
STANDIN WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance, const WGPURequestAdapterOptions* options,
                                              WGPURequestAdapterCallbackInfo info) {
  // Null options leave the log's zeroed defaults in place.
  if (options) g_log.adapter_options = *options;
  g_log.adapter_callback_mode = info.mode;
  g_adapter_cb = info;
  g_adapter_pending = true;
  return WGPUFuture{1};
}

STANDIN void wgpuInstanceProcessEvents(WGPUInstance) {
  if (!g_adapter_pending) return;
  // Cleared before the callback runs, so processing events again from inside it does not answer
  // twice, and a new request made there stays pending.
  g_adapter_pending = false;
#if defined(STANDIN_NO_ADAPTER)
  g_adapter_cb.callback(WGPURequestAdapterStatus_Unavailable, nullptr,
                        WGPUStringView{"no adapter here", WGPU_STRLEN}, g_adapter_cb.userdata1,
                        g_adapter_cb.userdata2);
#else
  // Variants that fail later, at the device, still get an adapter here.
  g_adapter_cb.callback(WGPURequestAdapterStatus_Success, fake<WGPUAdapter>(g_adapter),
                        WGPUStringView{nullptr, 0}, g_adapter_cb.userdata1,
                        g_adapter_cb.userdata2);
#endif
}

STANDIN WGPUStatus wgpuAdapterGetInfo(WGPUAdapter, WGPUAdapterInfo* info) {
  // The two strings use both forms of WGPUStringView: WGPU_STRLEN means null-terminated, while the
  // explicit length 4 below cuts the text to "fake". Code that ignores the length would show the
  // whole literal.
  info->device = WGPUStringView{"stand-in", WGPU_STRLEN};
  info->description = WGPUStringView{"fake handles only", 4};
  info->backendType = WGPUBackendType_Null;
  return WGPUStatus_Success;
}

// The strings handed out above are literals, so there is nothing to free.
STANDIN void wgpuAdapterInfoFreeMembers(WGPUAdapterInfo) {}

STANDIN WGPUStatus wgpuAdapterGetLimits(WGPUAdapter, WGPULimits* limits) {
  // Differs from the device's value, 2^27 against 3 × 2^26 bytes, so a test can tell which of the
  // two limits was used.
  limits->maxStorageBufferBindingSize = kStandinAdapterStorageBinding;
  limits->maxBufferSize = 1u << 30;
  limits->maxComputeWorkgroupsPerDimension = 65535;
  return WGPUStatus_Success;
}

// Any feature other than these two is reported as absent.
STANDIN WGPUBool wgpuAdapterHasFeature(WGPUAdapter, WGPUFeatureName feature) {
  if (feature == WGPUFeatureName_ShaderF16) return g_log.adapter_has_f16;
  if (feature == WGPUFeatureName_TimestampQuery) return g_log.adapter_has_timestamps;
  return 0;
}

STANDIN WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter, const WGPUDeviceDescriptor* descriptor,
                                            WGPURequestDeviceCallbackInfo info) {
  // A shallow copy: the caller's arrays may be gone after the call, so the features and limits are
  // copied out separately below.
  g_log.device_descriptor = *descriptor;
  // The log has room for 8 features; the copied descriptor still holds the full count.
  size_t n = std::min<size_t>(descriptor->requiredFeatureCount, 8);
  for (size_t i = 0; i < n; ++i) g_log.features[i] = descriptor->requiredFeatures[i];
  if (descriptor->requiredLimits) g_log.required_limits = *descriptor->requiredLimits;
  g_log.device_callback_mode = info.mode;
#if defined(STANDIN_WORKS)
  // Unlike the adapter's, this callback runs before the request returns, so whatever it writes to
  // must be ready beforehand.
  info.callback(WGPURequestDeviceStatus_Success, fake<WGPUDevice>(g_device), WGPUStringView{},
                info.userdata1, info.userdata2);
#else
  // Every build without STANDIN_WORKS ends here if it gets as far as asking for a device.
  info.callback(WGPURequestDeviceStatus_Error, nullptr,
                WGPUStringView{"the stand-in makes no devices", WGPU_STRLEN}, info.userdata1,
                info.userdata2);
#endif
  return WGPUFuture{2};
}

STANDIN WGPUQueue wgpuDeviceGetQueue(WGPUDevice) { return fake<WGPUQueue>(g_queue); }

STANDIN WGPUStatus wgpuDeviceGetLimits(WGPUDevice, WGPULimits* limits) {
  // Only the fields set here are written; the others keep what the caller put in.
  limits->maxStorageBufferBindingSize = kStandinDeviceStorageBinding;
  limits->maxBufferSize = 1u << 30;
  limits->maxComputeWorkgroupStorageSize = 16384;
  limits->maxStorageBuffersPerShaderStage = 8;
  limits->minUniformBufferOffsetAlignment = 256;
  limits->minStorageBufferOffsetAlignment = 32;
  return WGPUStatus_Success;
}

// Releasing just counts. A handle released twice shows as 2 in the log instead of crashing.
STANDIN void wgpuInstanceRelease(WGPUInstance) { ++g_log.instance_releases; }
STANDIN void wgpuAdapterRelease(WGPUAdapter) { ++g_log.adapter_releases; }
STANDIN void wgpuDeviceRelease(WGPUDevice) { ++g_log.device_releases; }
STANDIN void wgpuQueueRelease(WGPUQueue) { ++g_log.queue_releases; }

// Present only so that name resolution finds them; nothing calls them.
#define STANDIN_UNUSED(name) STANDIN void wgpu##name() {}
// The empty parameter lists don't match the real signatures. That is enough for lookup, since a C
// symbol carries only its name, but not for a call.
STANDIN_UNUSED(DeviceCreateBuffer)
STANDIN_UNUSED(DeviceCreateShaderModule)
STANDIN_UNUSED(DeviceCreateComputePipeline)
STANDIN_UNUSED(DeviceCreateBindGroup)
STANDIN_UNUSED(DeviceCreateCommandEncoder)
STANDIN_UNUSED(ComputePipelineGetBindGroupLayout)
STANDIN_UNUSED(ComputePipelineRelease)
STANDIN_UNUSED(BindGroupLayoutRelease)
STANDIN_UNUSED(BindGroupRelease)
STANDIN_UNUSED(ShaderModuleRelease)
STANDIN_UNUSED(BufferDestroy)
STANDIN_UNUSED(BufferRelease)
STANDIN_UNUSED(BufferMapAsync)
STANDIN_UNUSED(BufferGetConstMappedRange)
STANDIN_UNUSED(BufferUnmap)
STANDIN_UNUSED(QueueWriteBuffer)
STANDIN_UNUSED(QueueSubmit)
STANDIN_UNUSED(CommandEncoderBeginComputePass)
STANDIN_UNUSED(CommandEncoderCopyBufferToBuffer)
STANDIN_UNUSED(CommandEncoderClearBuffer)
STANDIN_UNUSED(CommandEncoderFinish)
STANDIN_UNUSED(CommandEncoderRelease)
STANDIN_UNUSED(CommandBufferRelease)
STANDIN_UNUSED(ComputePassEncoderSetPipeline)
STANDIN_UNUSED(ComputePassEncoderSetBindGroup)
STANDIN_UNUSED(ComputePassEncoderDispatchWorkgroups)
STANDIN_UNUSED(ComputePassEncoderDispatchWorkgroupsIndirect)
STANDIN_UNUSED(ComputePassEncoderEnd)
STANDIN_UNUSED(ComputePassEncoderRelease)
#if !defined(STANDIN_MISSING_SYMBOL)
STANDIN_UNUSED(DevicePoll)
#endif
STANDIN_UNUSED(DeviceCreateQuerySet)
STANDIN_UNUSED(CommandEncoderResolveQuerySet)
STANDIN_UNUSED(QuerySetRelease)
STANDIN_UNUSED(QueueGetTimestampPeriod)
