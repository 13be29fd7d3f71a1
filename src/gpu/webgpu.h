// The part of the WebGPU C interface (webgpu.h, with the two wgpu-native
// extensions) that the engine and the adapter library speak. The library
// never links a WebGPU implementation: it loads one with dlopen and calls
// it through the function table at the end of this file.
//
// Record layouts and enumeration values are those of the public C interface;
// each record lists only the fields the interface defines, in order, so that
// a zero-initialised record means "every field at its default".
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Four bytes wide, unlike C++ bool; using bool in a record or signature would break the binary
// layout shared with the loaded library.
typedef uint32_t WGPUBool;
typedef uint64_t WGPUFlags;
typedef WGPUFlags WGPUBufferUsage;
typedef WGPUFlags WGPUMapMode;
typedef uint64_t WGPUSubmissionIndex;  // wgpu-native extension

// Text crossing the interface: pointer and byte length. A length of
// WGPU_STRLEN marks a NUL-terminated text that the receiver measures.
struct WGPUStringView {
  // Not necessarily NUL-terminated when it comes from the implementation, so read received text by
  // its length and never with strlen alone.
  const char* data;
  size_t length;
};
inline constexpr size_t WGPU_STRLEN = SIZE_MAX;
// Stands for "from the offset to the end of the buffer" where a 64-bit size is taken, as in a bind
// group entry.
inline constexpr uint64_t WGPU_WHOLE_SIZE = UINT64_MAX;

// Opaque handles.
typedef struct WGPUAdapterImpl* WGPUAdapter;
// Each handle points to its own incomplete struct, so passing a buffer where a bind group is
// wanted fails to compile. The objects are reference counted: a handle returned by a create or get
// call is owned by the caller until the matching Release function is called.
typedef struct WGPUBindGroupImpl* WGPUBindGroup;
typedef struct WGPUBindGroupLayoutImpl* WGPUBindGroupLayout;
typedef struct WGPUBufferImpl* WGPUBuffer;
typedef struct WGPUCommandBufferImpl* WGPUCommandBuffer;
typedef struct WGPUCommandEncoderImpl* WGPUCommandEncoder;
typedef struct WGPUComputePassEncoderImpl* WGPUComputePassEncoder;
typedef struct WGPUComputePipelineImpl* WGPUComputePipeline;
typedef struct WGPUDeviceImpl* WGPUDevice;
typedef struct WGPUInstanceImpl* WGPUInstance;
typedef struct WGPUPipelineLayoutImpl* WGPUPipelineLayout;
typedef struct WGPUQuerySetImpl* WGPUQuerySet;
typedef struct WGPUQueueImpl* WGPUQueue;
typedef struct WGPUSamplerImpl* WGPUSampler;
typedef struct WGPUShaderModuleImpl* WGPUShaderModule;
typedef struct WGPUSurfaceImpl* WGPUSurface;
typedef struct WGPUTextureViewImpl* WGPUTextureView;

// ---- enumerations (32-bit, values of the standard interface) -------------

enum WGPUAdapterType : uint32_t {
  WGPUAdapterType_DiscreteGPU = 1,
  WGPUAdapterType_IntegratedGPU = 2,
  WGPUAdapterType_CPU = 3,
  WGPUAdapterType_Unknown = 4,
};

enum WGPUBackendType : uint32_t {
  WGPUBackendType_Undefined = 0,
  WGPUBackendType_Null = 1,
  WGPUBackendType_WebGPU = 2,
  WGPUBackendType_D3D11 = 3,
  WGPUBackendType_D3D12 = 4,
  WGPUBackendType_Metal = 5,
  WGPUBackendType_Vulkan = 6,
  WGPUBackendType_OpenGL = 7,
  WGPUBackendType_OpenGLES = 8,
};

// Decides where a callback may run. WaitAnyOnly needs a wait function that the table below does
// not hold, AllowProcessEvents ties the callback to event processing, and AllowSpontaneous lets it
// run at any moment, possibly on another thread. Zero is no valid mode, so a zeroed callback
// record must have it filled in.
enum WGPUCallbackMode : uint32_t {
  WGPUCallbackMode_WaitAnyOnly = 1,
  WGPUCallbackMode_AllowProcessEvents = 2,
  WGPUCallbackMode_AllowSpontaneous = 3,
};

