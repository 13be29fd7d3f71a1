// pm_shader through the C interface: the size query, the cut name with its
// NUL, the whole-or-nothing text copy, and indices outside the catalogue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pallomir.h"

namespace {

TEST(ShaderApi, EveryModuleByIndex) {
  const char* names[] = {"fft", "prep", "sphere", "so3", "detector", "mastersph", "pca", "nlpar"};
  for (int32_t i = 0; i < 8; ++i) {
    const uint64_t len = pm_shader(i, nullptr, 0, nullptr, 0);
    ASSERT_GT(len, 0u) << i;
    char name[16];
    std::memset(name, 'x', sizeof name);
    std::string text(len, '\0');
    EXPECT_EQ(pm_shader(i, name, sizeof name, text.data(), len), len);
    EXPECT_STREQ(name, names[i]);
    EXPECT_EQ(text.find('\0'), std::string::npos) << "module " << i << " holds a NUL";
    // Every module but fft carries the quaternion product of the shared prefix.
    EXPECT_EQ(text.find("fn qmul(") != std::string::npos, i != 0) << names[i];
  }
}

TEST(ShaderApi, CutNameAndShortTextBuffer) {
  const uint64_t len = pm_shader(3, nullptr, 0, nullptr, 0);
  char name[4] = {'a', 'b', 'c', 'd'};
  std::vector<char> text(len, '#');
  EXPECT_EQ(pm_shader(3, name, 3, text.data(), len - 1), len);
  EXPECT_EQ(std::string(name, 3), std::string("so\0", 3));
  EXPECT_EQ(name[3], 'd') << "wrote past the name capacity";
  EXPECT_EQ(std::string(text.begin(), text.end()), std::string(len, '#')) << "short buffer must stay untouched";

  // A name capacity of 1 leaves only the NUL; 0 writes nothing.
  EXPECT_EQ(pm_shader(3, name, 1, nullptr, 0), len);
  EXPECT_EQ(name[0], '\0');
  name[0] = 'q';
  EXPECT_EQ(pm_shader(3, name, 0, nullptr, 0), len);
  EXPECT_EQ(name[0], 'q');
}

TEST(ShaderApi, IndexOutsideCatalogueWritesNothing) {
  for (int32_t index : {8, -1, 1000, INT32_MIN}) {
    char name[8] = "keep";
    char text[8] = "keep";
    EXPECT_EQ(pm_shader(index, name, sizeof name, text, sizeof text), 0u) << index;
    EXPECT_STREQ(name, "keep");
    EXPECT_STREQ(text, "keep");
  }
}

}  // namespace
