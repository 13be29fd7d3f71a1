// The static background: averaged over spread cells or taken from the file,
// binned per variant and written to the GPU.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/test_engine.h"
#include "prep/static_background.h"
#include "prep_fixtures.h"
#include "scan/scan_source.h"
#include "support/sample_files.h"

namespace pm {
namespace {

// Checks the background the engine prepares against one computed on the CPU. Each test starts from
// averaging over up to 1024 patterns at binning 1 with an empty event queue, and then supplies
// patterns, from memory through install or by opening a scan file. read_background has the engine
// build a variant and copies it back from the GPU, while mean_of gives the expected average in
// doubles. Draining the events afterwards shows how often the patterns were averaged, since each
// averaging logs one line. Settings and source live in the shared engine, so SetUp sets the first
// again and TearDown closes the second.
class StaticBackgroundTest : public pm_test::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    configure(R"({"binning":1,"static_background":"average","static_patterns":1024})");
    // Discards whatever was queued before the test, because some tests compare the whole event
    // text or count lines in it.
    drain_events();
  }
  void TearDown() override { pm_close_scan(handle()); }

  static void configure(const std::string& json) {
    // A fatal assertion in a helper returns from the helper only, so the calling test carries on
    // with the earlier settings after a failure here.
    ASSERT_EQ(pm_configure(handle(), json.data(), json.size()), 0) << take_error();
  }
  static std::string drain_events() {
    std::string all;
    char buf[4096];
    while (uint64_t n = pm_events(handle(), buf, sizeof buf)) all.append(buf, n);
    // The loop ends at the first call that returns 0, so text longer than the 4096-byte buffer
    // arrives in several pieces and is joined by length.
    return all;
  }
  static size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The variant's background as the GPU holds it.
  static std::vector<float> read_background(PatternVariant variant, uint64_t floats) {
    auto ref = prepare_static_background(engine(), variant);
    EXPECT_TRUE(ref.ok()) << error_name(ref.error());
    if (!ref.ok() || !ref.value().present) return {};
    std::vector<float> out(floats);
    // The copy is only scheduled here and the size is in bytes, four per float. The vector must
    // keep its storage until sync_gpu has returned, and its contents mean nothing before that.
    schedule_readback(session(), ref.value().slot.index, out.data(), floats * 4);
    EXPECT_EQ(sync_gpu(session()), ErrorCode::None);
    return out;
  }
  // rows × cols patterns of h × w 8-bit samples; cell i, pixel j holds
  // (i * 7 + j * 3) mod 256.
  static std::vector<uint8_t> install(uint32_t rows, uint32_t cols, uint32_t h, uint32_t w) {
    std::vector<uint8_t> data(uint64_t{rows} * cols * h * w);
    for (uint64_t i = 0; i < uint64_t{rows} * cols; ++i) {
      // Cell 2, pixel 5 holds 14 + 15 = 29; cell 40, pixel 0 holds 280 mod 256 = 24. Neighbouring
      // cells and pixels differ, so a wrong cell choice or pixel order shifts the mean.
      for (uint64_t j = 0; j < uint64_t{h} * w; ++j) data[i * h * w + j] = uint8_t((i * 7 + j * 3) % 256);
    }
    EXPECT_EQ(pm_set_patterns(handle(), data.data(), data.size(), 0, rows, cols, h, w), 0);
    return data;
  }
  // The mean of the listed cells' patterns, in doubles.
  static std::vector<double> mean_of(const std::vector<uint8_t>& data, const std::vector<uint64_t>& cells,
                                     uint64_t pixels) {
    std::vector<double> m(pixels, 0.0);
    for (uint64_t c : cells) {
      for (uint64_t j = 0; j < pixels; ++j) m[j] += data[c * pixels + j];
    }
    // The list of cells must not be empty, or this divides zero by zero.
    for (double& v : m) v /= static_cast<double>(cells.size());
    return m;
  }
};

TEST_F(StaticBackgroundTest, AverageOfSpreadCellsWithProgress) {
  const auto data = install(100, 100, 4, 4);
  const auto bg = read_background(PatternVariant::Binned, 16);
  // 32 × 32 cells, each nearest the centre of its share of the map.
  std::vector<uint64_t> cells;
  for (uint64_t i = 0; i < 32; ++i) {
    // Integer division picks the middle of each share and has to happen before the row is scaled
    // by the 100 columns. i = 0 gives 100 / 64 = row 1, i = 1 gives 300 / 64 = row 4 and i = 31
    // gives 6300 / 64 = row 98, so the list runs from cell 101 to cell 9898.
    for (uint64_t k = 0; k < 32; ++k) cells.push_back((100 * (2 * i + 1) / 64) * 100 + 100 * (2 * k + 1) / 64);
  }
  const auto ref = mean_of(data, cells, 16);
  ASSERT_EQ(bg.size(), 16u);
  for (size_t j = 0; j < 16; ++j) EXPECT_NEAR(bg[j], ref[j], 1e-4) << j;
  const std::string events = drain_events();
  std::string expected;
  // Progress is expected after every 256 patterns, the last event matching the total.
  for (int done : {256, 512, 768, 1024}) {
    expected += R"({"kind":"progress","stage":"background","done":)" + std::to_string(done) +
                R"(,"total":1024})" "\n";
  }
  expected += R"({"kind":"log","text":"static background: the average of 1024 patterns over the map"})" "\n";
  // Comparing the full text also fixes the order, progress before the log line, and rules out any
  // extra event.
  EXPECT_EQ(events, expected);
}