// Destroyed also follows an ordinary teardown, so a lost-device callback does not by itself mean
// that the GPU failed.
enum WGPUDeviceLostReason : uint32_t {
  WGPUDeviceLostReason_Unknown = 1,
  WGPUDeviceLostReason_Destroyed = 2,
  WGPUDeviceLostReason_CallbackCancelled = 3,
  WGPUDeviceLostReason_FailedCreation = 4,
};

enum WGPUErrorType : uint32_t {
  WGPUErrorType_NoError = 1,
  WGPUErrorType_Validation = 2,
  WGPUErrorType_OutOfMemory = 3,
  WGPUErrorType_Internal = 4,
  WGPUErrorType_Unknown = 5,
};

enum WGPUFeatureLevel : uint32_t {
  WGPUFeatureLevel_Undefined = 0,
  WGPUFeatureLevel_Compatibility = 1,
  WGPUFeatureLevel_Core = 2,
};

// Standard feature numbers. The Dawn build behind the adapter library numbers
// some of these differently; the adapter translates (adapter/).
enum WGPUFeatureName : uint32_t {
  // A feature works only if the adapter has it and the device was created with it in
  // requiredFeatures; asking for one that the adapter lacks makes the device request fail.
  WGPUFeatureName_CoreFeaturesAndLimits = 0x01,
  WGPUFeatureName_DepthClipControl = 0x02,
  WGPUFeatureName_Depth32FloatStencil8 = 0x03,
  WGPUFeatureName_TextureCompressionBC = 0x04,
  WGPUFeatureName_TextureCompressionBCSliced3D = 0x05,
  WGPUFeatureName_TextureCompressionETC2 = 0x06,
  WGPUFeatureName_TextureCompressionASTC = 0x07,
  WGPUFeatureName_TextureCompressionASTCSliced3D = 0x08,
  // Needed on the device before a timestamp query set can be made.
  WGPUFeatureName_TimestampQuery = 0x09,
  WGPUFeatureName_IndirectFirstInstance = 0x0A,
  WGPUFeatureName_ShaderF16 = 0x0B,
  WGPUFeatureName_RG11B10UfloatRenderable = 0x0C,
  WGPUFeatureName_BGRA8UnormStorage = 0x0D,
  WGPUFeatureName_Float32Filterable = 0x0E,
  WGPUFeatureName_Float32Blendable = 0x0F,
  WGPUFeatureName_ClipDistances = 0x10,
  WGPUFeatureName_DualSourceBlending = 0x11,
  WGPUFeatureName_Subgroups = 0x12,
};

// Only Success permits reading the mapped range. Aborted is what a pending map reports when its
// buffer is unmapped or destroyed first.
enum WGPUMapAsyncStatus : uint32_t {
  WGPUMapAsyncStatus_Success = 1,
  WGPUMapAsyncStatus_CallbackCancelled = 2,
  WGPUMapAsyncStatus_Error = 3,
  WGPUMapAsyncStatus_Aborted = 4,
};

enum WGPUPowerPreference : uint32_t {
  WGPUPowerPreference_Undefined = 0,
  WGPUPowerPreference_LowPower = 1,
  WGPUPowerPreference_HighPerformance = 2,
};

enum WGPUQueryType : uint32_t {
  WGPUQueryType_Occlusion = 1,
  WGPUQueryType_Timestamp = 2,
};

enum WGPUQueueWorkDoneStatus : uint32_t {
  WGPUQueueWorkDoneStatus_Success = 1,
  WGPUQueueWorkDoneStatus_CallbackCancelled = 2,
  WGPUQueueWorkDoneStatus_Error = 3,
};

// Unavailable means that no adapter fits the options, which relaxed options may cure; Error means
// that the request itself went wrong.
enum WGPURequestAdapterStatus : uint32_t {
  WGPURequestAdapterStatus_Success = 1,
  WGPURequestAdapterStatus_CallbackCancelled = 2,
  WGPURequestAdapterStatus_Unavailable = 3,
  WGPURequestAdapterStatus_Error = 4,
};

