// The adapter between the engine's standard webgpu.h calls and the Dawn build
// it runs on. Functions defined here shadow Dawn's of the same name (this
// library comes first in the lookup scope) and call through with RTLD_NEXT.
#include <dlfcn.h>

#include <cstdint>
#include <new>

#include "gpu/webgpu.h"

#define WGPU_ADAPTER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// This Dawn build's own numbers for the standard features 1 to 0x12.
constexpr uint32_t kDawnFeature[] = {
    0,     // (none)
    0x12,  // CoreFeaturesAndLimits
    0x01,  // DepthClipControl
    0x02,  // Depth32FloatStencil8
    0x04,  // TextureCompressionBC
    0x05,  // TextureCompressionBCSliced3D
    0x06,  // TextureCompressionETC2
    0x07,  // TextureCompressionASTC
    0x08,  // TextureCompressionASTCSliced3D
    0x03,  // TimestampQuery
    0x09,  // IndirectFirstInstance
    0x0A,  // ShaderF16
    0x0B,  // RG11B10UfloatRenderable
    0x0C,  // BGRA8UnormStorage
    0x0D,  // Float32Filterable
    0x0E,  // Float32Blendable
    0x0F,  // ClipDistances
    0x10,  // DualSourceBlending
    0x11,  // Subgroups
};

WGPUFeatureName to_dawn(WGPUFeatureName feature) {
  uint32_t f = feature;
  if (f >= 1 && f < sizeof kDawnFeature / sizeof kDawnFeature[0]) f = kDawnFeature[f];
  return static_cast<WGPUFeatureName>(f);
}

// Dawn's chained toggle list (sType DawnTogglesDescriptor).
constexpr uint32_t kSTypeDawnToggles = 0x0005000A;
struct DawnTogglesDescriptor {
  WGPUChainedStruct chain;
  size_t enabledToggleCount;
  const char* const* enabledToggles;
  size_t disabledToggleCount;
  const char* const* disabledToggles;
};

// This build's instance descriptor: an embedded record of instance features.
struct DawnInstanceFeatures {
  WGPUChainedStruct* nextInChain;
  WGPUBool timedWaitAnyEnable;
  size_t timedWaitAnyMaxCount;
};
struct DawnInstanceDescriptor {
  WGPUChainedStruct* nextInChain;
  DawnInstanceFeatures features;
};

template <class Fn>
Fn next_fn(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Dawn functions called directly (resolved through DT_NEEDED).
extern "C" {
WGPUAdapter wgpuDeviceGetAdapter(WGPUDevice device);
WGPUInstance wgpuAdapterGetInstance(WGPUAdapter adapter);
void wgpuAdapterRelease(WGPUAdapter adapter);
void wgpuInstanceRelease(WGPUInstance instance);
void wgpuInstanceProcessEvents(WGPUInstance instance);
WGPUWaitStatus wgpuInstanceWaitAny(WGPUInstance instance, size_t futureCount,
                                   WGPUFutureWaitInfo* futures, uint64_t timeoutNS);
WGPUQueue wgpuDeviceGetQueue(WGPUDevice device);
void wgpuQueueRelease(WGPUQueue queue);
WGPUFuture wgpuQueueOnSubmittedWorkDone(WGPUQueue queue, WGPUQueueWorkDoneCallbackInfo info);
}

// An instance asked for with no descriptor gets timed waits, so that
// wgpuDevicePoll can block in wgpuInstanceWaitAny instead of spinning.
WGPU_ADAPTER_EXPORT WGPUInstance wgpuCreateInstance(const WGPUInstanceDescriptor* descriptor) {
  using Fn = WGPUInstance (*)(const void*);
  static Fn dawn = next_fn<Fn>("wgpuCreateInstance");
  if (descriptor != nullptr) return dawn(descriptor);
  DawnInstanceDescriptor own{};
  own.features.timedWaitAnyEnable = 1;
  own.features.timedWaitAnyMaxCount = 64;
  WGPUInstance instance = dawn(&own);
  return instance != nullptr ? instance : dawn(nullptr);
}

WGPU_ADAPTER_EXPORT WGPUBool wgpuAdapterHasFeature(WGPUAdapter adapter, WGPUFeatureName feature) {
  static auto dawn = next_fn<PFN_wgpuAdapterHasFeature>("wgpuAdapterHasFeature");
  return dawn(adapter, to_dawn(feature));
}

WGPU_ADAPTER_EXPORT WGPUBool wgpuDeviceHasFeature(WGPUDevice device, WGPUFeatureName feature) {
  using Fn = WGPUBool (*)(WGPUDevice, WGPUFeatureName);
  static Fn dawn = next_fn<Fn>("wgpuDeviceHasFeature");
  return dawn(device, to_dawn(feature));
}

// Translates the required features and chains a toggle list that turns off
// timestamp quantization (exact nanosecond timestamps).
WGPU_ADAPTER_EXPORT WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter adapter,
                                                        const WGPUDeviceDescriptor* descriptor,
                                                        WGPURequestDeviceCallbackInfo callback) {
  static auto dawn = next_fn<PFN_wgpuAdapterRequestDevice>("wgpuAdapterRequestDevice");
  static const char* const kDisabled[] = {"timestamp_quantization"};
  WGPUDeviceDescriptor desc{};
  if (descriptor != nullptr) desc = *descriptor;

  constexpr size_t kMaxFeatures = 64;
  WGPUFeatureName features[kMaxFeatures];
  size_t count = desc.requiredFeatureCount;
  if (count > kMaxFeatures || (count > 0 && desc.requiredFeatures == nullptr)) {
    return dawn(adapter, descriptor, callback);  // not ours to judge: pass it on as given
  }
  for (size_t i = 0; i < count; ++i) features[i] = to_dawn(desc.requiredFeatures[i]);
  desc.requiredFeatures = count ? features : nullptr;

  DawnTogglesDescriptor toggles{};
  toggles.chain.next = desc.nextInChain;
  toggles.chain.sType = static_cast<WGPUSType>(kSTypeDawnToggles);
  toggles.disabledToggleCount = 1;
  toggles.disabledToggles = kDisabled;
  desc.nextInChain = &toggles.chain;
  return dawn(adapter, &desc, callback);
}