TEST_F(StaticBackgroundTest, SmallSampleLogsWithoutProgress) {
  const auto data = install(20, 10, 4, 5);
  const auto bg = read_background(PatternVariant::Binned, 20);
  // The map has 200 cells, fewer than the 1024 asked for, so every cell counts once. That is also
  // below the first progress step of 256.
  std::vector<uint64_t> all(200);
  for (uint64_t i = 0; i < 200; ++i) all[i] = i;
  const auto ref = mean_of(data, all, 20);
  for (size_t j = 0; j < 20; ++j) EXPECT_NEAR(bg[j], ref[j], 1e-4) << j;
  const std::string events = drain_events();
  EXPECT_EQ(count_of(events, "progress"), 0u);
  EXPECT_EQ(count_of(events, "the average of 200 patterns"), 1u);
}

TEST_F(StaticBackgroundTest, NickelAverageIsTheMeanOfTheNinePatterns) {
  PM_SAMPLE(path, "kikuchipy_h5ebsd/patterns.h5");
  ASSERT_EQ(pm_open_scan(handle(), path.data(), path.size()), 0) << take_error();
  std::vector<uint8_t> all;
  for (uint64_t cell = 0; cell < 9; ++cell) {
    const auto p = test::nickel_pattern_bytes(path, cell);
    all.insert(all.end(), p.begin(), p.end());
  }
  // The patterns were appended in cell order, so cell c starts at byte c * 3600, as mean_of
  // expects.
  const auto ref = mean_of(all, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 3600);
  const auto bg = read_background(PatternVariant::Binned, 3600);
  ASSERT_EQ(bg.size(), 3600u);
  for (size_t j = 0; j < 3600; ++j) ASSERT_NEAR(bg[j], ref[j], 1e-4) << j;
  EXPECT_EQ(count_of(drain_events(), "the average of 9 patterns"), 1u);
}

TEST_F(StaticBackgroundTest, BinningRebindsTheAverageAndPatternCountRereads) {
  const auto data = install(3, 4, 8, 8);
  const auto full = read_background(PatternVariant::Binned, 64);
  // New bytes in the set: a binning change must not read them.
  std::memset(engine().source.patterns.get(), 200, data.size());
  // The bytes were overwritten directly in the engine's buffer, without a call that would announce
  // a new source. A reread would therefore show up as 200 in the binned result.
  configure(R"({"binning":2})");
  const auto binned = read_background(PatternVariant::Binned, 16);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double m = 0;
      for (int y = 0; y < 2; ++y) {
        // Sums the 2 × 2 block of full-resolution pixels behind one binned pixel. For r = 1, c =
        // 2, y = 1, x = 0 the index is 3 * 8 + 4 = 28.
        for (int x = 0; x < 2; ++x) m += full[(2 * r + y) * 8 + 2 * c + x];
      }
      EXPECT_NEAR(binned[r * 4 + c], m / 4, 1e-4);
    }
  }
  // The full-resolution variant has its own key and buffer.
  EXPECT_EQ(read_background(PatternVariant::Full, 64), full);
  // One log line for three reads: both variants and both binnings came from the same average.
  EXPECT_EQ(count_of(drain_events(), "the average of"), 1u);
  configure(R"({"static_patterns":5})");
  const auto reread = read_background(PatternVariant::Binned, 16);
  // The mean of constant patterns is that constant whatever cells are chosen, so 200 proves the
  // new bytes were read. Asking for 5 patterns uses 4.
  for (float v : reread) EXPECT_FLOAT_EQ(v, 200.0f);
  EXPECT_EQ(count_of(drain_events(), "the average of 4 patterns"), 1u);

  // Closing the source frees the average and forgets both keys.
  pm_close_scan(handle());
  const StaticBackgroundImage& image = engine().static_background;
  EXPECT_EQ(image.average_count, 0u);
  EXPECT_TRUE(image.average.empty());
  EXPECT_FALSE(image.variants[0].valid);
  EXPECT_FALSE(image.variants[1].valid);
}

