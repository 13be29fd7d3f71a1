// A stand-in for libwgpu_native.so that fails device set-up at a chosen
// step, built once per step (see tests/extra.cmake):
//   STANDIN_MISSING_SYMBOL  lacks wgpuDevicePoll
//   STANDIN_NO_INSTANCE     wgpuCreateInstance returns null
//   STANDIN_NO_ADAPTER      the adapter request reports "unavailable" from
//                           inside wgpuInstanceProcessEvents
//   STANDIN_NO_DEVICE       the device request fails with a message, from
//                           inside the request call
#include "gpu/webgpu.h"

#define STANDIN extern "C" __attribute__((visibility("default")))

namespace {
int g_instance;
int g_adapter;
WGPURequestAdapterCallbackInfo g_adapter_cb;
bool g_adapter_pending = false;
}  // namespace

STANDIN WGPUInstance wgpuCreateInstance(const WGPUInstanceDescriptor*) {
#if defined(STANDIN_NO_INSTANCE)
  return nullptr;
#else
  return reinterpret_cast<WGPUInstance>(&g_instance);
#endif
}

STANDIN WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance, const WGPURequestAdapterOptions*,
                                              WGPURequestAdapterCallbackInfo info) {
  g_adapter_cb = info;
  g_adapter_pending = true;
  return WGPUFuture{1};
}

STANDIN void wgpuInstanceProcessEvents(WGPUInstance) {
  if (!g_adapter_pending) return;
  g_adapter_pending = false;
#if defined(STANDIN_NO_ADAPTER)
  g_adapter_cb.callback(WGPURequestAdapterStatus_Unavailable, nullptr,
                        WGPUStringView{"no adapter here", WGPU_STRLEN}, g_adapter_cb.userdata1,
                        g_adapter_cb.userdata2);
#else
  g_adapter_cb.callback(WGPURequestAdapterStatus_Success,
                        reinterpret_cast<WGPUAdapter>(&g_adapter), WGPUStringView{nullptr, 0},
                        g_adapter_cb.userdata1, g_adapter_cb.userdata2);
#endif
}

STANDIN WGPUStatus wgpuAdapterGetInfo(WGPUAdapter, WGPUAdapterInfo* info) {
  info->device = WGPUStringView{"stand-in", WGPU_STRLEN};
  info->description = WGPUStringView{nullptr, 0};
  info->backendType = WGPUBackendType_Null;
  return WGPUStatus_Success;
}

STANDIN WGPUStatus wgpuAdapterGetLimits(WGPUAdapter, WGPULimits*) { return WGPUStatus_Success; }
STANDIN WGPUBool wgpuAdapterHasFeature(WGPUAdapter, WGPUFeatureName) { return 0; }

STANDIN WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter, const WGPUDeviceDescriptor*,
                                            WGPURequestDeviceCallbackInfo info) {
  info.callback(WGPURequestDeviceStatus_Error, nullptr,
                WGPUStringView{"the stand-in makes no devices", WGPU_STRLEN}, info.userdata1,
                info.userdata2);
  return WGPUFuture{2};
}

// Present only so that name resolution finds them; set-up fails before any
// of them is called.
#define STANDIN_UNUSED(name) STANDIN void wgpu##name() {}
STANDIN_UNUSED(InstanceRelease)
STANDIN_UNUSED(AdapterInfoFreeMembers)
STANDIN_UNUSED(AdapterRelease)
STANDIN_UNUSED(DeviceGetQueue)
STANDIN_UNUSED(DeviceGetLimits)
STANDIN_UNUSED(DeviceCreateBuffer)
STANDIN_UNUSED(DeviceCreateShaderModule)
STANDIN_UNUSED(DeviceCreateComputePipeline)
STANDIN_UNUSED(DeviceCreateBindGroup)
STANDIN_UNUSED(DeviceCreateCommandEncoder)
STANDIN_UNUSED(DeviceRelease)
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
STANDIN_UNUSED(QueueRelease)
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
