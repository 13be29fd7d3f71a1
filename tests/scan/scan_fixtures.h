// Small scan files made on the fly, and a temporary folder to hold them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scan/open_scan.h"
#include "scan/scan.h"
#include "support/sample_files.h"

namespace pm::test {

inline std::string testdata(const std::string& rel) { return pm::testing::sample_folder() + "/" + rel; }

class TempDir {
 public:
  // mkdtemp replaces the X's inside `tmpl` itself, so afterwards the string holds the name of the
  // folder it created.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pm-scan-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Little-endian byte builder.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) { b.push_back(v); return *this; }
  // Lowest byte first: 0x01020304 is appended as 04 03 02 01.
  Bytes& u32(uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); return *this; }
  Bytes& u64(uint64_t v) { for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i))); return *this; }
  Bytes& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  // Copies the bit pattern, so NaN payloads and signed zeros reach the file unchanged.
  Bytes& f64(double d) { uint64_t v; std::memcpy(&v, &d, 8); return u64(v); }
  Bytes& fill(size_t n, uint8_t v = 0) { b.insert(b.end(), n, v); return *this; }
  Bytes& raw(const std::vector<uint8_t>& more) { b.insert(b.end(), more.begin(), more.end()); return *this; }
  size_t size() const { return b.size(); }
  // Overwrites bytes already appended, for a field whose value is known only later; `b` must
  // already reach at + 4.
  void put_u32_at(size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i)); }
  void put_u64_at(size_t at, uint64_t v) { for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i)); }
};

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Binary mode keeps the bytes as given, and trunc replaces an earlier file of that name.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Builds a Scan from one or more paths, as opening does.
inline Result<std::unique_ptr<Scan>> build(std::vector<std::string> paths,
                                           ScanOpenOptions options = {}) {
  // The views borrow from `paths`, which stays alive until this function returns.
  std::vector<std::string_view> views(paths.begin(), paths.end());
  return build_scan(views, options);
}

// Pattern i of a fixture: byte j is (i * 7 + j) mod 251, so every pattern
// differs from its neighbours.
inline uint8_t fixture_byte(uint64_t pattern, uint64_t j) {
  // Pattern 40 starts at 280 mod 251 = 29. As 251 is prime, two patterns are equal only when their
  // numbers differ by a multiple of 251, and a shift by a power of two, such as 4096 bytes,
  // changes the value too.
  return static_cast<uint8_t>((pattern * 7 + j) % 251);
}

}  // namespace pm::test
