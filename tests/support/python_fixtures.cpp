/*
 * Runs a fixture script at its first request and remembers the outcome, so later requests in the
 * same process only look it up. The record sits in a function-local static, whose destructor
 * removes the recorded directories at exit. A failed run is recorded as an empty string, so it is
 * not tried again.
 */
#include "support/python_fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace pm::testing {

namespace {

// The directories made by this process, removed when it exits.
struct MadeDirs {
  std::map<std::string, std::string> by_script;
  ~MadeDirs() {
    std::error_code ec;
    for (auto& [script, dir] : by_script) {
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  }
};

}  // namespace

std::string python_fixture_dir(const std::string& script) {
  static MadeDirs dirs;
  auto& made = dirs.by_script;
  auto it = made.find(script);
  if (it != made.end()) return it->second;
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(PALLOMIR_BINARY_DIR) / "fixtures" /
                       (fs::path(script).stem().string() + "-" + std::to_string(getpid()));
  std::error_code ec;
  // Process ids are reused, so an earlier run may have left files under this very name.
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  const std::string cmd = std::string("'") + PALLOMIR_PYTHON + "' -B '" + PALLOMIR_TEST_SOURCE_DIR +
                          "/fixtures/" + script + "' '" + dir.string() + "'";
  const int rc = std::system(cmd.c_str());
  const std::string result = rc == 0 ? dir.string() : std::string();
  made[script] = result;
  return result;
}

}  // namespace pm::testing
