/*
 * Turns WGSL text into compute pipelines and remembers them by label, so that a stage pays for
 * each build once. A request looks its label up in the session first. On a miss the text is
 * hashed, its shader module is taken from the device's cache or made, and the new pipeline is
 * appended to the device's list, whose index is then stored under the label. Modules and pipelines
 * live on the device, labels on the session.
 */
#include "gpu/pipelines.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/wyhash.h"
#include "gpu/shaders.h"

namespace pm {
namespace {

WGPUStringView view_of(std::string_view text) { return WGPUStringView{text.data(), text.size()}; }

// The hash alone is the cache key. A stored module belongs to the device's map, while one that
// could not be stored is the caller's to release. A null module is not stored, so a later call
// tries again.
WGPUShaderModule module_for(GpuDevice& device, std::string_view text, uint64_t hash) {
  auto found = device.shader_modules.find(hash);
  if (found != device.shader_modules.end()) return found->second;
  WGPUShaderSourceWGSL source{};
  source.chain.next = nullptr;
  source.chain.sType = WGPUSType_ShaderSourceWGSL;
  source.code = view_of(text);
  WGPUShaderModuleDescriptor descriptor{};
  descriptor.nextInChain = &source.chain;
  descriptor.label = WGPUStringView{nullptr, 0};
  WGPUShaderModule module = device.wgpu.DeviceCreateShaderModule(device.device, &descriptor);
  if (module != nullptr) {
    try {
      device.shader_modules.emplace(hash, module);
    } catch (const std::bad_alloc&) {
      // Not cached: the module is released again once the pipeline is made.
      return module;
    }
  }
  return module;
}

}  // namespace

// Holding the lock on stderr across all the pieces keeps the line whole when several threads
// write. The views carry a length and need no terminator, hence fwrite for them.
void log_pipeline_error(std::string_view entry, std::string_view message) {
  const bool terminal = isatty(STDERR_FILENO) == 1;
  flockfile(stderr);
  if (terminal) {
    std::fputs("\x1b[1;31merror\x1b[0m\x1b[1;2m: \x1b[0m", stderr);
  } else {
    std::fputs("error: ", stderr);
  }
  std::fputs("pipeline ", stderr);
  std::fwrite(entry.data(), 1, entry.size(), stderr);
  std::fputs(": ", stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

Result<int32_t> compile_pipeline(GpuDevice& device, std::string_view text, std::string_view entry) {
  const uint64_t hash = wyhash(text, 0);
  // A failed build can still yield a non-null pipeline, so errors are found by comparing this
  // count after the WebGPU calls. Clearing first_error leaves only this build's message there.
  const uint64_t errors_before = device.error_count;
  device.first_error.clear();

  WGPUShaderModule module = module_for(device, text, hash);
  // Asked after module_for, so a module stored just now counts as cached too. False with a
  // non-null module means the map could not take it, and this function must release its reference.
  const bool cached = device.shader_modules.count(hash) != 0;
  WGPUComputePipeline pipeline = nullptr;
  if (module != nullptr) {
    WGPUComputePipelineDescriptor descriptor{};
    descriptor.label = view_of(entry);
    // A null layout makes WebGPU derive one from the shader's bindings. The part for group 0 is
    // fetched below and kept beside the pipeline.
    descriptor.layout = nullptr;
    descriptor.compute.module = module;
    descriptor.compute.entryPoint = view_of(entry);
    pipeline = device.wgpu.DeviceCreateComputePipeline(device.device, &descriptor);
  }
  if (!cached && module != nullptr) device.wgpu.ShaderModuleRelease(module);

  if (pipeline == nullptr || device.error_count != errors_before) {
    // WebGPU hands back an error object rather than null; it is of no use.
    if (pipeline != nullptr) device.wgpu.ComputePipelineRelease(pipeline);
    log_pipeline_error(entry, device.first_error.view());
    return ErrorCode::PipelineFailed;
  }
  WGPUBindGroupLayout layout = device.wgpu.ComputePipelineGetBindGroupLayout(pipeline, 0);
  // Indices are handed out as int32_t with -1 meaning none, so the list must not outgrow that
  // type. Both handles are still owned here and are released on either failure path.
  if (device.pipelines.size() >= static_cast<size_t>(INT32_MAX)) {
    if (layout != nullptr) device.wgpu.BindGroupLayoutRelease(layout);
    device.wgpu.ComputePipelineRelease(pipeline);
    return ErrorCode::OutOfMemory;
  }
  try {
    device.pipelines.push_back(PipelineEntry{pipeline, layout});
  } catch (const std::bad_alloc&) {
    if (layout != nullptr) device.wgpu.BindGroupLayoutRelease(layout);
    device.wgpu.ComputePipelineRelease(pipeline);
    return ErrorCode::OutOfMemory;
  }
  return static_cast<int32_t>(device.pipelines.size() - 1);
}

// With a 40-byte reason and a capacity of 16, 16 bytes are copied and 16 is returned. A null
// message or zero capacity copies nothing and returns 1, so 0 still means success alone. No
// terminator is added.
uint64_t compile_wgsl_check(GpuDevice& device, std::string_view text, std::string_view entry, char* message,
                            uint64_t capacity) {
  const Result<int32_t> built = compile_pipeline(device, text, entry);
  if (built.ok()) return 0;
  std::string_view reason = device.first_error.view();
  if (reason.empty()) reason = "failed";
  const uint64_t copied = message == nullptr ? 0 : (capacity < reason.size() ? capacity : reason.size());
  if (copied != 0) std::memcpy(message, reason.data(), static_cast<size_t>(copied));
  device.pending_error.clear();
  return copied == 0 ? 1 : copied;
}

int32_t find_pipeline(const GpuSession& session, std::string_view label) {
  auto found = session.pipelines.find(label);
  return found == session.pipelines.end() ? -1 : static_cast<int32_t>(found->second);
}

// A known label wins without a look at text or entry, so two different texts must not share a
// label. The label is stored only after a successful build.
Result<int32_t> pipeline_for(GpuSession& session, std::string_view label, std::string_view text,
                             std::string_view entry) {
  try {
    const int32_t known = find_pipeline(session, label);
    if (known >= 0) return known;
    Result<int32_t> built = compile_pipeline(*session.device, text, entry);
    if (!built.ok()) return built.error();
    session.pipelines.emplace(std::string(label), static_cast<uint32_t>(built.value()));
    return built.value();
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
}

// Module "fft", entry "main" and size 128 give the label "fft/main@128". The lookup comes before
// the variant text is assembled, so a hit avoids copying the whole module.
Result<int32_t> variant_pipeline_for(GpuSession& session, std::string_view module, std::string_view module_text,
                                     std::string_view constant, std::string_view entry, uint32_t size) {
  try {
    const std::string label = pipeline_label(module, entry, size);
    const int32_t known = find_pipeline(session, label);
    if (known >= 0) return known;
    Result<std::string> text = workgroup_variant_source(constant, size, text_after_first_line(module_text));
    if (!text.ok()) return text.error();
    return pipeline_for(session, label, text.value(), entry);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
}

}  // namespace pm
