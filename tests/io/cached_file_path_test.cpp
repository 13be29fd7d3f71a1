#include <gtest/gtest.h>

#include <string>

#include "io/cached_file.h"

namespace pm {
namespace {

// A path with a NUL inside names no file, even when the bytes before the NUL
// name one.
TEST(CachedFilePath, EmbeddedNulIsFileNotFound) {
  const std::string real = std::string(PALLOMIR_TESTDATA) + "/README.md";
  ASSERT_TRUE(open_cached(real).ok());
  std::string with_nul = real;
  with_nul.push_back('\0');
  with_nul += "/anything";
  EXPECT_EQ(open_cached(with_nul).error(), ErrorCode::FileNotFound);
}

}  // namespace
}  // namespace pm
