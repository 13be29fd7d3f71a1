// Fetching raw patterns: sample scans, the staging layout, the pattern cache
// and the read-ahead hand-over.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "gpu/test_engine.h"
#include "prep/binning.h"
#include "prep/pattern_cache.h"
#include "prep_fixtures.h"
#include "scan/scan_source.h"
#include "support/nickel_sample.h"
#include "support/sample_files.h"

namespace pm {
namespace {

// The static helpers go through the C API and report take_error() on failure. An ASSERT inside a
// helper leaves that helper, not the test that called it, so the test carries on after a failed
// configure or open.
class FetchTest : public pm_test::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    configure(R"({"nlpar":false,"binning":1})");
    // Some tests shrink the budget to force evictions, so each test starts from the full one.
    engine().pattern_cache.budget_bytes = kPatternCacheBudgetBytes;
  }
  // Some tests have closed the scan themselves by now, so this may run as a second close and has
  // to cope with that.
  void TearDown() override { pm_close_scan(handle()); }

  static void configure(const std::string& json) {
    ASSERT_EQ(pm_configure(handle(), json.data(), json.size()), 0) << take_error();
  }
  static void open(const std::string& path) {
    ASSERT_EQ(pm_open_scan(handle(), path.data(), path.size()), 0) << take_error();
  }
  // rows × cols patterns of height × width bytes; pattern i holds i + 1 + j.
  static std::vector<uint8_t> numbered(uint64_t count, uint64_t bytes) {
    std::vector<uint8_t> v(count * bytes);
    for (uint64_t i = 0; i < count; ++i) {
      // Byte j of pattern i is (31 i + j + 1) mod 256: pattern 2 starts at 63 and pattern 3 at 94.
      // Neighbouring patterns differ at each offset, so a swapped or shifted pattern shows up.
      for (uint64_t j = 0; j < bytes; ++j) v[i * bytes + j] = uint8_t(i * 31 + j + 1);
    }
    return v;
  }
  static void set_patterns(const std::vector<uint8_t>& data, uint32_t type, uint32_t rows,
                           uint32_t cols, uint32_t h, uint32_t w) {
    ASSERT_EQ(pm_set_patterns(handle(), data.data(), data.size(), type, rows, cols, h, w), 0)
        << take_error();
  }
  // Copies the bytes out, because the result is a pointer and a length into memory that a later
  // fetch may reuse. A failed fetch is recorded and gives an empty vector, so a test that indexes
  // the bytes should check the size first.
  static std::vector<uint8_t> fetch(std::vector<uint64_t> cells, uint32_t flags = 0) {
    auto r = fetch_patterns(engine(), cells.data(), cells.size(), flags);
    EXPECT_TRUE(r.ok()) << error_name(r.error());
    if (!r.ok()) return {};
    return std::vector<uint8_t>(r.value().bytes, r.value().bytes + r.value().length);
  }
};

template <class T>
uint64_t sample_sum(const uint8_t* p, uint64_t samples) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < samples; ++i) {
    T v;
    // The samples start at arbitrary byte offsets, so they are copied into a T and not read
    // through a cast pointer, which could be misaligned.
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    sum += v;
  }
  return sum;
}

// The three files must give the same sums for the same cells, whatever their sample width. Cell 8
// is asked for twice with cell 0 between, so order and repeats are checked as well.
TEST_F(FetchTest, SampleScansGiveTheNickelSums) {
  PM_SAMPLE(folder, "");
  struct S {
    const char* rel;
    uint64_t sample_bytes;
  };
  for (const S& s : {S{"kikuchipy_h5ebsd/patterns.h5", 1}, S{"edax_binary/edax_binary.up2", 2},
                     S{"oxford_binary/patterns.ebsp", 1}}) {
    SCOPED_TRACE(s.rel);
    open(folder + s.rel);
    const auto bytes = fetch({8, 0, 8});
    // A pattern has 3600 samples, so 3600 or 7200 bytes. Three of them make 10800 or 21600 bytes,
    // both multiples of 4, and no padding is added to the size.
    const uint64_t pb = 3600 * s.sample_bytes;
    ASSERT_EQ(bytes.size(), 3 * pb);
    auto sum = [&](int i) {
      return s.sample_bytes == 1 ? sample_sum<uint8_t>(bytes.data() + i * pb, 3600)
                                 : sample_sum<uint16_t>(bytes.data() + i * pb, 3600);
    };
    EXPECT_EQ(sum(0), 526011u);
    EXPECT_EQ(sum(1), 523589u);
    EXPECT_EQ(sum(2), 526011u);
  }
}

