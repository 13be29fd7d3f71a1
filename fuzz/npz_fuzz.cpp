// Feeds arbitrary bytes to the .npz directory reader, every member read and
// the .npy header parser.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "io/cached_file.h"
#include "io/npz.h"

namespace {

// The process id keeps fuzzers running side by side from overwriting each other's file; within one
// process every input reuses the path.
std::string scratch_path() {
  static const std::string path = "/tmp/pallomir-npz-fuzz-" + std::to_string(getpid()) + ".npz";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    // A heap copy is needed because parse_npy takes ownership of its buffer. An empty input still
    // gets a one-byte block.
    auto copy = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
    if (size) std::memcpy(copy.get(), data, size);
    pm::Result<pm::NpyArray> npy = pm::parse_npy(std::move(copy), size);
    if (npy.ok()) {
      const pm::NpyArray& a = npy.value();
      const uint64_t n = a.count() < 64 ? a.count() : 64;
      for (uint64_t i = 0; i < n; ++i) (void)pm::npy_value(a, i);
    }
  }

  const std::string path = scratch_path();
  // "wb" truncates, so no bytes of a longer earlier input remain.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  pm::Result<pm::CachedFile> file = pm::open_cached(path);
  if (!file.ok()) return 0;
  pm::CachedFile cached = file.take();
  pm::Result<pm::NpzArchive> archive = pm::read_npz_directory(cached);
  if (archive.ok()) {
    pm::NpzArchive a = archive.take();
    // Member reads go through this pointer, so it is set before the loop, and cached has to
    // outlive them.
    a.file = &cached;
    for (size_t i = 0; i < a.entries.size() && i < 16; ++i) {
      const std::string& name = a.entries[i].name;
      // Four characters are cut off below, so "grain.npy" is looked up as "grain"; a shorter name
      // would make the subtraction wrap.
      if (name.size() < 4) continue;
      auto member = pm::npz_read_array(a, std::string_view(name).substr(0, name.size() - 4));
      // A read can succeed without an array, so both levels are tested before use.
      if (member.ok() && member.value().has_value()) {
        const pm::NpyArray& arr = *member.value();
        const uint64_t n = arr.count() < 64 ? arr.count() : 64;
        for (uint64_t k = 0; k < n; ++k) (void)pm::npy_value(arr, k);
        (void)pm::json_number({reinterpret_cast<const char*>(arr.data), arr.data_len}, "halfw");
      }
    }
    // The archive still points at cached, so it is freed before the file closes.
    pm::free_npz_archive(a);
  }
  pm::close_cached(cached);
  return 0;
}
