/*
 * Gives bounds-checked access to the embedded WGSL modules and builds the text and labels of their
 * workgroup-size variants. A variant is made by dropping a module's first line and putting a new
 * constant declaration before the rest.
 */
#include "gpu/shaders.h"

#include <new>

#include "gpu/shader_catalogue_data.h"

namespace pm {

// The accessors check against one count while the array is sized by the other, so the two must
// agree.
static_assert(wgsl_data::kModuleCount == kShaderModuleCount);

std::string_view shader_name(uint32_t index) {
  if (index >= kShaderModuleCount) return {};
  return wgsl_data::kModules[index].name;
}

std::string_view shader_text(uint32_t index) {
  if (index >= kShaderModuleCount) return {};
  return wgsl_data::kModules[index].text;
}

std::string_view shared_wgsl_prefix() { return wgsl_data::kPrefix; }

// Text without a newline is all first line, so the result is empty.
std::string_view text_after_first_line(std::string_view text) {
  const size_t eol = text.find('\n');
  return eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
}

Result<std::string> workgroup_variant_source(std::string_view constant, uint32_t size, std::string_view body) {
  try {
    std::string text;
    const std::string digits = std::to_string(size);
    // The literals take 6, 8 and 3 bytes; FFT_WG with size 64 adds 25 bytes before the body.
    text.reserve(6 + constant.size() + 8 + digits.size() + 3 + body.size());
    text.append("const ").append(constant).append(": u32 = ").append(digits).append("u;\n").append(body);
    return text;
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
}

// Allocation failure is thrown to the caller here, not returned as an error.
std::string pipeline_label(std::string_view module, std::string_view entry, uint32_t size) {
  std::string label;
  label.append(module).append("/").append(entry);
  if (size != 0) label.append("@").append(std::to_string(size));
  return label;
}

}  // namespace pm