TEST_F(FetchTest, LengthRoundsUpToWordsWithZeroTail) {
  set_patterns(numbered(6, 35), 0, 2, 3, 5, 7);
  // A longer fetch first leaves non-zero bytes where the tail will be.
  fetch({0, 1, 2, 3});
  const auto bytes = fetch({2, 5, 0});
  // Three patterns of 35 bytes make 105, rounded up to the next multiple of 4.
  ASSERT_EQ(bytes.size(), 108u);
  const auto all = numbered(6, 35);
  // Patterns are packed in list order without padding between them: cell 2 comes from source
  // offset 2 × 35 = 70 and cell 5 from 175.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 35, all.begin() + 70));
  EXPECT_TRUE(std::equal(bytes.begin() + 35, bytes.begin() + 70, all.begin() + 175));
  EXPECT_TRUE(std::equal(bytes.begin() + 70, bytes.begin() + 105, all.begin()));
  // The four-pattern fetch left the start of pattern 3 here, the bytes 94, 95 and 96, so zeros
  // prove that the tail is cleared on each fetch. The OR is zero just when all three bytes are.
  EXPECT_EQ(bytes[105] | bytes[106] | bytes[107], 0);
}

TEST_F(FetchTest, HostileListsFailBeforeAnyRead) {
  std::vector<uint64_t> cells{0, 1};
  // With no scan open and no patterns set, even a list of small cell numbers is refused.
  EXPECT_EQ(fetch_patterns(engine(), cells.data(), 2, 0).error(), ErrorCode::NoScan);
  set_patterns(numbered(6, 35), 0, 2, 3, 5, 7);
  const auto before = fetch({1});
  // The 2 × 3 grid has cells 0 to 5, so 6 is the first one past the end. It stands between good
  // cells, which means the whole list has to be checked before the first read.
  std::vector<uint64_t> bad{0, 5, 6, 1};
  EXPECT_EQ(fetch_patterns(engine(), bad.data(), bad.size(), 0).error(), ErrorCode::OutOfRange);
  // A count whose bytes overflow is refused before its cells are looked at.
  EXPECT_EQ(fetch_patterns(engine(), cells.data(), uint64_t{1} << 62, 0).error(), ErrorCode::OutOfMemory);
  // The buffer still holds the earlier fetch of cell 1, 35 bytes rounded up to 36, so the refused
  // calls neither resized nor overwrote it.
  EXPECT_EQ(engine().pattern_fetch.staging.length, before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), engine().pattern_fetch.staging.bytes.begin()));
}

// Scans from files: the list may be empty, unsorted or repeat cells; the
// cache serves batch fetches with nlpar on.
class CachedFetchTest : public FetchTest {
 protected:
  static constexpr uint32_t kRows = 2, kCols = 4, kH = 6, kW = 9;
  // 54 bytes is not a multiple of 4, so a fetch of an odd number of cells ends in 2 bytes of
  // padding: three patterns take 162 bytes and come back as 164.
  static constexpr uint64_t kPb = kH * kW;
  // The file has to be written before it is opened, and the base set-up comes first because it
  // configures the engine.
  void SetUp() override {
    FetchTest::SetUp();
    path_ = dir_.file("scan.up1");
    test::write_bytes(path_, test::edax_file(kRows, kCols, kH, kW, numbered(8, kPb)));
    open(path_);
  }
  // Builds what a fetch of these cells should return, zero tail included. A non-zero offset is
  // added to each pattern byte, modulo 256, and marks bytes that came from another source than the
  // original file.
  static std::vector<uint8_t> expected(std::vector<uint64_t> cells, uint8_t offset = 0) {
    const auto all = numbered(8, kPb);
    std::vector<uint8_t> out;
    for (uint64_t c : cells) {
      for (uint64_t j = 0; j < kPb; ++j) out.push_back(uint8_t(all[c * kPb + j] + offset));
    }
    out.resize((out.size() + 3) & ~size_t{3}, 0);
    return out;
  }
  // The index is the cache slot and the value is the cell stored in it, so comparing this vector
  // checks the placement too.
  std::vector<uint64_t> slots() const { return engine().pattern_cache.slot_cells; }

  test::TempFolder dir_;
  std::string path_;
};