enum WGPURequestDeviceStatus : uint32_t {
  WGPURequestDeviceStatus_Success = 1,
  WGPURequestDeviceStatus_CallbackCancelled = 2,
  WGPURequestDeviceStatus_Error = 3,
};

// Both values are nonzero, so a result must be compared with WGPUStatus_Success; testing it for
// truth would accept an error too.
enum WGPUStatus : uint32_t {
  WGPUStatus_Success = 1,
  WGPUStatus_Error = 2,
};

// Tells the receiver which full record a chained header belongs to, and so how many bytes follow
// the header. A wrong value makes it read the wrong layout.
enum WGPUSType : uint32_t {
  WGPUSType_ShaderSourceSPIRV = 1,
  WGPUSType_ShaderSourceWGSL = 2,
};

enum WGPUWaitStatus : uint32_t {
  WGPUWaitStatus_Success = 1,
  WGPUWaitStatus_TimedOut = 2,
  WGPUWaitStatus_Error = 3,
};

inline constexpr WGPUBufferUsage WGPUBufferUsage_None = 0x000;
// WebGPU lets MapRead be combined only with CopyDst. A storage buffer therefore cannot be mapped
// directly: its contents are first copied into a separate readback buffer.
inline constexpr WGPUBufferUsage WGPUBufferUsage_MapRead = 0x001;
inline constexpr WGPUBufferUsage WGPUBufferUsage_MapWrite = 0x002;
inline constexpr WGPUBufferUsage WGPUBufferUsage_CopySrc = 0x004;
// Required of any buffer that QueueWriteBuffer, a buffer copy or ClearBuffer writes to.
inline constexpr WGPUBufferUsage WGPUBufferUsage_CopyDst = 0x008;
inline constexpr WGPUBufferUsage WGPUBufferUsage_Index = 0x010;
inline constexpr WGPUBufferUsage WGPUBufferUsage_Vertex = 0x020;
inline constexpr WGPUBufferUsage WGPUBufferUsage_Uniform = 0x040;
inline constexpr WGPUBufferUsage WGPUBufferUsage_Storage = 0x080;
inline constexpr WGPUBufferUsage WGPUBufferUsage_Indirect = 0x100;
// Timestamps can only be resolved into a buffer with this usage. As it excludes mapping, such a
// buffer also needs CopySrc to pass its values on to a mappable one.
inline constexpr WGPUBufferUsage WGPUBufferUsage_QueryResolve = 0x200;

inline constexpr WGPUMapMode WGPUMapMode_None = 0;
inline constexpr WGPUMapMode WGPUMapMode_Read = 1;
inline constexpr WGPUMapMode WGPUMapMode_Write = 2;

// ---- records ---------------------------------------------------------------

struct WGPUChainedStruct {
  // Null ends the chain.
  WGPUChainedStruct* next;
  WGPUSType sType;
};

struct WGPUFuture {
  uint64_t id;
};

struct WGPUFutureWaitInfo {
  WGPUFuture future;
  WGPUBool completed;
};

struct WGPUInstanceLimits {
  WGPUChainedStruct* nextInChain;
  size_t timedWaitAnyMaxCount;
};

struct WGPUInstanceDescriptor {
  WGPUChainedStruct* nextInChain;
  // Count and pointer go together: with a count of zero the pointer is not read.
  size_t requiredFeatureCount;
  const uint32_t* requiredFeatures;
  const WGPUInstanceLimits* requiredLimits;
};

