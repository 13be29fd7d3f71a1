// The callbacks through which WebGPU reports request results, device loss
// and uncaptured errors, and the device's error bookkeeping they feed.
#include <cstring>

#include "gpu/device.h"

namespace pm {

std::string_view wgpu_view(WGPUStringView text) {
  if (text.data == nullptr) return {};
  if (text.length == WGPU_STRLEN) return std::string_view(text.data, std::strlen(text.data));
  return std::string_view(text.data, text.length);
}

void record_device_error(GpuDevice& device, WGPUStringView message) {
  std::string_view text = wgpu_view(message);
  device.error_count += 1;
  if (device.first_error.empty()) device.first_error.assign_cut(text);
  device.last_error.assign_cut(text);
  if (device.pending_error.empty()) device.pending_error.assign_cut(text);
}

void on_adapter_requested(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                          WGPUStringView /*message*/, void* request, void* /*unused*/) {
  auto* req = static_cast<AdapterRequest*>(request);
  if (status == WGPURequestAdapterStatus_Success) req->adapter = adapter;
  req->done = true;
}

void on_device_requested(WGPURequestDeviceStatus status, WGPUDevice device,
                         WGPUStringView message, void* request, void* /*unused*/) {
  auto* req = static_cast<DeviceRequest*>(request);
  if (status == WGPURequestDeviceStatus_Success) {
    req->device = device;
  } else {
    std::string_view text = wgpu_view(message);
    size_t n = text.size() < kDeviceRequestMessageCapacity ? text.size()
                                                           : kDeviceRequestMessageCapacity;
    if (n > 0) std::memcpy(req->message, text.data(), n);
    req->message_len = n;
  }
  req->done = true;
}

void on_device_lost(const WGPUDevice* /*device*/, WGPUDeviceLostReason reason,
                    WGPUStringView message, void* gpu_device, void* /*unused*/) {
  // Destroyed (our own teardown) and callback-cancelled (the instance went
  // first) are not losses the engine has to report.
  if (reason == WGPUDeviceLostReason_Destroyed ||
      reason == WGPUDeviceLostReason_CallbackCancelled)
    return;
  auto* dev = static_cast<GpuDevice*>(gpu_device);
  dev->device_lost = true;
  record_device_error(*dev, message);
}

void on_uncaptured_error(const WGPUDevice* /*device*/, WGPUErrorType /*type*/,
                         WGPUStringView message, void* gpu_device, void* /*unused*/) {
  record_device_error(*static_cast<GpuDevice*>(gpu_device), message);
}

}  // namespace pm
