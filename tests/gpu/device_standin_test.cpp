// What create_gpu_device asks of the WebGPU implementation, and what it
// gives back on failure, seen through stand-in libraries that record their
// calls.
#include <dlfcn.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/device.h"
#include "standin/standin_log.h"

namespace pm {
namespace {

// Runs device creation against small fake WebGPU libraries, picked by directory name, and compares
// the calls they logged with the expected ones. A test first opens the library itself, sets what
// the fake adapter offers, then passes the same path to create_gpu_device. As dlopen gives the
// same loaded object for the same file, both sides share one log. The Standin has to be made
// before the device and outlive the last look at the log.
std::string standin_path(const char* variant) {
  return std::string(PALLOMIR_BINARY_DIR) + "/tests/standin/" + variant + "/libwgpu_native.so";
}

// Holds the stand-in loaded so that its log outlives the engine's dlclose.
struct Standin {
  void* handle = nullptr;
  StandinLog* log = nullptr;
  // When the library can't be opened, log stays null, and the tests assert on that before going
  // on.
  explicit Standin(const char* variant) {
    // RTLD_LOCAL keeps the symbols out of the global scope, so variants that export the same names
    // don't mix.
    handle = dlopen(standin_path(variant).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    auto fn = reinterpret_cast<StandinLogFn>(dlsym(handle, "standin_log"));
    log = fn();
    *log = StandinLog{};
  }
  // Gives back only the reference taken here; the engine holds and drops its own.
  ~Standin() {
    if (handle) dlclose(handle);
  }
};

TEST(DeviceRequest, AsksWithDefaultsAndTheAdapterFeatures) {
  struct Case {
    bool f16, timestamps;
    std::vector<WGPUFeatureName> asked;
  };
  const Case cases[] = {
      {true, true, {WGPUFeatureName_ShaderF16, WGPUFeatureName_TimestampQuery}},
      {true, false, {WGPUFeatureName_ShaderF16}},
      {false, true, {WGPUFeatureName_TimestampQuery}},
      {false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "f16 " << c.f16 << " timestamps " << c.timestamps);
    Standin standin("works");
    ASSERT_NE(standin.log, nullptr);
    StandinLog& log = *standin.log;
    // Has to be set before the device is created, since the features are chosen during that call.
    log.adapter_has_f16 = c.f16;
    log.adapter_has_timestamps = c.timestamps;

    Result<GpuDevice*> r = create_gpu_device(standin_path("works").c_str());
    ASSERT_TRUE(r.ok()) << error_name(r.error());
    GpuDevice* dev = r.value();

    EXPECT_TRUE(log.instance_descriptor_null);
    EXPECT_EQ(log.adapter_options.powerPreference, WGPUPowerPreference_HighPerformance);
    EXPECT_EQ(log.adapter_options.featureLevel, WGPUFeatureLevel_Undefined);
    EXPECT_EQ(log.adapter_options.forceFallbackAdapter, 0u);
    EXPECT_EQ(log.adapter_options.backendType, WGPUBackendType_Undefined);
    EXPECT_EQ(log.adapter_options.compatibleSurface, nullptr);
    EXPECT_EQ(log.adapter_options.nextInChain, nullptr);
    // In this mode callbacks run while the instance processes events, so creation has to pump
    // events to get its answers.
    EXPECT_EQ(log.adapter_callback_mode, WGPUCallbackMode_AllowProcessEvents);
    EXPECT_EQ(log.device_callback_mode, WGPUCallbackMode_AllowProcessEvents);

    const WGPUDeviceDescriptor& d = log.device_descriptor;
    EXPECT_EQ(d.nextInChain, nullptr);
    // Asserted rather than expected, so the loop below compares only entries that were asked for.
    ASSERT_EQ(d.requiredFeatureCount, c.asked.size());
    // The order counts as well: with both features, ShaderF16 is at index 0 and TimestampQuery at
    // 1.
    for (size_t i = 0; i < c.asked.size(); ++i) EXPECT_EQ(log.features[i], c.asked[i]);
    EXPECT_EQ(log.required_limits.maxStorageBufferBindingSize, kStandinAdapterStorageBinding)
        << "the adapter's own limits are required";
    EXPECT_EQ(d.deviceLostCallbackInfo.mode, WGPUCallbackMode_AllowProcessEvents);
    EXPECT_EQ(d.deviceLostCallbackInfo.callback, &on_device_lost);
    // The callbacks are registered before the device exists, so the object they point to must
    // already be at the address that is returned later.
    EXPECT_EQ(d.deviceLostCallbackInfo.userdata1, dev);
    EXPECT_EQ(d.uncapturedErrorCallbackInfo.callback, &on_uncaptured_error);
    EXPECT_EQ(d.uncapturedErrorCallbackInfo.userdata1, dev);

    EXPECT_EQ(dev->has_f16, c.f16 ? 1u : 0u);
    EXPECT_EQ(dev->timestamps_available, c.timestamps);
    // The device's limits are kept, not the adapter's.
    EXPECT_EQ(dev->limits.max_storage_buffer_binding_size, kStandinDeviceStorageBinding);
    EXPECT_EQ(dev->limits.max_buffer_size, 1u << 30);
    EXPECT_EQ(dev->limits.max_compute_workgroup_storage_size, 16384u);
    EXPECT_EQ(dev->limits.max_storage_buffers_per_shader_stage, 8u);
    EXPECT_EQ(dev->limits.min_uniform_buffer_offset_alignment, 256u);
    EXPECT_EQ(dev->limits.min_storage_buffer_offset_alignment, 32u);
    EXPECT_EQ(dev->adapter_text.view(), "stand-in (fake, backend 1)");

    destroy_gpu_device(dev);
    // Readable after the destroy because this test still holds the library. One release per handle
    // means nothing leaks and nothing is released twice.
    EXPECT_EQ(log.queue_releases, 1);
    EXPECT_EQ(log.device_releases, 1);
    EXPECT_EQ(log.adapter_releases, 1);
    EXPECT_EQ(log.instance_releases, 1);
  }
}

TEST(DeviceRequest, FailuresReleaseWhatWasMade) {
  struct Case {
    const char* variant;
    ErrorCode error;
    // A failing step gives back what the earlier steps made: without a device, the adapter and the
    // instance are released once each; without an instance there is nothing to release.
    int adapter_releases, instance_releases;
  };
  const Case cases[] = {
      {"no_instance", ErrorCode::NoInstance, 0, 0},
      {"no_adapter", ErrorCode::NoAdapter, 0, 1},
      {"no_device", ErrorCode::NoDevice, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    Standin standin(c.variant);
    ASSERT_NE(standin.log, nullptr);
    Result<GpuDevice*> r = create_gpu_device(standin_path(c.variant).c_str());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(standin.log->adapter_releases, c.adapter_releases);
    EXPECT_EQ(standin.log->instance_releases, c.instance_releases);
    EXPECT_EQ(standin.log->device_releases, 0);
  }
  // No log is needed for this variant, as only the error code is checked.
  EXPECT_EQ(create_gpu_device(standin_path("missing_symbol").c_str()).error(),
            ErrorCode::MissingSymbol);
}

}  // namespace
}  // namespace pm