TEST_F(CachedFetchTest, EmptyUnsortedAndRepeatedLists) {
  for (bool nlpar : {false, true}) {
    SCOPED_TRACE(nlpar);
    configure(nlpar ? R"({"nlpar":true})" : R"({"nlpar":false})");
    // A null list is fine as long as the count is 0; the fetch succeeds with length 0.
    auto empty = fetch_patterns(engine(), nullptr, 0, kFetchBatch);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty.value().length, 0u);
    EXPECT_EQ(fetch({7, 2, 5, 2, 0}, kFetchBatch), expected({7, 2, 5, 2, 0}));
  }
  // The repeated miss was read once and cached once.
  EXPECT_EQ(slots(), (std::vector<uint64_t>{0, 2, 5, 7}));
}

TEST_F(CachedFetchTest, ThreeSlotsReplaceRoundRobinAndServeHits) {
  configure(R"({"nlpar":true})");
  // 3 × 54 = 162 bytes, room for exactly three slots.
  engine().pattern_cache.budget_bytes = 3 * kPb;
  EXPECT_EQ(fetch({1, 0, 1}, kFetchBatch), expected({1, 0, 1}));
  EXPECT_EQ(slots(), (std::vector<uint64_t>{0, 1}));
  fetch({0, 3}, kFetchBatch);  // a hit and one new cell
  EXPECT_EQ(slots(), (std::vector<uint64_t>{0, 1, 3}));
  // The cache is full and the turn is at slot 0, so cell 4 replaces cell 0 although the last batch
  // had just used it: the turn goes by slot and not by recent use. Cell 6 then takes slot 1.
  fetch({4}, kFetchBatch);
  EXPECT_EQ(slots(), (std::vector<uint64_t>{4, 1, 3}));
  fetch({6}, kFetchBatch);
  EXPECT_EQ(slots(), (std::vector<uint64_t>{4, 6, 3}));
  // The map from cell to slot must drop the evicted cells 0 and 1; otherwise a later fetch would
  // find them at slots that hold other patterns.
  EXPECT_EQ(engine().pattern_cache.cell_slot.size(), 3u);

  // New bytes on disk: cached cells still come from the cache, others and
  // fetches outside the batch path read the file.
  auto changed = numbered(8, kPb);
  for (uint8_t& b : changed) b = uint8_t(b + 100);
  // The file changes under the open scan, so the bytes themselves now tell whether a pattern came
  // from the cache or from disk.
  test::write_bytes(path_, test::edax_file(kRows, kCols, kH, kW, changed));
  EXPECT_EQ(fetch({3, 4, 6}, kFetchBatch), expected({3, 4, 6}));
  EXPECT_EQ(fetch({3}), expected({3}, 100));
}

TEST_F(CachedFetchTest, CacheTooSmallIsNotUsed) {
  configure(R"({"nlpar":true})");
  // A pattern over the budget is read but never cached.
  engine().pattern_cache.budget_bytes = kPb - 1;
  // A budget of 53 bytes has no room for a single pattern of 54.
  EXPECT_EQ(fetch({2}, kFetchBatch), expected({2}));
  EXPECT_TRUE(slots().empty());
  // A cache with fewer slots than the batch is left out of that fetch.
  engine().pattern_cache.budget_bytes = 2 * kPb;
  reset_pattern_cache(engine().pattern_cache, 0);
  // 108 bytes give two slots for three distinct cells. The fetch must still return the right
  // bytes, straight from the file.
  EXPECT_EQ(fetch({2, 3, 4}, kFetchBatch), expected({2, 3, 4}));
  EXPECT_TRUE(slots().empty());
  // The last argument is the number of patterns: two need 108 bytes and fit exactly, three need
  // 162.
  EXPECT_TRUE(pattern_cache_fits(engine(), kPb, 2));
  EXPECT_FALSE(pattern_cache_fits(engine(), kPb, 3));
}

