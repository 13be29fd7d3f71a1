// Where the WebGPU implementation is loaded from.
#include <cstring>
#include <initializer_list>

#include "gpu/device.h"

namespace pm {
namespace {

constexpr std::string_view kLibraryFile = "libwgpu_native.so";

}  // namespace

Result<std::string_view> wgpu_library_name(const char* path, char (&out)[kWgpuNameCapacity]) {
  std::string_view given = path ? std::string_view(path) : std::string_view();
  const char* separator = "";
  std::string_view dir;
  std::string_view file;
  if (given.size() >= kLibraryFile.size() && given.ends_with(kLibraryFile)) {
    file = given;  // a full path to the file: used unchanged
  } else if (given.empty()) {
    file = kLibraryFile;  // the dynamic loader searches for it
  } else {
    dir = given;
    if (!given.ends_with('/')) separator = "/";
    file = kLibraryFile;
  }
  size_t sep_len = std::strlen(separator);
  // Sizes are bounded by the address space, so the sum cannot wrap.
  size_t total = dir.size() + sep_len + file.size();
  if (total > kWgpuNameCapacity - 1) return ErrorCode::NameTooLong;
  char* p = out;
  for (std::string_view part : {dir, std::string_view(separator, sep_len), file}) {
    if (part.empty()) continue;
    std::memcpy(p, part.data(), part.size());
    p += part.size();
  }
  *p = '\0';
  return std::string_view(out, total);
}

}  // namespace pm
