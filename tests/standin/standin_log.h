// What a stand-in WebGPU library was asked, read back by the tests through
// the exported function standin_log().
#pragma once

#include "gpu/webgpu.h"

struct StandinLog {
  // Set by the test before set-up.
  bool adapter_has_f16 = false;
  bool adapter_has_timestamps = false;
  // Recorded during set-up.
  bool instance_descriptor_null = false;
  WGPURequestAdapterOptions adapter_options{};
  WGPUCallbackMode adapter_callback_mode{};
  WGPUDeviceDescriptor device_descriptor{};  // pointers inside are not kept
  WGPUFeatureName features[8]{};
  WGPULimits required_limits{};
  WGPUCallbackMode device_callback_mode{};
  // Release counts.
  int instance_releases = 0;
  int adapter_releases = 0;
  int device_releases = 0;
  int queue_releases = 0;
};

// The limits the stand-in's adapter and device report.
inline constexpr uint64_t kStandinAdapterStorageBinding = 1u << 27;
inline constexpr uint64_t kStandinDeviceStorageBinding = 3u << 26;

typedef StandinLog* (*StandinLogFn)();