// Filled in by the limit queries and also passed in when a device is requested. As an output it
// tells what the adapter supports or the device was granted; as an input, asking for more than the
// adapter supports fails the request.
struct WGPULimits {
  WGPUChainedStruct* nextInChain;
  uint32_t maxTextureDimension1D;
  uint32_t maxTextureDimension2D;
  uint32_t maxTextureDimension3D;
  uint32_t maxTextureArrayLayers;
  uint32_t maxBindGroups;
  uint32_t maxBindGroupsPlusVertexBuffers;
  uint32_t maxBindingsPerBindGroup;
  uint32_t maxDynamicUniformBuffersPerPipelineLayout;
  uint32_t maxDynamicStorageBuffersPerPipelineLayout;
  uint32_t maxSampledTexturesPerShaderStage;
  uint32_t maxSamplersPerShaderStage;
  uint32_t maxStorageBuffersPerShaderStage;
  uint32_t maxStorageTexturesPerShaderStage;
  uint32_t maxUniformBuffersPerShaderStage;
  uint64_t maxUniformBufferBindingSize;
  // Caps what one binding can expose, while maxBufferSize caps the allocation. A buffer may
  // therefore be legal to create and still too large to bind whole.
  uint64_t maxStorageBufferBindingSize;
  uint32_t minUniformBufferOffsetAlignment;
  // Binding offsets must be multiples of this: with 256, offsets 0, 256 and 512 are valid and 128
  // is not.
  uint32_t minStorageBufferOffsetAlignment;
  uint32_t maxVertexBuffers;
  uint64_t maxBufferSize;
  uint32_t maxVertexAttributes;
  uint32_t maxVertexBufferArrayStride;
  uint32_t maxInterStageShaderVariables;
  uint32_t maxColorAttachments;
  uint32_t maxColorAttachmentBytesPerSample;
  uint32_t maxComputeWorkgroupStorageSize;
  // Bounds the product of the three workgroup sizes, on top of each axis limit. With 256, a 16 x
  // 16 x 1 group fits but 16 x 16 x 2, with 512 invocations, does not.
  uint32_t maxComputeInvocationsPerWorkgroup;
  uint32_t maxComputeWorkgroupSizeX;
  uint32_t maxComputeWorkgroupSizeY;
  uint32_t maxComputeWorkgroupSizeZ;
  // Applies to x, y and z separately, not to their product. With a limit of 65535, 70000 x 1 x 1
  // is refused while 35000 x 2 x 1 gives the same number of groups and passes.
  uint32_t maxComputeWorkgroupsPerDimension;
  uint32_t maxImmediateSize;
};

struct WGPUAdapterInfo {
  WGPUChainedStruct* nextInChain;
  // The four texts belong to the implementation and last until AdapterInfoFreeMembers, so copy
  // what must be kept before that call.
  WGPUStringView vendor;
  WGPUStringView architecture;
  WGPUStringView device;
  WGPUStringView description;
  WGPUBackendType backendType;
  WGPUAdapterType adapterType;
  uint32_t vendorID;
  uint32_t deviceID;
  uint32_t subgroupMinSize;
  uint32_t subgroupMaxSize;
};

struct WGPURequestAdapterOptions {
  WGPUChainedStruct* nextInChain;
  // Undefined here is treated as Core.
  WGPUFeatureLevel featureLevel;
  WGPUPowerPreference powerPreference;
  WGPUBool forceFallbackAdapter;
  WGPUBackendType backendType;
  // May stay null for compute work, which presents nothing to a window.
  WGPUSurface compatibleSurface;
};

// Callback signatures: every callback gets two user pointers.
typedef void (*WGPURequestAdapterCallback)(WGPURequestAdapterStatus status, WGPUAdapter adapter,
                                           WGPUStringView message, void* userdata1,
                                           void* userdata2);
// The device handle is usable only when the status is Success. The message view is valid only
// during the call, so a callback that wants to keep the text must copy it.
typedef void (*WGPURequestDeviceCallback)(WGPURequestDeviceStatus status, WGPUDevice device,
                                          WGPUStringView message, void* userdata1,
                                          void* userdata2);
// The device arrives by pointer. When creation itself failed, the handle behind that pointer is
// null, so check it before use.
typedef void (*WGPUDeviceLostCallback)(const WGPUDevice* device, WGPUDeviceLostReason reason,
                                       WGPUStringView message, void* userdata1, void* userdata2);
// Create calls report validation errors here rather than by their result: a returned handle can be
// non-null and still invalid.
typedef void (*WGPUUncapturedErrorCallback)(const WGPUDevice* device, WGPUErrorType type,
                                            WGPUStringView message, void* userdata1,
                                            void* userdata2);
typedef void (*WGPUBufferMapCallback)(WGPUMapAsyncStatus status, WGPUStringView message,
                                      void* userdata1, void* userdata2);
typedef void (*WGPUQueueWorkDoneCallback)(WGPUQueueWorkDoneStatus status, WGPUStringView message,
                                          void* userdata1, void* userdata2);

