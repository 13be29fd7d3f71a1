// The GPU tool exports through the C interface on the software Vulkan
// device: compiling WGSL (the catalogue's modules among it), timing on and
// off, the report of an empty table and the counters of a new engine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pallomir.h"

namespace {

class GpuToolsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    engine_ = pm_create(PALLOMIR_WGPU_DIR);
    ASSERT_NE(engine_, nullptr);
    char adapter[300];
    const std::string text(adapter, pm_adapter(engine_, adapter, sizeof adapter));
    ASSERT_NE(text.find("backend 6)"), std::string::npos) << text;
  }
  static void TearDownTestSuite() { pm_destroy(engine_); }

  static uint64_t compile(const std::string& text, const std::string& entry, std::string* message = nullptr,
                          uint64_t cap = 4096) {
    std::string buf(cap, '\0');
    const uint64_t n = pm_compile_wgsl(engine_, text.data(), text.size(), entry.data(), entry.size(),
                                       cap ? buf.data() : nullptr, cap);
    if (message != nullptr) *message = buf.substr(0, n < cap ? n : cap);
    return n;
  }

  static std::string module_text(int32_t index) {
    std::string text(pm_shader(index, nullptr, 0, nullptr, 0), '\0');
    pm_shader(index, nullptr, 0, text.data(), text.size());
    return text;
  }

  static inline PmEngine* engine_ = nullptr;
};

// Entry points arrive with the stages that dispatch them; until then each
// module text is checked with a probe entry point appended to it.
TEST_F(GpuToolsApi, EveryModuleCompiles) {
  const std::string probe =
      "\n@group(0) @binding(0) var<storage, read_write> pm_probe_out: array<u32>;\n"
      "@compute @workgroup_size(1) fn pm_probe() { pm_probe_out[0] = 1u; }\n";
  for (int32_t i = 0; i < 8; ++i) {
    std::string message;
    EXPECT_EQ(compile(module_text(i) + probe, "pm_probe", &message), 0u) << "module " << i << ": " << message;
  }
  char error[64];
  EXPECT_EQ(pm_error(engine_, error, sizeof error), 0u) << "a clean compile leaves no error";
}

TEST_F(GpuToolsApi, CompileFailureHandsOutTheCompilerMessageOnce) {
  const std::string bad = "@compute @workgroup_size(1) fn main() { let x = ; }";
  std::string message;
  const uint64_t n = compile(bad, "main", &message);
  ASSERT_GT(n, 1u);
  EXPECT_EQ(message.size(), n);
  EXPECT_NE(message.find("error"), std::string::npos) << message;
  char error[1024];
  EXPECT_EQ(pm_error(engine_, error, sizeof error), 0u) << std::string(error, 64);

  // Cut to the capacity (a new text, since a text seen before reuses its
  // module and then fails with the pipeline's message); a capacity of 0
  // still reports failure with 1.
  std::string cut;
  EXPECT_EQ(compile(bad + "\n// again", "main", &cut, 5), 5u);
  EXPECT_EQ(cut, message.substr(0, 5));
  EXPECT_EQ(compile(bad, "main", nullptr, 0), 1u);

  // A good module with an entry point it does not have.
  const std::string good = "@compute @workgroup_size(1) fn main() {}";
  EXPECT_EQ(compile(good, "main"), 0u);
  EXPECT_EQ(compile(good, "main"), 0u) << "the same text again";
  EXPECT_GE(compile(good, "missing"), 1u);
  EXPECT_EQ(pm_error(engine_, error, sizeof error), 0u);
}

TEST_F(GpuToolsApi, ProfileSwitchAndEmptyReport) {
  EXPECT_EQ(pm_profile(engine_, 1), 1) << "the device has timestamp queries";
  EXPECT_EQ(pm_profile(engine_, 0), 1);
  char text[64];
  ASSERT_EQ(pm_profile_report(engine_, text, sizeof text), 38u);
  EXPECT_EQ(std::string(text, 38), "    0.000 ms      0 dispatches  total\n");
  EXPECT_EQ(pm_profile_report(engine_, text, 3), 3u);
  EXPECT_EQ(pm_profile_report(engine_, nullptr, 100), 0u);
}

TEST_F(GpuToolsApi, CountsOfANewEngine) {
  PmEngine* fresh = pm_create(PALLOMIR_WGPU_DIR);
  ASSERT_NE(fresh, nullptr);
  uint32_t counts[4] = {7, 7, 7, 7};
  EXPECT_EQ(pm_gpu_counts(fresh, counts), 0);
  EXPECT_EQ(std::vector<uint32_t>(counts, counts + 4), (std::vector<uint32_t>{0, 0, 0, 0}));
  pm_destroy(fresh);
}

}  // namespace