TEST_F(StaticBackgroundTest, FailedRereadKeepsTheOldAverage) {
  test::TempFolder dir;
  const std::string path = dir.file("scan.up1");
  std::vector<uint8_t> patterns(8 * 36);
  // 97 is not a multiple or divisor of the 36 pixels, so the eight patterns differ from one
  // another.
  for (size_t i = 0; i < patterns.size(); ++i) patterns[i] = uint8_t(i % 97);
  test::write_bytes(path, test::edax_file(2, 4, 6, 6, patterns));
  ASSERT_EQ(pm_open_scan(handle(), path.data(), path.size()), 0) << take_error();
  const auto before = read_background(PatternVariant::Binned, 36);
  ASSERT_EQ(before.size(), 36u);
  // Cuts the file while the scan is open. The patterns alone take 288 bytes, so 42 cannot hold
  // them; the first average has to be taken before this.
  std::filesystem::resize_file(path, 42);
  // A different pattern count makes the stored average stale and forces the read that fails.
  configure(R"({"static_patterns":2})");
  auto ref = prepare_static_background(engine(), PatternVariant::Binned);
  EXPECT_FALSE(ref.ok());
  // The count kept is the setting asked for, 1024, not the 8 patterns the map has. It must stay
  // paired with the old average.
  EXPECT_EQ(engine().static_background.average_count, 1024u);
  EXPECT_EQ(engine().static_background.average, before);
}

// The NORDIF folder's BMP holds the same image as the backgrounds the HDF5
// samples store.
std::vector<float> bmp_gray(const std::string& path) {
  const auto b = test::read_bytes(path);
  // BMP header fields are little-endian and need not be aligned, so they are put together byte by
  // byte.
  auto u32 = [&](size_t at) { return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24; };
  const uint32_t data = u32(10), header = u32(14), width = u32(18), height = u32(22);
  // The colour table follows the 14-byte file header and the info header, whose size is read from
  // the file; a 40-byte one puts it at 54.
  const size_t palette = 14 + header;
  // Rows of one byte per pixel are padded to a multiple of four: width 60 stays 60, width 61 takes
  // 64.
  const size_t stride = (width + 3) / 4 * 4;
  std::vector<float> img(uint64_t{width} * height);
  for (uint32_t r = 0; r < height; ++r) {
    for (uint32_t c = 0; c < width; ++c) {
      // Rows are stored bottom-up, so row 0 of the image is the last one in the file.
      const uint8_t index = b[data + (height - 1 - r) * stride + c];
      img[r * width + c] = b[palette + 4 * index];  // blue of a grey entry
    }
  }
  return img;
}

TEST_F(StaticBackgroundTest, FileModeMatchesTheBmpBackground) {
  PM_SAMPLE(folder, "");
  const auto bmp = bmp_gray(folder + "nordif/Background acquisition pattern.bmp");
  ASSERT_EQ(bmp.size(), 3600u);
  configure(R"({"static_background":"file"})");
  for (const char* rel : {"kikuchipy_h5ebsd/patterns.h5", "bruker_h5ebsd/patterns.h5"}) {
    SCOPED_TRACE(rel);
    const std::string path = folder + rel;
    ASSERT_EQ(pm_open_scan(handle(), path.data(), path.size()), 0) << take_error();
    // Exact equality holds because the stored 8-bit image is taken as it is at binning 1, with no
    // averaging to round.
    EXPECT_EQ(read_background(PatternVariant::Binned, 3600), bmp);
  }
  EXPECT_EQ(count_of(drain_events(), "stores none"), 0u);
}

TEST_F(StaticBackgroundTest, StoresNoneIsLoggedOncePerSource) {
  configure(R"({"static_background":"file"})");
  // The second round installs a new source, which must bring the message back; within a round,
  // three calls may log it just once.
  for (int source = 0; source < 2; ++source) {
    install(2, 2, 4, 4);
    for (int call = 0; call < 3; ++call) {
      auto ref = prepare_static_background(engine(), PatternVariant::Binned);
      ASSERT_TRUE(ref.ok());
      EXPECT_FALSE(ref.value().present);
    }
    const std::string events = drain_events();
    EXPECT_EQ(events,
              "{\"kind\":\"log\",\"text\":\"static background: this scan stores none, so none is subtracted "
              "(static_background: \\\"average\\\" takes the patterns' own)\"}\n");
  }
  configure(R"({"static_background":"none"})");
  auto none = prepare_static_background(engine(), PatternVariant::Binned);
  ASSERT_TRUE(none.ok());
  // Switching the background off is a success with nothing present, unlike the missing scan below,
  // which is an error.
  EXPECT_FALSE(none.value().present);
  pm_close_scan(handle());
  configure(R"({"static_background":"average"})");
  EXPECT_EQ(prepare_static_background(engine(), PatternVariant::Binned).error(), ErrorCode::NoScan);
}

}  // namespace
}  // namespace pm