// Passed by value, so the record itself may be a temporary, but whatever the user pointers refer
// to must live until the callback has run.
struct WGPURequestAdapterCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPUCallbackMode mode;
  WGPURequestAdapterCallback callback;
  void* userdata1;
  void* userdata2;
};

struct WGPURequestDeviceCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPUCallbackMode mode;
  WGPURequestDeviceCallback callback;
  void* userdata1;
  void* userdata2;
};

struct WGPUDeviceLostCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPUCallbackMode mode;
  WGPUDeviceLostCallback callback;
  void* userdata1;
  void* userdata2;
};

// Has no mode field, unlike the other callback records; adding one for symmetry would shift every
// later field against the library's layout.
struct WGPUUncapturedErrorCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPUUncapturedErrorCallback callback;
  void* userdata1;
  void* userdata2;
};

struct WGPUBufferMapCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPUCallbackMode mode;
  WGPUBufferMapCallback callback;
  void* userdata1;
  void* userdata2;
};

struct WGPUQueueWorkDoneCallbackInfo {
  WGPUChainedStruct* nextInChain;
  WGPUCallbackMode mode;
  WGPUQueueWorkDoneCallback callback;
  void* userdata1;
  void* userdata2;
};

struct WGPUQueueDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};

struct WGPUDeviceDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  size_t requiredFeatureCount;
  const WGPUFeatureName* requiredFeatures;
  const WGPULimits* requiredLimits;
  WGPUQueueDescriptor defaultQueue;
  // This and the next field are set only at device creation. No function in the table can install
  // them afterwards, so their user pointers must already be valid then.
  WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
  WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};

struct WGPUBufferDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUBufferUsage usage;
  uint64_t size;
  // When set, the buffer starts out mapped and its size must be a multiple of 4; it has to be
  // unmapped before the GPU may use it.
  WGPUBool mappedAtCreation;
};

struct WGPUShaderModuleDescriptor {
  // Carries the shader source. The descriptor has no source field of its own, so leaving this null
  // gives the implementation nothing to compile.
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};

// Chained onto a shader-module descriptor (sType ShaderSourceWGSL).
struct WGPUShaderSourceWGSL {
  // Must stay the first member: the descriptor points at this header, and the receiver casts that
  // pointer back to the whole record.
  WGPUChainedStruct chain;
  WGPUStringView code;
};

struct WGPUConstantEntry {
  WGPUChainedStruct* nextInChain;
  WGPUStringView key;
  // A double whatever the type of the shader's override constant; the implementation converts it,
  // and a value that does not fit that type is an error.
  double value;
};

struct WGPUComputeState {
  WGPUChainedStruct* nextInChain;
  WGPUShaderModule module;
  WGPUStringView entryPoint;
  size_t constantCount;
  const WGPUConstantEntry* constants;
};

struct WGPUComputePipelineDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  // With a derived layout, bind groups must be built from ComputePipelineGetBindGroupLayout of
  // this same pipeline; they do not fit another pipeline, even one with identical bindings.
  WGPUPipelineLayout layout;  // null: derived from the shader
  WGPUComputeState compute;
};

// One entry fills one binding slot with one resource: a buffer, a sampler or a texture view, the
// others staying null. Offset and size matter only for a buffer.
struct WGPUBindGroupEntry {
  WGPUChainedStruct* nextInChain;
  uint32_t binding;
  WGPUBuffer buffer;
  uint64_t offset;
  uint64_t size;
  WGPUSampler sampler;
  WGPUTextureView textureView;
};

struct WGPUBindGroupDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUBindGroupLayout layout;
  size_t entryCount;
  const WGPUBindGroupEntry* entries;
};

struct WGPUCommandEncoderDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};

struct WGPUPassTimestampWrites {
  WGPUChainedStruct* nextInChain;
  WGPUQuerySet querySet;
  // The two indices must differ and lie below the query set's count. The timing code reads pairs,
  // so timed dispatch 3 of a batch belongs to queries 6 and 7.
  uint32_t beginningOfPassWriteIndex;
  uint32_t endOfPassWriteIndex;
};

struct WGPUComputePassDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  // Timestamps are taken at the borders of a pass, so timing one dispatch alone needs a pass of
  // its own. Null leaves the pass untimed.
  const WGPUPassTimestampWrites* timestampWrites;
};

