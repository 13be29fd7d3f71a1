// Upload of raw batches into a variant's prepared-pattern buffer: raw
// samples loaded on the GPU at full resolution or binning 1, host-binned
// floats otherwise, then the chain; refusals come before anything is
// written or recorded.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/random.h"
#include "gpu/test_engine.h"
#include "prep/pattern_cache.h"
#include "prep/prep_reference.h"
#include "prep/upload.h"
#include "scan/scan_source.h"
#include "support/sample_files.h"

namespace pm {
namespace {

// Installs small pattern sets as the engine's scan, uploads their raw bytes with upload_patterns
// and reads the prepared buffer back from the GPU for comparison. Without preparation parameters
// the buffer must match the stored samples, or the output of bin_patterns, bit for bit; with them
// it must match a CPU normalisation of those same values within a small tolerance. A scan has to
// be installed before an upload, and both binning and variant decide the size of the prepared
// patterns. The last test checks that refused uploads leave the dispatch counter, the upload ring
// and the command recording untouched.
class UploadTest : public pm_test::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    engine().settings = Settings{};
  }
  // Gives the engine its own copy of the bytes and moves the ownership over, so the caller's
  // vector stays usable as the reference.
  static void install(const std::vector<uint8_t>& bytes, PixelType type, uint32_t rows, uint32_t cols, uint32_t h,
                      uint32_t w) {
    auto buffer = std::make_unique<uint8_t[]>(bytes.size());
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    ASSERT_EQ(install_pattern_set(engine(), std::move(buffer), bytes.size(), type, rows, cols, h, w),
              ErrorCode::None);
  }
  static std::vector<float> prepared(PatternVariant variant, uint64_t count) {
    std::vector<float> out(count);
    // This only queues the copy. The vector is filled once sync_gpu returns, so it must stay alive
    // and keep its size until then.
    schedule_readback(session(), engine().prep.variants[static_cast<int>(variant)].prepared.index, out.data(),
                      count * 4);
    EXPECT_EQ(sync_gpu(session()), ErrorCode::None);
    return out;
  }
};

// Random patterns of 37 × 53 in every sample type, and the nickel patterns.
struct Source {
  std::string name;
  PixelType type;
  uint32_t rows, cols, h, w;
  std::vector<uint8_t> bytes;
};

// Builds the inputs from a fixed seed, so failures repeat. The odd size matters: three patterns of
// 37 × 53 take 5883 bytes as U8 and 11766 as U16, neither a multiple of 4, so the data ends inside
// a 32-bit word.
std::vector<Source> sources() {
  std::vector<Source> out;
  RandomGenerator rng = RandomGenerator::seeded(103);
  for (PixelType type : {PixelType::U8, PixelType::U16, PixelType::F32}) {
    Source s{"random " + std::to_string(static_cast<int>(type)), type, 1, 3, 37, 53, {}};
    const uint64_t count = uint64_t{3} * 37 * 53;
    s.bytes.resize(count * bytes_per_sample(type));
    for (uint64_t i = 0; i < count; ++i) {
      if (type == PixelType::U8) {
        s.bytes[i] = static_cast<uint8_t>(rng.below(256));
      } else if (type == PixelType::U16) {
        const uint16_t v = static_cast<uint16_t>(rng.below(65536));
        std::memcpy(&s.bytes[2 * i], &v, 2);
      } else {
        // The offset brings in negative values, which the integer types cannot supply.
        const float v = static_cast<float>(1000 * rng.uniform() - 200);
        std::memcpy(&s.bytes[4 * i], &v, 4);
      }
    }
    out.push_back(std::move(s));
  }
  // The measured patterns are optional: if the file is missing or holds fewer than 9 × 3600 bytes,
  // the random sources are tested alone.
  if (const auto path = testing::sample_path("nordif/Pattern.dat")) {
    std::FILE* file = std::fopen(path->c_str(), "rb");
    if (file != nullptr) {
      Source s{"nickel", PixelType::U8, 3, 3, 60, 60, std::vector<uint8_t>(9 * 3600)};
      if (std::fread(s.bytes.data(), 1, s.bytes.size(), file) == s.bytes.size()) out.push_back(std::move(s));
      std::fclose(file);
    }
  }
  return out;
}

// The stored samples as floats.
std::vector<float> samples(const Source& s) {
  const uint64_t count = s.bytes.size() / bytes_per_sample(s.type);
  std::vector<float> out(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (s.type == PixelType::U8) {
      out[i] = s.bytes[i];
    } else if (s.type == PixelType::U16) {
      uint16_t v;
      std::memcpy(&v, &s.bytes[2 * i], 2);
      out[i] = v;
    } else {
      std::memcpy(&out[i], &s.bytes[4 * i], 4);
    }
  }
  return out;
}

