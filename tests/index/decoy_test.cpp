// Decoy orientations of the chance level on the real software device,
// against a CPU copy of their hash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "gpu/test_engine.h"
#include "index/decoys.h"

namespace pm {
namespace {

uint32_t decoy_hash(uint32_t x) {
  const uint32_t v = x * 747796405u + 2891336453u;
  const uint32_t w = ((v >> ((v >> 28) + 4)) ^ v) * 277803737u;
  return (w >> 22) ^ w;
}

double decoy_unit(uint32_t x) { return (decoy_hash(x) >> 8) / 16777216.0; }

// The orientation (w, x, y, z) of item b, draw r.
std::array<double, 4> decoy_orientation(uint32_t b, uint32_t r) {
  const uint32_t s = decoy_hash(b + 1) ^ (r * 0x9e3779b9u);
  const double u1 = decoy_unit(s), a2 = 2 * M_PI * decoy_unit(s + 1), a3 = 2 * M_PI * decoy_unit(s + 2);
  return {std::sqrt(1 - u1) * std::sin(a2), std::sqrt(1 - u1) * std::cos(a2), std::sqrt(u1) * std::sin(a3),
          std::sqrt(u1) * std::cos(a3)};
}

class DecoyTest : public pm_test::GpuTest {};

TEST_F(DecoyTest, PosesMatchTheHashAndKeepTheirPositions) {
  constexpr uint32_t n = 70;  // two workgroups, the second partly idle
  std::vector<float> poses(8 * n);
  for (uint32_t b = 0; b < n; ++b) {
    poses[8 * b + 0] = 0.5f * b - 3;
    poses[8 * b + 1] = -1.25f * b;
    poses[8 * b + 2] = 40.0f + b;
    poses[8 * b + 3] = static_cast<float>(b);
    poses[8 * b + 4] = 1;  // identity, to be replaced
  }
  BufferSlot pose_slot, decoy_slot;
  upload_records(session(), pose_slot, poses.data(), n);
  ensure_buffer(session(), decoy_slot, 32 * (n + 2));
  // Two guard records past the end must stay as written.
  std::vector<float> fill(8 * (n + 2), 7.0f);
  write_buffer(session(), decoy_slot.index, fill.data(), fill.size() * 4);

  for (const uint32_t draw : {0u, 1u, 7u}) {
    ASSERT_EQ(record_decoys(session(), DetP{}, pose_slot.index, decoy_slot.index, n, draw), ErrorCode::None);
    std::vector<float> out(8 * (n + 2));
    schedule_readback(session(), decoy_slot.index, out.data(), out.size() * 4);
    ASSERT_EQ(sync_gpu(session()), ErrorCode::None);
    for (uint32_t b = 0; b < n; ++b) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(out[8 * b + i], poses[8 * b + i]) << draw << " " << b;
      const std::array<double, 4> want = decoy_orientation(b, draw);
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[8 * b + 4 + i], want[i], 1e-5) << draw << " " << b << " " << i;
    }
    for (uint32_t i = 8 * n; i < out.size(); ++i) EXPECT_EQ(out[i], 7.0f) << i;
    if (draw == 0) {
      const float first[4] = {-0.2801f, -0.1036f, -0.6799f, 0.6697f};
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[4 + i], first[i], 1e-4) << i;
    }
  }
  release_buffer_slot(session(), pose_slot);
  release_buffer_slot(session(), decoy_slot);
}

}  // namespace
}  // namespace pm