struct WGPUCommandBufferDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
};

struct WGPUQuerySetDescriptor {
  WGPUChainedStruct* nextInChain;
  WGPUStringView label;
  WGPUQueryType type;
  // Each query resolves to 8 bytes, so 4096 queries fill a 32768-byte resolve buffer.
  uint32_t count;
};

// ---- the functions the engine calls -----------------------------------------

typedef WGPUInstance (*PFN_wgpuCreateInstance)(const WGPUInstanceDescriptor* descriptor);
// Returns before the adapter is known; the result comes through the callback, and the future only
// identifies the operation.
typedef WGPUFuture (*PFN_wgpuInstanceRequestAdapter)(WGPUInstance instance,
                                                     const WGPURequestAdapterOptions* options,
                                                     WGPURequestAdapterCallbackInfo callbackInfo);
typedef void (*PFN_wgpuInstanceProcessEvents)(WGPUInstance instance);
typedef void (*PFN_wgpuInstanceRelease)(WGPUInstance instance);
typedef WGPUFuture (*PFN_wgpuAdapterRequestDevice)(WGPUAdapter adapter,
                                                   const WGPUDeviceDescriptor* descriptor,
                                                   WGPURequestDeviceCallbackInfo callbackInfo);
// The record is read as well as written, since the implementation follows nextInChain. Initialise
// it before the call, or a stray pointer will be followed.
typedef WGPUStatus (*PFN_wgpuAdapterGetLimits)(WGPUAdapter adapter, WGPULimits* limits);
typedef WGPUStatus (*PFN_wgpuAdapterGetInfo)(WGPUAdapter adapter, WGPUAdapterInfo* info);
// Takes the record by value and so cannot clear the caller's copy, whose text pointers dangle
// afterwards.
typedef void (*PFN_wgpuAdapterInfoFreeMembers)(WGPUAdapterInfo info);
typedef void (*PFN_wgpuAdapterRelease)(WGPUAdapter adapter);
typedef WGPUBool (*PFN_wgpuAdapterHasFeature)(WGPUAdapter adapter, WGPUFeatureName feature);
typedef WGPUQueue (*PFN_wgpuDeviceGetQueue)(WGPUDevice device);
typedef WGPUStatus (*PFN_wgpuDeviceGetLimits)(WGPUDevice device, WGPULimits* limits);
typedef WGPUBuffer (*PFN_wgpuDeviceCreateBuffer)(WGPUDevice device,
                                                 const WGPUBufferDescriptor* descriptor);
typedef WGPUShaderModule (*PFN_wgpuDeviceCreateShaderModule)(
    WGPUDevice device, const WGPUShaderModuleDescriptor* descriptor);
typedef WGPUComputePipeline (*PFN_wgpuDeviceCreateComputePipeline)(
    WGPUDevice device, const WGPUComputePipelineDescriptor* descriptor);
typedef WGPUBindGroup (*PFN_wgpuDeviceCreateBindGroup)(WGPUDevice device,
                                                       const WGPUBindGroupDescriptor* descriptor);
typedef WGPUCommandEncoder (*PFN_wgpuDeviceCreateCommandEncoder)(
    WGPUDevice device, const WGPUCommandEncoderDescriptor* descriptor);
typedef void (*PFN_wgpuDeviceRelease)(WGPUDevice device);
// The returned layout is a reference of its own and needs BindGroupLayoutRelease, even though the
// pipeline made it.
typedef WGPUBindGroupLayout (*PFN_wgpuComputePipelineGetBindGroupLayout)(
    WGPUComputePipeline pipeline, uint32_t groupIndex);
typedef void (*PFN_wgpuComputePipelineRelease)(WGPUComputePipeline pipeline);
typedef void (*PFN_wgpuBindGroupLayoutRelease)(WGPUBindGroupLayout layout);
typedef void (*PFN_wgpuBindGroupRelease)(WGPUBindGroup group);
typedef void (*PFN_wgpuShaderModuleRelease)(WGPUShaderModule module);
// Ends the buffer's use at once, whoever still holds a reference, whereas BufferRelease only drops
// one reference. Submitting recorded commands that use a destroyed buffer is an error.
typedef void (*PFN_wgpuBufferDestroy)(WGPUBuffer buffer);
typedef void (*PFN_wgpuBufferRelease)(WGPUBuffer buffer);
// Offset must be a multiple of 8 and size a multiple of 4. From this call until Unmap the buffer
// may not be used in a submission.
typedef WGPUFuture (*PFN_wgpuBufferMapAsync)(WGPUBuffer buffer, WGPUMapMode mode, size_t offset,
                                             size_t size, WGPUBufferMapCallbackInfo callbackInfo);
