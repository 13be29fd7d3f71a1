// Test files for the HDF5 reader, written by the real HDF5 library through
// h5py (tests/support/make_hdf5_fixtures.py) once per build directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

#include "io/cached_file.h"
#include "io/hdf5.h"
#include "support/sample_files.h"

namespace pm::testing {

// What the fixture set depends on: the script's text and which sample files
// exist with their sizes (the script copies what h5py reads from them), so a
// set made without the samples is made again once they appear.
inline std::string hdf5_fixture_key(const std::string& script_text, const std::string& samples) {
  std::string key = script_text;
  key += '\0';
  std::error_code ec;
  if (!std::filesystem::is_directory(samples, ec)) return key + "no samples";
  std::vector<std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(samples, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec)) continue;
    const uint64_t size = it->file_size(size_ec);
    files.push_back(std::filesystem::relative(it->path(), samples, size_ec).string() + "=" +
                    std::to_string(size));
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) key += f + "\n";
  return key;
}

// The directory holding the fixtures; made on first use and named after a
// hash of hdf5_fixture_key, so that a changed script or sample folder makes
// fresh files. Test programs run in parallel, so each writes into its own
// temporary directory and renames it into place; the loser of a race drops
// its copy.
inline const std::string& hdf5_fixture_dir() {
  static const std::string dir = [] {
    std::string script = std::string(PALLOMIR_TEST_SOURCE_DIR) + "/support/make_hdf5_fixtures.py";
    std::ifstream in(script, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string samples = sample_folder();
    std::string final_dir = std::string(PALLOMIR_BINARY_DIR) + "/hdf5_fixtures-" +
                            std::to_string(std::hash<std::string>{}(hdf5_fixture_key(text, samples)) %
                                           1000000007u);
    if (std::filesystem::exists(final_dir + "/done")) return final_dir;
    std::string tmpl = final_dir + ".tmp.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    std::string tmp = mkdtemp(buf.data());
    std::string cmd = std::string(PALLOMIR_PYTHON) + " '" + script + "' '" + tmp + "' '" + samples + "'";
    int rc = std::system(cmd.c_str());
    std::error_code ec;
    if (rc != 0) {
      ADD_FAILURE() << "fixture script failed: " << cmd;
      std::filesystem::remove_all(tmp, ec);
      return final_dir;
    }
    std::filesystem::rename(tmp, final_dir, ec);
    if (ec) std::filesystem::remove_all(tmp, ec);
    // build/hdf5_fixtures points at the newest set (the fuzz seeds name it);
    // a run without the samples leaves a set made with them in place.
    std::string link = std::string(PALLOMIR_BINARY_DIR) + "/hdf5_fixtures";
    if (!samples_present() && std::filesystem::exists(link, ec)) return final_dir;
    std::string link_tmp = link + ".link." + std::to_string(getpid());
    std::filesystem::create_directory_symlink(final_dir, link_tmp, ec);
    if (!ec) std::filesystem::rename(link_tmp, link, ec);
    if (ec) std::filesystem::remove(link_tmp, ec);
    return final_dir;
  }();
  return dir;
}

inline std::string fixture(const std::string& name) { return hdf5_fixture_dir() + "/" + name; }

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A file written for one test and removed after it.
class ScratchFile {
 public:
  explicit ScratchFile(const std::vector<uint8_t>& bytes) {
    char name[] = "/tmp/pm_hdf5_XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    FILE* f = fdopen(fd, "wb");
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An opened HDF5 file; h5 points at file, so the record stays where it is made.
struct OpenedH5 {
  CachedFile file;
  Hdf5File h5;
  ErrorCode open_error = ErrorCode::None;

  explicit OpenedH5(const std::string& path) {
    auto f = open_cached(path);
    if (!f.ok()) {
      open_error = f.error();
      return;
    }
    file = f.take();
    open_error = hdf5_open(file, h5);
  }
  OpenedH5(const OpenedH5&) = delete;
  OpenedH5& operator=(const OpenedH5&) = delete;

  uint64_t path(std::string_view p) {
    auto r = hdf5_resolve_path(h5, p);
    EXPECT_TRUE(r.ok()) << p << ": " << error_name(r.error());
    return r.ok() ? r.value() : kHdf5Undefined;
  }
};

// The value every numeric fixture dataset holds at element i.
inline double fixture_value(uint64_t i) { return static_cast<double>((i * 7 + 3) % 101); }

}  // namespace pm::testing
