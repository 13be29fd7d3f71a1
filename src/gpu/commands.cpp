/*
 * Creates the device's single command encoder on first use and closes its compute pass, nulling
 * that handle so the next dispatch opens a new one.
 */
#include "gpu/commands.h"

namespace pm {

WGPUCommandEncoder open_encoder(GpuDevice& device) {
  if (device.encoder == nullptr) {
    WGPUCommandEncoderDescriptor descriptor{};
    device.encoder = device.wgpu.DeviceCreateCommandEncoder(device.device, &descriptor);
  }
  return device.encoder;
}

void end_compute_pass(GpuDevice& device) {
  if (device.pass == nullptr) return;
  device.wgpu.ComputePassEncoderEnd(device.pass);
  device.wgpu.ComputePassEncoderRelease(device.pass);
  device.pass = nullptr;
}

}  // namespace pm