// The pointer dies with BufferUnmap, so the data must be copied out first. Null means that the
// range is not available.
typedef const void* (*PFN_wgpuBufferGetConstMappedRange)(WGPUBuffer buffer, size_t offset,
                                                          size_t size);
typedef void (*PFN_wgpuBufferUnmap)(WGPUBuffer buffer);
// The data is copied before the call returns, so host memory can be reused right away. The write
// takes effect before any later submission, not between recorded commands: two writes to one place
// before one submit leave only the second visible to it. Offset and size must be multiples of 4.
typedef void (*PFN_wgpuQueueWriteBuffer)(WGPUQueue queue, WGPUBuffer buffer,
                                         uint64_t bufferOffset, const void* data, size_t size);
// Command buffers are good for one submission; repeating the work means recording it again.
typedef void (*PFN_wgpuQueueSubmit)(WGPUQueue queue, size_t commandCount,
                                    const WGPUCommandBuffer* commands);
typedef void (*PFN_wgpuQueueRelease)(WGPUQueue queue);
typedef WGPUComputePassEncoder (*PFN_wgpuCommandEncoderBeginComputePass)(
    WGPUCommandEncoder encoder, const WGPUComputePassDescriptor* descriptor);
// Offsets and size must be multiples of 4, so a 5-byte result has to be copied as 8 bytes. Source
// and destination must be different buffers.
typedef void (*PFN_wgpuCommandEncoderCopyBufferToBuffer)(WGPUCommandEncoder encoder,
                                                         WGPUBuffer source, uint64_t sourceOffset,
                                                         WGPUBuffer destination,
                                                         uint64_t destinationOffset,
                                                         uint64_t size);
typedef void (*PFN_wgpuCommandEncoderClearBuffer)(WGPUCommandEncoder encoder, WGPUBuffer buffer,
                                                  uint64_t offset, uint64_t size);
// Closes the encoder, which can record nothing more but still needs its release. A pass left open
// makes the result invalid.
typedef WGPUCommandBuffer (*PFN_wgpuCommandEncoderFinish)(
    WGPUCommandEncoder encoder, const WGPUCommandBufferDescriptor* descriptor);
typedef void (*PFN_wgpuCommandEncoderRelease)(WGPUCommandEncoder encoder);
typedef void (*PFN_wgpuCommandBufferRelease)(WGPUCommandBuffer commandBuffer);
typedef void (*PFN_wgpuComputePassEncoderSetPipeline)(WGPUComputePassEncoder pass,
                                                      WGPUComputePipeline pipeline);
typedef void (*PFN_wgpuComputePassEncoderSetBindGroup)(WGPUComputePassEncoder pass,
                                                       uint32_t groupIndex, WGPUBindGroup group,
                                                       size_t dynamicOffsetCount,
                                                       const uint32_t* dynamicOffsets);
// Counts workgroups, not items: for 1000 items and a workgroup size of 64, (1000 + 63) / 64 gives
// 16 groups, and the shader must ignore the 24 surplus invocations.
typedef void (*PFN_wgpuComputePassEncoderDispatchWorkgroups)(WGPUComputePassEncoder pass,
                                                             uint32_t x, uint32_t y, uint32_t z);
// The GPU reads three consecutive 32-bit counts, 12 bytes, at the offset, which must be a multiple
// of 4. The buffer needs the Indirect usage.
typedef void (*PFN_wgpuComputePassEncoderDispatchWorkgroupsIndirect)(WGPUComputePassEncoder pass,
                                                                     WGPUBuffer indirectBuffer,
                                                                     uint64_t indirectOffset);
