// Shared fixtures of the preparation tests: scan files written on the fly
// and the raw patterns of a sample scan.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "scan/open_scan.h"
#include "scan/raw_patterns.h"

namespace pm::test {

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pm-prep-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// An EDAX file (version 3, stating the map shape) of rows × cols patterns of
// height × width samples; `patterns` holds them all. Named .up1 it reads as
// 8-bit samples, named .up2 as 16-bit ones.
inline std::vector<uint8_t> edax_file(uint32_t rows, uint32_t cols, uint32_t height, uint32_t width,
                                      const std::vector<uint8_t>& patterns) {
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  u32(3);
  u32(width);
  u32(height);
  u32(42);
  b.push_back(1);
  u32(cols);
  u32(rows);
  b.push_back(0);
  b.resize(42, 0);  // steps left 0
  b.insert(b.end(), patterns.begin(), patterns.end());
  return b;
}

// The raw 8-bit pattern of one cell of a sample scan.
inline std::vector<uint8_t> nickel_pattern_bytes(const std::string& path, uint64_t cell) {
  std::vector<std::string_view> paths{path};
  auto scan = build_scan(paths, {});
  if (!scan.ok()) {
    ADD_FAILURE() << "cannot open " << path << ": " << error_name(scan.error());
    return {};
  }
  std::vector<uint8_t> out(pattern_bytes(scan.value()->header));
  EXPECT_EQ(read_scan_patterns(*scan.value(), &cell, 1, out.data(), out.size()), ErrorCode::None);
  return out;
}

}  // namespace pm::test