TEST_F(CachedFetchTest, MatchingReadAheadIsSwappedIn) {
  ReadAheadBatch& ahead = engine().read_ahead;
  // Plays the part of a finished read-ahead. Its bytes are 7 higher than those on disk, so a test
  // can see which source a fetch used.
  auto stage = [&](std::vector<uint64_t> cells) {
    ahead.cells = cells;
    ahead.raw.bytes = expected(cells, 7);
    ahead.raw.length = ahead.raw.bytes.size();
    ahead.raw_ready = true;
  };
  stage({5, 1});
  // Another order, or a fetch outside the batch path, reads anew.
  EXPECT_EQ(fetch({1, 5}, kFetchBatch), expected({1, 5}));
  EXPECT_EQ(fetch({5, 1}), expected({5, 1}));
  // Neither mismatch may use up the staged batch, as the fetch that matches it is still to come.
  EXPECT_TRUE(ahead.raw_ready);
  // Taken before the fetch: getting the same address back afterwards shows that the buffer was
  // handed over and not copied.
  const uint8_t* staged = ahead.raw.bytes.data();
  std::vector<uint64_t> cells{5, 1};
  auto r = fetch_patterns(engine(), cells.data(), 2, kFetchBatch);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().bytes, staged);
  EXPECT_EQ(std::vector<uint8_t>(r.value().bytes, r.value().bytes + r.value().length), expected({5, 1}, 7));
  // A batch is handed over once; a flag left set would offer the swapped-out buffer as if it held
  // these cells.
  EXPECT_FALSE(ahead.raw_ready);

  // The binned read-ahead is taken only with the same factor and cells.
  configure(R"({"binning":1.5})");
  const auto raw = expected({5, 1});
  ahead.cells = {5, 1};
  // Two patterns of 4 × 6, since 6 / 1.5 = 4 and 9 / 1.5 = 6. The value 42 marks the staged
  // result.
  ahead.binned.assign(2 * 4 * 6, 42.0f);
  // The cells match but the factor does not, so the patterns must be binned afresh and the staged
  // batch must stay ready.
  ahead.binned_factor = 2;
  ahead.binned_ready = true;
  ASSERT_EQ(bin_patterns_cached(engine(), PatternVariant::Binned, cells.data(), 2, raw.data(), raw.size()),
            ErrorCode::None);
  EXPECT_NE(engine().pattern_fetch.binned[0], 42.0f);
  EXPECT_TRUE(ahead.binned_ready);
  ahead.binned_factor = 1.5;
  const float* binned = ahead.binned.data();
  ASSERT_EQ(bin_patterns_cached(engine(), PatternVariant::Binned, cells.data(), 2, raw.data(), raw.size()),
            ErrorCode::None);
  EXPECT_EQ(engine().pattern_fetch.binned.data(), binned);
  EXPECT_FALSE(ahead.binned_ready);
  // The count is in floats, not patterns: 2 × 24 = 48.
  EXPECT_EQ(engine().pattern_fetch.binned_count, 2u * 4 * 6);
}

TEST_F(CachedFetchTest, ReadAheadFillIsTakenOverByTheNextBatch) {
  ReadAheadBatch& ahead = engine().read_ahead;
  const std::vector<uint64_t> cells{7, 2, 5};
  configure(R"({"binning":1.5,"full_resolution":"none"})");
  // Unlike the test above, the real fill does the work here, and the fetch and the binning that
  // follow should each find their part ready.
  fill_read_ahead(engine(), cells.data(), cells.size());
  ASSERT_TRUE(ahead.raw_ready);
  ASSERT_TRUE(ahead.binned_ready);
  EXPECT_EQ(ahead.binned_factor, 1.5);
  // Both addresses are noted before the hand-over, to compare with the engine's buffers
  // afterwards.
  const uint8_t* raw = ahead.raw.bytes.data();
  const float* binned = ahead.binned.data();
  auto r = fetch_patterns(engine(), cells.data(), cells.size(), kFetchBatch);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().bytes, raw);
  const auto bytes = std::vector<uint8_t>(r.value().bytes, r.value().bytes + r.value().length);
  EXPECT_EQ(bytes, expected(cells));
  ASSERT_EQ(bin_patterns_cached(engine(), PatternVariant::Binned, cells.data(), 3, bytes.data(), bytes.size()),
            ErrorCode::None);
  EXPECT_EQ(engine().pattern_fetch.binned.data(), binned);
  std::vector<float> fresh(3 * 4 * 6);
  // Bins the same bytes directly, so the result taken over is checked for its values and not just
  // for its address.
  ASSERT_EQ(bin_patterns(bytes.data(), 3, kH, kW, 1, fresh.data(), fresh.size(), 1.5), ErrorCode::None);
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), engine().pattern_fetch.binned.begin()));

  // Binned patterns are read ahead only when a step uses them; a bad cell or
  // a set in memory without binning reads nothing ahead.
  configure(R"({"full_resolution":"all"})");
  fill_read_ahead(engine(), cells.data(), cells.size());
  EXPECT_TRUE(ahead.raw_ready);
  EXPECT_FALSE(ahead.binned_ready);
  // The grid has cells 0 to 7, so 8 is one past the end. The refused fill must also drop the batch
  // that was ready before it, or its flag would outlive its cells.
  const std::vector<uint64_t> past{1, 8};
  fill_read_ahead(engine(), past.data(), past.size());
  EXPECT_FALSE(ahead.raw_ready);
  EXPECT_TRUE(ahead.cells.empty());
  configure(R"({"binning":1,"full_resolution":"none"})");
  set_patterns(numbered(8, kPb), 0, kRows, kCols, kH, kW);
  fill_read_ahead(engine(), cells.data(), cells.size());
  EXPECT_FALSE(ahead.raw_ready);
  configure(R"({"binning":1.25})");
  fill_read_ahead(engine(), cells.data(), cells.size());
  EXPECT_TRUE(ahead.raw_ready);
  EXPECT_TRUE(ahead.binned_ready);
}

