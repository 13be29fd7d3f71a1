// A fresh engine on the software device for each test of the C interface.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "pallomir.h"

namespace pm::testing {

class ApiEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = pm_create(PALLOMIR_WGPU_DIR);
    if (engine_ == nullptr) {
      char buf[600];
      FAIL() << std::string(buf, pm_create_error(buf, sizeof buf));
    }
  }
  void TearDown() override { pm_destroy(engine_); }

  // The recorded error text, handed out (and so emptied) by pm_error.
  std::string error() {
    char buf[1100];
    return std::string(buf, pm_error(engine_, buf, sizeof buf));
  }

  PmEngine* engine_ = nullptr;
};

}  // namespace pm::testing
