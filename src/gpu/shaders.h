// The shader catalogue: the eight WGSL modules the library carries, the
// shared prefix they begin with, and workgroup-size variants of a module.
//
// A pipeline label is "<module>/<entry>"; a workgroup-size variant appends
// "@<size>". Modules that size some kernels by a constant (FFT_WG in fft and
// so3, SUMS_WG in detector) declare it alone on their first line, so that a
// variant is the module with that line replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace pm {

enum class ShaderModuleId : uint32_t {
  Fft = 0,
  Prep = 1,
  Sphere = 2,
  So3 = 3,
  Detector = 4,
  Mastersph = 5,
  Pca = 6,
  Nlpar = 7,
};

inline constexpr uint32_t kShaderModuleCount = 8;

// Name ("fft", "prep", ...) of a module index; empty outside 0..7.
std::string_view shader_name(uint32_t index);

// Full text of a module index; empty outside 0..7.
std::string_view shader_text(uint32_t index);

inline std::string_view shader_text(ShaderModuleId id) { return shader_text(static_cast<uint32_t>(id)); }

// The prefix shared by every module but fft.
std::string_view shared_wgsl_prefix();

// The text after the first line of a module (what a variant keeps).
std::string_view text_after_first_line(std::string_view text);

// "const <constant>: u32 = <size>u;\n" followed by body: the variant of a
// module whose first line declares <constant>. OutOfMemory when the text
// cannot be allocated.
Result<std::string> workgroup_variant_source(std::string_view constant, uint32_t size, std::string_view body);

// The FFT_WG form used by the fft and so3 variants.
inline Result<std::string> workgroup_variant_source(uint32_t size, std::string_view body) {
  return workgroup_variant_source("FFT_WG", size, body);
}

// "<module>/<entry>", or "<module>/<entry>@<size>" when size is not 0.
std::string pipeline_label(std::string_view module, std::string_view entry, uint32_t size = 0);

}  // namespace pm