typedef void (*PFN_wgpuComputePassEncoderEnd)(WGPUComputePassEncoder pass);
typedef void (*PFN_wgpuComputePassEncoderRelease)(WGPUComputePassEncoder pass);
// wgpu-native: processes the device's completed work; with wait set, blocks
// until every submission so far has finished. True when the queue is empty.
typedef WGPUBool (*PFN_wgpuDevicePoll)(WGPUDevice device, WGPUBool wait,
                                       const WGPUSubmissionIndex* submissionIndex);
typedef WGPUQuerySet (*PFN_wgpuDeviceCreateQuerySet)(WGPUDevice device,
                                                     const WGPUQuerySetDescriptor* descriptor);
// Writes one 64-bit value per query, and destinationOffset must be a multiple of 256. It is
// recorded on the encoder, outside any pass.
typedef void (*PFN_wgpuCommandEncoderResolveQuerySet)(WGPUCommandEncoder encoder,
                                                      WGPUQuerySet querySet, uint32_t firstQuery,
                                                      uint32_t queryCount, WGPUBuffer destination,
                                                      uint64_t destinationOffset);
typedef void (*PFN_wgpuQuerySetRelease)(WGPUQuerySet querySet);
// wgpu-native: nanoseconds per timestamp tick.
typedef float (*PFN_wgpuQueueGetTimestampPeriod)(WGPUQueue queue);

}  // extern "C"

// The 48 functions in the order they are resolved; the name of each entry
// point is "wgpu" followed by the entry.
#define PM_WGPU_FUNCTIONS(X)                                                            \
  X(CreateInstance) X(InstanceRequestAdapter) X(InstanceProcessEvents) X(InstanceRelease) \
  X(AdapterRequestDevice) X(AdapterGetLimits) X(AdapterGetInfo) X(AdapterInfoFreeMembers) \
  X(AdapterRelease) X(AdapterHasFeature) X(DeviceGetQueue) X(DeviceGetLimits)             \
  X(DeviceCreateBuffer) X(DeviceCreateShaderModule) X(DeviceCreateComputePipeline)        \
  X(DeviceCreateBindGroup) X(DeviceCreateCommandEncoder) X(DeviceRelease)                 \
  X(ComputePipelineGetBindGroupLayout) X(ComputePipelineRelease)                          \
  X(BindGroupLayoutRelease) X(BindGroupRelease) X(ShaderModuleRelease) X(BufferDestroy)   \
  X(BufferRelease) X(BufferMapAsync) X(BufferGetConstMappedRange) X(BufferUnmap)          \
  X(QueueWriteBuffer) X(QueueSubmit) X(QueueRelease) X(CommandEncoderBeginComputePass)    \
  X(CommandEncoderCopyBufferToBuffer) X(CommandEncoderClearBuffer)                        \
  X(CommandEncoderFinish) X(CommandEncoderRelease) X(CommandBufferRelease)                \
  X(ComputePassEncoderSetPipeline) X(ComputePassEncoderSetBindGroup)                      \
  X(ComputePassEncoderDispatchWorkgroups) X(ComputePassEncoderDispatchWorkgroupsIndirect) \
  X(ComputePassEncoderEnd) X(ComputePassEncoderRelease) X(DevicePoll)                     \
  X(DeviceCreateQuerySet) X(CommandEncoderResolveQuerySet) X(QuerySetRelease)             \
  X(QueueGetTimestampPeriod)

namespace pm {

// The loaded entry points, called as device.wgpu.QueueSubmit(...).
struct WgpuFunctions {
#define PM_WGPU_MEMBER(name) PFN_wgpu##name name = nullptr;
  // Each list entry becomes one pointer, so QueueSubmit yields a member QueueSubmit of type
  // PFN_wgpuQueueSubmit. Members start null and must be resolved before they are called. A new
  // entry also needs a PFN typedef of the matching name, or this line does not compile.
  PM_WGPU_FUNCTIONS(PM_WGPU_MEMBER)
#undef PM_WGPU_MEMBER
};

// Written by hand, not derived from the list, so it must change whenever an entry is added to or
// removed from PM_WGPU_FUNCTIONS.
inline constexpr size_t kWgpuFunctionCount = 48;

// A string view over a NUL-terminated text (the receiver measures it).
inline WGPUStringView wgpu_text(const char* text) { return WGPUStringView{text, WGPU_STRLEN}; }

}  // namespace pm
