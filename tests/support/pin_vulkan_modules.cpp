// Sanitizer runs only. The Vulkan loader (and the loader's own library,
// unloaded by the WebGPU implementation) dlclose their drivers and layers
// when the last instance goes; a leak report about memory they allocated then
// names no module and cannot be told apart from the library's own. Keeping
// them mapped lets tests/lsan.supp name them.
#if defined(__SANITIZE_ADDRESS__)

#include <dlfcn.h>
#include <glob.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

void pin(const std::string& library) {
  // NODELETE keeps the module mapped after every later dlclose.
  dlopen(library.c_str(), RTLD_LAZY | RTLD_NODELETE);
}

void pin_manifests(const char* pattern) {
  glob_t found{};
  if (glob(pattern, 0, nullptr, &found) != 0) return;
  for (size_t i = 0; i < found.gl_pathc; ++i) {
    std::ifstream in(found.gl_pathv[i]);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    const std::string key = "\"library_path\"";
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
      size_t open = s.find('"', s.find(':', at + key.size()));
      size_t close = open == std::string::npos ? open : s.find('"', open + 1);
      if (close != std::string::npos) pin(s.substr(open + 1, close - open - 1));
    }
  }
  globfree(&found);
}

__attribute__((constructor)) void pin_vulkan_modules() {
  pin("libvulkan.so.1");
  for (const char* dir : {"/usr/share/vulkan", "/etc/vulkan"}) {
    for (const char* kind : {"icd.d", "implicit_layer.d"}) {
      pin_manifests((std::string(dir) + "/" + kind + "/*.json").c_str());
    }
  }
}

}  // namespace

#endif
