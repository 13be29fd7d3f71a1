// The shared sample files. A user's clone has no ../shared/, so every test
// that reads them gets their paths here and skips when the folder is absent.
// PALLOMIR_SAMPLES in the environment of a test program points elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace pm::testing {

// The sample folder the test programs read: PALLOMIR_SAMPLES when set, else
// the build's PALLOMIR_TESTDATA.
inline std::string sample_folder() {
  const char* env = std::getenv("PALLOMIR_SAMPLES");
  return (env != nullptr && *env != '\0') ? std::string(env) : std::string(PALLOMIR_TESTDATA);
}

inline bool samples_present() {
  std::error_code ec;
  return std::filesystem::is_directory(sample_folder(), ec);
}

inline std::string samples_missing_text() {
  return "sample files not found at " + sample_folder() +
         ": they live in ../shared/testdata beside the project";
}

// The path of `rel` inside the sample folder, or nothing when the folder is
// absent.
inline std::optional<std::string> sample_path(const std::string& rel) {
  if (!samples_present()) return std::nullopt;
  return sample_folder() + "/" + rel;
}

}  // namespace pm::testing

// Skips the test when the sample folder is absent. Every test that reads the
// sample folder begins with this or with PM_SAMPLE.
#define PM_REQUIRE_SAMPLES() \
  if (!::pm::testing::sample_path("")) GTEST_SKIP() << ::pm::testing::samples_missing_text()

// Declares `var` as the path of a sample file, or skips the test when the
// sample folder is absent. Use at the top level of a test body.
#define PM_SAMPLE(var, rel)                                                \
  const auto var##_found = ::pm::testing::sample_path(rel);               \
  if (!var##_found) GTEST_SKIP() << ::pm::testing::samples_missing_text(); \
  const std::string var = *var##_found
