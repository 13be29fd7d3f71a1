// Reading ahead as a black box: the next batch's patterns are read while the
// GPU works on the current one, so a file changed after that read does not
// reach the batch, while a batch whose cells differ from the read-ahead list
// is read anew.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "index/match_fixture.h"

namespace pm_test {
namespace {

class ReadAhead : public MatchTest {};

constexpr uint32_t kRows = 8, kCols = 12, kSide = 60, kPixels = kSide * kSide;
constexpr long kHeader = 16;

// Copies the stored patterns of cells [from, from + count) over those of
// [to, to + count) in the up1 file.
void copy_patterns(const std::string& path, const std::vector<uint8_t>& bytes, uint64_t from, uint64_t to,
                   uint64_t count) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(kHeader + static_cast<long>(to * kPixels));
  f.write(reinterpret_cast<const char*>(bytes.data() + from * kPixels), static_cast<std::streamsize>(count * kPixels));
}

TEST_F(ReadAhead, TheNextBatchIsReadDuringTheStepBefore) {
  if (!add_nickel()) GTEST_SKIP() << pm::testing::samples_missing_text();
  configure(R"({"toy_rows":8,"toy_cols":12})");
  const ToyTruth truth = synthesize();
  const float* set = reinterpret_cast<const float*>(engine().source.patterns.get());
  std::vector<uint8_t> bytes(uint64_t{kRows} * kCols * kPixels);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(std::lround(std::clamp(set[i], 0.0f, 255.0f)));
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("read_ahead_" + std::to_string(getpid()) + ".up1")).string();
  {
    std::ofstream f(path, std::ios::binary);
    const int32_t header[4] = {1, kSide, kSide, kHeader};
    f.write(reinterpret_cast<const char*>(header), sizeof header);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  configure(R"({"map_rows":8,"map_cols":12,"batch":32,"static_background":"none"})");
  ASSERT_EQ(pm_open_scan(handle(), path.data(), path.size()), 0) << take_error();
  ASSERT_EQ(pm_index_begin(handle()), 0) << take_error();
  const pm::CellResults& results = engine().cell_results;

  // Cells whose truths are far enough apart to tell the copies from the cells.
  auto apart = [&](uint64_t a, uint64_t b) { return error_deg(0, &truth.q[4 * a], &truth.q[4 * b]) > 3.0; };

  EXPECT_EQ(pm_index_step(handle()), 64);
  copy_patterns(path, bytes, 64, 32, 32);  // after the read ahead of cells 32..63
  EXPECT_EQ(pm_index_step(handle()), 32);
  int told = 0;
  for (uint64_t c = 32; c < 64; ++c) {
    if (!apart(c, c + 32)) continue;
    ++told;
    EXPECT_LT(error_deg(0, &results.orientation[4 * c], &truth.q[4 * c]), 1.0) << "cell " << c;
  }
  EXPECT_GT(told, 8);

  copy_patterns(path, bytes, 0, 64, 32);
  configure(R"({"batch":16})");
  EXPECT_EQ(pm_index_step(handle()), 16);  // cells 64..79, not the list read ahead
  told = 0;
  for (uint64_t c = 64; c < 80; ++c) {
    if (!apart(c, c - 64)) continue;
    ++told;
    EXPECT_LT(error_deg(0, &results.orientation[4 * c], &truth.q[4 * (c - 64)]), 1.0) << "cell " << c;
  }
  EXPECT_GT(told, 4);
  pm_close_scan(handle());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace pm_test