namespace {

// Shared by the poll and the work-done callback; whichever lets go last frees it.
struct PollState {
  int refs = 2;
  bool done = false;
};

void drop(PollState* state) {
  if (--state->refs == 0) delete state;
}

void on_work_done(WGPUQueueWorkDoneStatus, WGPUStringView, void* userdata, void*) {
  auto* state = static_cast<PollState*>(userdata);
  state->done = true;
  drop(state);
}

}  // namespace

// wgpu-native's poll: with `wait` set, blocks until all work submitted so far
// has finished and the callbacks that became ready (buffer maps) have run.
// Returns whether the queue is empty.
WGPU_ADAPTER_EXPORT WGPUBool wgpuDevicePoll(WGPUDevice device, WGPUBool wait,
                                            const WGPUSubmissionIndex* /*submissionIndex*/) {
  if (device == nullptr) return 1;
  WGPUAdapter adapter = wgpuDeviceGetAdapter(device);
  WGPUInstance instance = wgpuAdapterGetInstance(adapter);
  wgpuAdapterRelease(adapter);
  WGPUQueue queue = wgpuDeviceGetQueue(device);

  auto* state = new (std::nothrow) PollState();
  bool done = false;
  if (state == nullptr) {
    wgpuInstanceProcessEvents(instance);
  } else {
    WGPUQueueWorkDoneCallbackInfo info{};
    info.mode = WGPUCallbackMode_AllowProcessEvents;
    info.callback = on_work_done;
    info.userdata1 = state;
    WGPUFuture future = wgpuQueueOnSubmittedWorkDone(queue, info);
    bool can_block = true;
    do {
      if (wait && can_block) {
        WGPUFutureWaitInfo wi{future, 0};
        if (wgpuInstanceWaitAny(instance, 1, &wi, UINT64_MAX) != WGPUWaitStatus_Success)
          can_block = false;  // an instance without timed waits: spin instead
      }
      wgpuInstanceProcessEvents(instance);
    } while (wait && !state->done);
    done = state->done;
    drop(state);
  }
  wgpuQueueRelease(queue);
  wgpuInstanceRelease(instance);
  return done ? 1 : 0;
}

// Dawn's timestamps are nanoseconds of the host's monotonic clock.
WGPU_ADAPTER_EXPORT float wgpuQueueGetTimestampPeriod(WGPUQueue /*queue*/) { return 1.0f; }
