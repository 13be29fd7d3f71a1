// The module texts as the build embeds them (cmake/wgsl_embed.cmake writes
// the definitions into the build tree). Read them through gpu/shaders.h.
#pragma once

#include <cstddef>
#include <string_view>

namespace pm::wgsl_data {

struct ModuleText {
  const char* name;
  std::string_view text;
};

inline constexpr size_t kModuleCount = 8;

extern const ModuleText kModules[kModuleCount];
extern const std::string_view kPrefix;

}  // namespace pm::wgsl_data