// Patterns big enough that a batch is read and binned in several groups, the
// last one short: the read-ahead holds what a fresh fetch and bin_patterns
// give, bit for bit, for an unsorted list with a repeat, from 8- and 16-bit
// files and from a set in memory, at integer and fractional factors.
TEST_F(FetchTest, ReadAheadInGroupsMatchesAFreshFetchAndBin) {
  test::TempFolder dir;
  const uint32_t rows = 4, cols = 4, h = 160, w = 200;
  // Eleven of the 16 cells, with 3 given twice and the last cell, 15, in the middle.
  const std::vector<uint64_t> cells{9, 3, 3, 15, 0, 1, 2, 4, 5, 14, 7};
  struct Source {
    const char* name;
    uint32_t sample_bytes;
    bool file;
  };
  for (const Source& src : {Source{"scan.up1", 1, true}, Source{"scan.up2", 2, true}, Source{"set", 1, false}}) {
    std::vector<uint8_t> data(uint64_t{rows} * cols * h * w * src.sample_bytes);
    uint64_t state = src.sample_bytes;
    for (uint8_t& b : data) {
      // A 64-bit linear congruential generator that wraps on overflow. The byte is taken from the
      // top because the low bits of such a generator repeat after short periods.
      state = state * 6364136223846793005u + 1442695040888963407u;
      b = uint8_t(state >> 56);
    }
    if (src.file) {
      const std::string path = dir.file(src.name);
      test::write_bytes(path, test::edax_file(rows, cols, h, w, data));
      open(path);
    } else {
      set_patterns(data, 0, rows, cols, h, w);
    }
    for (double f : {2.0, 1.5}) {
      SCOPED_TRACE(std::string(src.name) + " by " + std::to_string(f));
      configure(R"({"full_resolution":"none","binning":)" + std::to_string(f) + "}");
      fill_read_ahead(engine(), cells.data(), cells.size());
      const ReadAheadBatch& ahead = engine().read_ahead;
      ASSERT_TRUE(ahead.raw_ready);
      ASSERT_TRUE(ahead.binned_ready);
      // Fetched without kFetchBatch, so the staged batch is not taken over and can still be
      // compared below.
      const auto raw = fetch(cells);
      ASSERT_EQ(ahead.raw.length, raw.size());
      EXPECT_TRUE(std::equal(raw.begin(), raw.end(), ahead.raw.bytes.begin()));
      auto size = binned_size(h, w, f);
      ASSERT_TRUE(size.ok());
      std::vector<float> fresh(cells.size() * size.value().height * size.value().width);
      ASSERT_EQ(bin_patterns(raw.data(), cells.size(), h, w, src.sample_bytes, fresh.data(), fresh.size(), f),
                ErrorCode::None);
      // The buffer may be longer than this batch needs, so just the leading part is compared.
      ASSERT_GE(ahead.binned.size(), fresh.size());
      EXPECT_EQ(std::memcmp(fresh.data(), ahead.binned.data(), fresh.size() * 4), 0);
    }
    pm_close_scan(handle());
  }
}

TEST_F(CachedFetchTest, CloseScanEmptiesCacheAndReadAhead) {
  configure(R"({"nlpar":true})");
  fetch({0, 1}, kFetchBatch);
  engine().read_ahead.cells = {3};
  // Flags set by hand over a made-up list: the close has to clear them whatever state they
  // describe.
  engine().read_ahead.raw_ready = engine().read_ahead.binned_ready = true;
  pm_close_scan(handle());
  EXPECT_EQ(engine().pattern_cache.key_bytes, 0u);
  EXPECT_TRUE(slots().empty());
  EXPECT_TRUE(engine().pattern_cache.cell_slot.empty());
  EXPECT_TRUE(engine().read_ahead.cells.empty());
  EXPECT_FALSE(engine().read_ahead.raw_ready);
  EXPECT_FALSE(engine().read_ahead.binned_ready);
}

}  // namespace
}  // namespace pm