// Both variants at binning 1, 2 and 1.5: the prepared buffer holds the
// stored samples (full resolution, binning 1) or the host's binned floats,
// bit for bit, and a chain run on top normalises exactly those.
TEST_F(UploadTest, BothVariantsHoldTheLoadedOrBinnedPatterns) {
  for (const Source& s : sources()) {
    install(s.bytes, s.type, s.rows, s.cols, s.h, s.w);
    const uint64_t n = uint64_t{s.rows} * s.cols;
    std::vector<uint64_t> cells(n);
    // Selects all cells in scan order, so the uploaded patterns line up with the order of the
    // stored bytes.
    for (uint64_t i = 0; i < n; ++i) cells[i] = i;
    for (double binning : {1.0, 2.0, 1.5}) {
      engine().settings.binning = binning;
      for (PatternVariant variant : {PatternVariant::Binned, PatternVariant::Full}) {
        SCOPED_TRACE(s.name + " binning " + std::to_string(binning) + " variant " +
                     std::to_string(static_cast<int>(variant)));
        Result<FetchedPatterns> raw = fetch_patterns(engine(), cells.data(), n, 0);
        ASSERT_TRUE(raw.ok());
        const PatternSize size = binned_pattern_size(engine(), variant).value();
        const uint64_t count = n * size.height * size.width;
        // Holds for the full variant at any binning and for the binned variant at binning 1; the
        // branch below replaces it for real binning.
        std::vector<float> want = samples(s);
        if (variant == PatternVariant::Binned && binning != 1) {
          want.assign(count, 0);
          ASSERT_EQ(bin_patterns(s.bytes.data(), n, s.h, s.w, static_cast<uint32_t>(bytes_per_sample(s.type)),
                                 want.data(), count, binning),
                    ErrorCode::None);
        }
        ASSERT_EQ(upload_patterns(engine(), variant, cells.data(), n, raw.value().bytes, raw.value().length, nullptr),
                  ErrorCode::None);
        const std::vector<float> got = prepared(variant, count);
        ASSERT_EQ(got.size(), want.size());
        // Comparing bytes allows no rounding at all: loading on the GPU must reproduce the CPU
        // conversion exactly.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), count * 4), 0);

        PrepParams p;
        p.present = true;
        p.normalize = true;
        raw = fetch_patterns(engine(), cells.data(), n, 0);
        ASSERT_TRUE(raw.ok());
        ASSERT_EQ(upload_patterns(engine(), variant, cells.data(), n, raw.value().bytes, raw.value().length, &p),
                  ErrorCode::None);
        // The reference starts from the plain values, so the second upload must load the samples
        // afresh rather than normalise what the first one left in the buffer.
        pm_test::Image norm(want.begin(), want.end());
        pm_test::normalize(norm, static_cast<uint32_t>(n), size.height, size.width, {});
        EXPECT_LT(pm_test::max_abs_diff(prepared(variant, count), norm), 2e-5);
      }
    }
  }
}

// A record whose present byte is clear counts as none: nothing but the load.
TEST_F(UploadTest, RecordWithoutItsPresentByteOnlyLoads) {
  const std::vector<uint8_t> bytes(2 * 8 * 8, 7);
  install(bytes, PixelType::U8, 1, 2, 8, 8);
  const uint64_t cells[] = {0, 1};
  PrepParams p;
  // Asks for normalisation but leaves present unset, and the flag must win.
  p.normalize = true;
  ASSERT_EQ(upload_patterns(engine(), PatternVariant::Full, cells, 2, bytes.data(), bytes.size(), &p),
            ErrorCode::None);
  // The single dispatch is the load; a normalisation step would add to the count.
  EXPECT_EQ(session().counts.dispatches, 1u);
  EXPECT_EQ(prepared(PatternVariant::Full, 128), std::vector<float>(128, 7.0f));
}

// Every refusal comes before anything is written or recorded.
TEST_F(UploadTest, RefusalsComeBeforeAnyGpuWork) {
  const std::vector<uint8_t> bytes(2 * 7 * 7, 1);
  const uint64_t cells[] = {0, 1};
  // Makes sure that no scan is open, which the first refusal depends on.
  close_scan(engine());
  EXPECT_EQ(upload_patterns(engine(), PatternVariant::Full, cells, 2, bytes.data(), bytes.size(), nullptr),
            ErrorCode::NoScan);
  install(bytes, PixelType::U8, 1, 2, 7, 7);
  engine().settings.binning = 2;  // 7 / 2 gives 3 rows
  EXPECT_EQ(upload_patterns(engine(), PatternVariant::Binned, cells, 2, bytes.data(), bytes.size(), nullptr),
            ErrorCode::PatternTooSmall);
  // One byte less than the 98 that two 7 × 7 U8 patterns need.
  EXPECT_EQ(upload_patterns(engine(), PatternVariant::Full, cells, 2, bytes.data(), bytes.size() - 1, nullptr),
            ErrorCode::BadLength);
  // The count is far beyond the two entries in cells, and the byte length does not fit it either.
  // The expected error shows that the size is checked before the length and before the cell list
  // is walked.
  EXPECT_EQ(upload_patterns(engine(), PatternVariant::Full, cells, uint64_t{1} << 40, bytes.data(), bytes.size(),
                            nullptr),
            ErrorCode::OutOfMemory);

  // The images' binding past either device limit.
  const DeviceLimits saved = session().limits;
  PrepParams p;
  p.present = true;
  p.normalize = true;
  for (int which = 0; which < 2; ++which) {
    // Restores both limits first, so each pass lowers just one of them. The lowered value is 388
    // bytes, one float short of the 392 that two 7 × 7 float images take.
    session().limits = saved;
    (which == 0 ? session().limits.max_storage_buffer_binding_size : session().limits.max_buffer_size) =
        2 * 7 * 7 * 4 - 4;
    EXPECT_EQ(upload_patterns(engine(), PatternVariant::Full, cells, 2, bytes.data(), bytes.size(), &p),
              ErrorCode::OutOfMemory)
        << which;
  }
  session().limits = saved;
  // Covers all the refusals above together: no dispatch ran, no ring space was taken and no
  // commands are waiting.
  EXPECT_EQ(session().counts.dispatches, 0u);
  EXPECT_TRUE(session().ring.used == 0 && !session().commands_pending);
}

}  // namespace
}  // namespace pm
