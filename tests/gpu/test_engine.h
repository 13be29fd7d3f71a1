// An engine on the real software device for the GPU tests, with access to
// its internals. Creation asserts a Vulkan adapter, so a fallback "null"
// adapter (on which shaders do nothing) can never pass a test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/engine.h"
#include "gpu/buffers.h"
#include "gpu/device.h"
#include "gpu/dispatch.h"
#include "gpu/pipelines.h"
#include "gpu/session.h"
#include "gpu/shaders.h"
#include "gpu/submit.h"
#include "pallomir.h"

namespace pm_test {

inline PmEngine* create_vulkan_engine() {
  PmEngine* handle = pm_create(PALLOMIR_WGPU_DIR);
  if (handle == nullptr) {
    char why[512];
    const uint64_t n = pm_create_error(why, sizeof why);
    ADD_FAILURE() << "pm_create failed: " << std::string(why, n);
    return nullptr;
  }
  const std::string_view adapter = pm::engine_from(handle)->device->adapter_text.view();
  EXPECT_NE(adapter.find("backend 6)"), std::string_view::npos) << "not a Vulkan adapter: " << adapter;
  return handle;
}

// One engine per test suite: device set-up costs about 100 ms.
class GpuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { handle_ = create_vulkan_engine(); }
  static void TearDownTestSuite() {
    pm_destroy(handle_);
    handle_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(handle_, nullptr);
    // Start each test from a quiet session.
    ASSERT_EQ(pm::sync_gpu(session()), pm::ErrorCode::None);
    char drain[1024];
    while (pm_error(handle_, drain, sizeof drain) != 0) {
    }
    session().counts = pm::GpuCounts{};
  }

  static PmEngine* handle() { return handle_; }
  static pm::Engine& engine() { return *pm::engine_from(handle_); }
  static pm::GpuSession& session() { return engine().gpu; }
  static pm::GpuDevice& device() { return *engine().device; }

  // The engine error text handed out by pm_error.
  static std::string take_error() {
    char text[1024];
    const uint64_t n = pm_error(handle_, text, sizeof text);
    return std::string(text, n);
  }

  static inline PmEngine* handle_ = nullptr;
};

}  // namespace pm_test
