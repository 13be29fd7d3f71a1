// Exports of the GPU tools family: the shader catalogue, the WGSL compiler,
// GPU timing and the GPU counters.
#include <cstring>

#include "gpu/shaders.h"
#include "pallomir.h"

extern "C" {

PM_API uint64_t pm_shader(int32_t index, char* name, uint64_t name_cap, char* text, uint64_t text_cap) {
  if (index < 0 || static_cast<uint32_t>(index) >= pm::kShaderModuleCount) return 0;
  const std::string_view module = pm::shader_name(static_cast<uint32_t>(index));
  const std::string_view body = pm::shader_text(static_cast<uint32_t>(index));
  if (name != nullptr && name_cap > 0) {
    const size_t n = name_cap - 1 < module.size() ? static_cast<size_t>(name_cap - 1) : module.size();
    std::memcpy(name, module.data(), n);
    name[n] = '\0';
  }
  if (text != nullptr && text_cap >= body.size()) std::memcpy(text, body.data(), body.size());
  return body.size();
}

}  // extern "C"
