// Exports of the GPU tools family: the shader catalogue, the WGSL compiler,
// GPU timing and the GPU counters.
#include <cstring>
#include <new>
#include <string>

#include "engine/engine.h"
#include "gpu/pipelines.h"
#include "gpu/shaders.h"
#include "gpu/timing.h"
#include "pallomir.h"

extern "C" {

// Gives the host the built-in shader texts, a trial WGSL compile, and control over GPU timing and
// counters. The shader lookup needs no engine; the other exports work on the device or GPU session
// of the handle's Engine. Reading the counters also resets them, so the host sees amounts since
// its last read.
PM_API uint64_t pm_shader(int32_t index, char* name, uint64_t name_cap, char* text, uint64_t text_cap) {
  if (index < 0 || static_cast<uint32_t>(index) >= pm::kShaderModuleCount) return 0;
  const std::string_view module = pm::shader_name(static_cast<uint32_t>(index));
  const std::string_view body = pm::shader_text(static_cast<uint32_t>(index));
  if (name != nullptr && name_cap > 0) {
    // One byte is kept for the terminator: with name_cap 8 at most 7 characters are copied and the
    // zero lands no later than name[7].
    const size_t n = name_cap - 1 < module.size() ? static_cast<size_t>(name_cap - 1) : module.size();
    std::memcpy(name, module.data(), n);
    name[n] = '\0';
  }
  // The body is copied whole or not at all, without a terminator. Its size is returned either way,
  // so a first call with null text can size the buffer.
  if (text != nullptr && text_cap >= body.size()) std::memcpy(text, body.data(), body.size());
  return body.size();
}

PM_API uint64_t pm_compile_wgsl(PmEngine* handle, const char* text, uint64_t text_len, const char* entry,
                                uint64_t entry_len, char* err, uint64_t err_cap) {
  pm::Engine& engine = *pm::engine_from(handle);
  const std::string_view source = text == nullptr ? std::string_view{} : std::string_view(text, text_len);
  const std::string_view entry_point = entry == nullptr ? std::string_view{} : std::string_view(entry, entry_len);
  try {
    return pm::compile_wgsl_check(*engine.device, source, entry_point, err, err_cap);
  } catch (const std::bad_alloc&) {
    const std::string_view reason = "failed";
    const uint64_t copied = err == nullptr ? 0 : (err_cap < reason.size() ? err_cap : reason.size());
    if (copied != 0) std::memcpy(err, reason.data(), static_cast<size_t>(copied));
    // Stays non-zero even when no reason could be copied; with err_cap 3 the host gets "fai" and
    // 3.
    return copied == 0 ? 1 : copied;
  }
}

PM_API int32_t pm_profile(PmEngine* handle, int32_t on) {
  pm::Engine& engine = *pm::engine_from(handle);
  return pm::set_timing(*engine.device, on != 0) ? 1 : 0;
}

PM_API uint64_t pm_profile_report(PmEngine* handle, char* buf, uint64_t cap) {
  pm::Engine& engine = *pm::engine_from(handle);
  try {
    const std::string report = pm::take_profile_report(engine.gpu);
    const uint64_t copied = buf == nullptr ? 0 : (cap < report.size() ? cap : report.size());
    if (copied != 0) std::memcpy(buf, report.data(), static_cast<size_t>(copied));
    return copied;
  } catch (const std::bad_alloc&) {
    // Drops the gathered timings when the report cannot be built, so they do not linger after the
    // failed call.
    engine.device->timing_table.clear();
    pm::record_error(engine, "profile_report", pm::ErrorCode::OutOfMemory);
    // All bits set marks failure, since 0 is already the answer for an empty report or a null buf.
    return static_cast<uint64_t>(-1);
  }
}

PM_API int32_t pm_gpu_counts(PmEngine* handle, uint32_t* counts) {
  pm::Engine& engine = *pm::engine_from(handle);
  if (counts == nullptr) return 0;
  pm::GpuCounts& c = engine.gpu.counts;
  counts[0] = c.dispatches;
  counts[1] = c.flushes;
  counts[2] = c.readbacks;
  counts[3] = c.syncs;
  // c refers to the engine's own counters, so this resets them. A null counts returned earlier and
  // left them running.
  c = pm::GpuCounts{};
  return 0;
}

}  // extern "C"
