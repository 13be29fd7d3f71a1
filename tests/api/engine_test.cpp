// The engine frame through the C interface: creation on the software Vulkan
// device, the library path rules, the creation error text, destruction.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pallomir.h"

extern "C" int pallomir_header_check_c(void);
extern char** environ;

namespace {

const std::string kWgpuDir = PALLOMIR_WGPU_DIR;
constexpr int kChildRan = 42;
const std::string kStandinDir = std::string(PALLOMIR_BINARY_DIR) + "/tests/standin/";

std::string creation_text() {
  char buf[600];
  uint64_t n = pm_create_error(buf, sizeof buf);
  return std::string(buf, n);
}

std::string adapter_text(PmEngine* engine) {
  char buf[300];
  uint64_t n = pm_adapter(engine, buf, sizeof buf);
  return std::string(buf, n);
}

// A real software Vulkan adapter, never Dawn's Null backend.
void expect_vulkan(PmEngine* engine) {
  std::string text = adapter_text(engine);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.find(", backend 6)"), std::string::npos) << text;
  EXPECT_EQ(text.back(), ')');
}

TEST(Version, IsStaticTextWithNul) {
  const char* v = pm_version();
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "0.1.0");
  EXPECT_EQ(v, pm_version());
}

TEST(Header, CompilesAndLinksAsC) { EXPECT_EQ(pallomir_header_check_c(), 1); }

TEST(Create, AcceptsEveryFormOfTheLibraryPath) {
  const std::vector<std::string> paths = {
      kWgpuDir,                              // a directory
      kWgpuDir + "/",                        // the same with a trailing slash
      kWgpuDir + "/libwgpu_native.so",       // the file itself
      kWgpuDir + "/../adapter//",            // any directory spelling
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    PmEngine* engine = pm_create(path.c_str());
    ASSERT_NE(engine, nullptr) << creation_text();
    EXPECT_EQ(pm_create_error(nullptr, 100), 0u);
    char buf[8];
    EXPECT_EQ(pm_create_error(buf, sizeof buf), 0u) << "emptied when pm_create started";
    expect_vulkan(engine);
    pm_destroy(engine);
  }
}

// The empty path goes through the loader's search path, which is read when a
// process starts: the case runs in a child of this program with
// LD_LIBRARY_PATH set (and once without, where nothing can be found). The
// child does its check before main and leaves with kChildRan when it holds.
// A fresh process also keeps an adapter loaded by an earlier test of this
// program from being found by its plain name.
__attribute__((constructor)) void empty_path_child() {
  const char* expect = std::getenv("PALLOMIR_EMPTY_PATH_EXPECT");
  if (expect == nullptr) return;
  PmEngine* engine = pm_create(std::strcmp(expect, "missing-null") == 0 ? nullptr : "");
  char buf[600];
  uint64_t n = 0;
  bool ok = false;
  if (std::strcmp(expect, "found") == 0) {
    n = engine ? pm_adapter(engine, buf, sizeof buf) : 0;
    ok = engine != nullptr && std::string(buf, n).find(", backend 6)") != std::string::npos;
  } else {
    n = pm_create_error(buf, sizeof buf);
    ok = engine == nullptr && std::string(buf, n) == "GPU init failed: FileNotFound";
  }
  if (engine) pm_destroy(engine);
  std::fflush(stdout);
  std::_Exit(ok ? kChildRan : 1);
}

int run_child(const std::string& expect, const std::string& ld_path) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) == 0) continue;
    if (std::strncmp(*e, "PALLOMIR_EMPTY_PATH_EXPECT=", 27) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back("PALLOMIR_EMPTY_PATH_EXPECT=" + expect);
  if (!ld_path.empty()) env.push_back("LD_LIBRARY_PATH=" + ld_path);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Create, EmptyPathUsesLoaderSearch) {
  EXPECT_EQ(run_child("found", kWgpuDir), kChildRan);
  EXPECT_EQ(run_child("missing", ""), kChildRan);
}

// Without LD_LIBRARY_PATH pointing at the adapter the plain name is not found.
TEST(Create, NullPathIsTakenAsEmpty) { EXPECT_EQ(run_child("missing-null", ""), kChildRan); }

TEST(Create, FailuresLeaveTheirCreationText) {
  struct Case {
    std::string path;
    const char* text;
  };
  const std::string long_dir = "/tmp/" + std::string(4090 - 5, 'd');  // joined name > 4095
  const Case cases[] = {
      {"/nonexistent-pallomir-dir", "GPU init failed: FileNotFound"},
      {"/nonexistent-pallomir-dir/libwgpu_native.so", "GPU init failed: FileNotFound"},
      {"short-not-a-dir/", "GPU init failed: FileNotFound"},
      {long_dir, "GPU init failed: NameTooLong"},
      {long_dir + "/libwgpu_native.so", "GPU init failed: NameTooLong"},
      {kStandinDir + "missing_symbol", "GPU init failed: MissingSymbol"},
      {kStandinDir + "no_instance", "GPU init failed: NoInstance"},
      {kStandinDir + "no_adapter", "GPU init failed: NoAdapter"},
      {kStandinDir + "no_device", "GPU init failed: NoDevice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    EXPECT_EQ(pm_create(c.path.c_str()), nullptr);
    EXPECT_EQ(creation_text(), c.text);
    EXPECT_EQ(creation_text(), c.text) << "the text stays until the next pm_create";
  }
}

TEST(CreateError, CutCopyAndEmptying) {
  ASSERT_EQ(pm_create((kStandinDir + "no_adapter").c_str()), nullptr);
  const std::string full = "GPU init failed: NoAdapter";
  char buf[64];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(pm_create_error(buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 6), "GPU i#") << "no NUL and nothing past the capacity";
  EXPECT_EQ(pm_create_error(buf, 0), 0u);
  EXPECT_EQ(pm_create_error(buf, sizeof buf), full.size());
  EXPECT_EQ(std::string(buf, full.size()), full);

  PmEngine* engine = pm_create(kWgpuDir.c_str());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(pm_create_error(buf, sizeof buf), 0u);
  pm_destroy(engine);
}

TEST(Destroy, NullAndRecreateInOneProcess) {
  pm_destroy(nullptr);
  for (int round = 0; round < 3; ++round) {
    PmEngine* engine = pm_create(kWgpuDir.c_str());
    ASSERT_NE(engine, nullptr) << creation_text();
    expect_vulkan(engine);
    pm_destroy(engine);
  }
}

TEST(Create, TwoEnginesAtOnce) {
  PmEngine* a = pm_create(kWgpuDir.c_str());
  PmEngine* b = pm_create(kWgpuDir.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(adapter_text(a), adapter_text(b));
  pm_destroy(a);
  expect_vulkan(b);
  pm_destroy(b);
}

TEST(Engine, NewEngineHasNoErrorAndAdapterCutCopy) {
  PmEngine* engine = pm_create(kWgpuDir.c_str());
  ASSERT_NE(engine, nullptr);
  char buf[300];
  EXPECT_EQ(pm_error(engine, buf, sizeof buf), 0u);

  std::string full = adapter_text(engine);
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(pm_adapter(engine, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 5), full.substr(0, 4) + "#");
  EXPECT_EQ(pm_adapter(engine, buf, 0), 0u);
  EXPECT_EQ(adapter_text(engine), full) << "the adapter text is not consumed";
  pm_cancel(engine);  // nothing runs: no effect beyond the flag
  EXPECT_EQ(pm_error(engine, buf, sizeof buf), 0u);
  pm_destroy(engine);
}

}  // namespace
