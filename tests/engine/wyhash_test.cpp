// Wyhash against the published test vectors of final version 4 (the
// reference test program hashes each message with its row number as seed),
// plus lengths that take each branch of the algorithm.
#include "engine/wyhash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Vector {
  const char* message;
  uint64_t seed;
  uint64_t expected;
};

TEST(Wyhash, PublishedVectors) {
  const std::vector<Vector> vectors = {
      {"", 0, 0x93228a4de0eec5a2ull},
      {"a", 1, 0xc5bac3db178713c4ull},
      {"abc", 2, 0xa97f2f7b1d9b3314ull},
      {"message digest", 3, 0x786d1f1df3801df4ull},
      {"abcdefghijklmnopqrstuvwxyz", 4, 0xdca5a8138ad37c87ull},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 5, 0xb9e734f117cfaf70ull},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", 6,
       0x6cc5eab49a92d617ull},
      // Seed 0, as the shader-module cache uses it.
      {"a", 0, 0xaced12527fe5bff8ull},
      {"abc", 0, 0x989b4a209c1011c9ull},
      {"message digest", 0, 0x309ab4c045215e8full},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(pm::wyhash(std::string_view(v.message), v.seed), v.expected)
        << "message \"" << v.message << "\" seed " << v.seed;
  }
}

// Every length up to 100 reads only its own bytes: hashing a prefix of a
// longer buffer equals hashing a copy of exactly that prefix, and no two
// lengths collide.
TEST(Wyhash, LengthsReadOnlyTheirBytes) {
  std::string buffer(200, '\0');
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 37 + 11);
  std::vector<uint64_t> seen;
  for (size_t len = 0; len <= 100; ++len) {
    const std::string exact = buffer.substr(0, len);
    const uint64_t h = pm::wyhash(buffer.data(), len, 0);
    EXPECT_EQ(h, pm::wyhash(exact.data(), exact.size(), 0)) << len;
    for (uint64_t other : seen) EXPECT_NE(h, other) << len;
    seen.push_back(h);
  }
}

}  // namespace
