// Page-cached reads: bounds, page boundaries, eviction order, extent lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "io/cached_file.h"

namespace pm {
namespace {

// A temporary file whose byte i is (i * 7 + i / 251) & 0xff, so that every
// offset has a recognisable value and pages differ from each other.
class TempFile {
 public:
  // mkstemp replaces the X's in place, hence a writable array, and the finished name is kept for
  // reopening and for removal in the destructor.
  explicit TempFile(size_t size) {
    char name[] = "/tmp/pm_cached_XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    bytes_.resize(size);
    // The i / 251 term is what tells pages apart, since i * 7 alone repeats every 256 bytes. With
    // 65536-byte pages, byte 0 is 0 while byte 65536 is 0 + 261, stored as 5.
    for (size_t i = 0; i < size; ++i) bytes_[i] = static_cast<uint8_t>(i * 7 + i / 251);
    size_t done = 0;
    while (done < size) done += static_cast<size_t>(write(fd, bytes_.data() + done, size - done));
    close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::string path_;
  std::vector<uint8_t> bytes_;
};

// Uses EXPECT because the fatal ASSERT macros can only be used in functions returning void.
CachedFile open_ok(const TempFile& tmp) {
  auto opened = open_cached(tmp.path());
  EXPECT_TRUE(opened.ok());
  return opened.take();
}

// A slot whose page is all ones holds no page, so the count is of slots with any other page
// number.
int filled_slots(const CachedFile& f) {
  int n = 0;
  for (const auto& s : f.slots) n += s.page != ~uint64_t{0};
  return n;
}

TEST(CachedFile, MissingFileIsFileNotFound) {
  auto opened = open_cached("/nonexistent/dir/file.bin");
  EXPECT_EQ(opened.error(), ErrorCode::FileNotFound);
}

TEST(CachedFile, BoundsOfASmallFile) {
  TempFile tmp(100);
  CachedFile f = open_ok(tmp);
  EXPECT_EQ(f.size, 100u);
  uint8_t buf[16];
  EXPECT_EQ(read_cached(f, 1000, buf, 0), ErrorCode::None);   // empty read anywhere
  EXPECT_EQ(read_cached(f, 100, buf, 1), ErrorCode::EndOfFile);
  // 90 + 11 is 101, one byte past the end; the read of 10 below ends exactly at 100 and must pass.
  EXPECT_EQ(read_cached(f, 90, buf, 11), ErrorCode::EndOfFile);
  // The sum of offset and length would wrap to 1 here and look in bounds.
  EXPECT_EQ(read_cached(f, ~uint64_t{0}, buf, 2), ErrorCode::EndOfFile);  // no wrap-around
  ASSERT_EQ(read_cached(f, 90, buf, 10), ErrorCode::None);
  EXPECT_EQ(0, memcmp(buf, tmp.bytes().data() + 90, 10));
}

TEST(CachedFile, ReadAcrossAPageBoundaryUsesTwoSlots) {
  TempFile tmp(3 * kCachePageBytes);
  CachedFile f = open_ok(tmp);
  std::vector<uint8_t> buf(200);
  // Takes the last 100 bytes of page 0 and the first 100 of page 1.
  ASSERT_EQ(read_cached(f, kCachePageBytes - 100, buf.data(), 200), ErrorCode::None);
  EXPECT_EQ(0, memcmp(buf.data(), tmp.bytes().data() + kCachePageBytes - 100, 200));
  EXPECT_EQ(filled_slots(f), 2);
  // One call leaves the clock at 2, so it counts page uses and not calls.
  EXPECT_EQ(f.clock, 2u);
}

TEST(CachedFile, LargeReadsBypassTheCache) {
  TempFile tmp(4 * kCachePageBytes);
  CachedFile f = open_ok(tmp);
  std::vector<uint8_t> buf(kCachePageBytes);
  // A length of one full page is the smallest that goes around the cache, so no slot is filled
  // even though the range touches two pages.
  ASSERT_EQ(read_cached(f, 5, buf.data(), kCachePageBytes), ErrorCode::None);
  EXPECT_EQ(0, memcmp(buf.data(), tmp.bytes().data() + 5, buf.size()));
  EXPECT_EQ(filled_slots(f), 0);
  // One byte less goes through the cache. Starting at 5, the range ends 4 bytes into page 1, which
  // fills two slots.
  ASSERT_EQ(read_cached(f, 5, buf.data(), kCachePageBytes - 1), ErrorCode::None);
  EXPECT_EQ(filled_slots(f), 2);
}

TEST(CachedFile, EvictsTheLeastRecentlyUsedPage) {
  TempFile tmp(34 * kCachePageBytes);
  CachedFile f = open_ok(tmp);
  uint8_t b;
  // Pages 0 to 31 take all the slots, in order of age. The shift by 16 stands for a page size of
  // 65536.
  for (uint64_t p = 0; p < 32; ++p) ASSERT_EQ(read_cached(f, p << 16, &b, 1), ErrorCode::None);
  ASSERT_EQ(read_cached(f, 0, &b, 1), ErrorCode::None);  // page 0 becomes the newest
  // Page 32 needs a slot, and since page 0 was just used again, page 1 is now the oldest and has
  // to go.
  ASSERT_EQ(read_cached(f, uint64_t{32} << 16, &b, 1), ErrorCode::None);
  bool has0 = false, has1 = false, has32 = false;
  for (const auto& s : f.slots) {
    has0 |= s.page == 0;
    has1 |= s.page == 1;
    has32 |= s.page == 32;
  }
  EXPECT_TRUE(has0);
  EXPECT_FALSE(has1);
  EXPECT_TRUE(has32);
  // Every byte read through the cache after all that is still right.
  std::vector<uint8_t> buf(5000);
  // The first 2500 bytes come from page 32, already cached, and the last 2500 from page 33, which
  // has to be loaded into a reused slot.
  ASSERT_EQ(read_cached(f, (uint64_t{33} << 16) - 2500, buf.data(), buf.size()), ErrorCode::None);
  EXPECT_EQ(0, memcmp(buf.data(), tmp.bytes().data() + (uint64_t{33} << 16) - 2500, buf.size()));
}

TEST(CachedFile, ExtentLists) {
  TempFile tmp(100000);
  CachedFile f = open_ok(tmp);
  std::vector<uint8_t> out(30);
  const auto& src = tmp.bytes();

  EXPECT_EQ(read_extents(f, nullptr, 0, nullptr, 0), ErrorCode::None);
  EXPECT_EQ(read_extents(f, nullptr, 0, out.data(), 1), ErrorCode::BadLength);

  // Plain extent lists may go backwards. Output is packed in list order, so offset 50 lands at 0,
  // offset 10 at 10 and offset 99990 at 20; the last extent ends exactly at the file size.
  Extent three[] = {{50, 10}, {10, 10}, {99990, 10}};
  ASSERT_EQ(read_extents(f, three, 3, out.data(), 30), ErrorCode::None);
  EXPECT_EQ(0, memcmp(out.data(), src.data() + 50, 10));
  EXPECT_EQ(0, memcmp(out.data() + 10, src.data() + 10, 10));
  EXPECT_EQ(0, memcmp(out.data() + 20, src.data() + 99990, 10));
  EXPECT_EQ(read_extents(f, three, 3, out.data(), 29), ErrorCode::BadLength);
  // The output length matches the list, so only the end at 100005 can cause the error.
  Extent past[] = {{99995, 10}};
  EXPECT_EQ(read_extents(f, past, 1, out.data(), 10), ErrorCode::EndOfFile);
}

TEST(CachedFile, CoalescedExtentsMatchPlainReads) {
  TempFile tmp(100000);
  CachedFile f = open_ok(tmp);
  const auto& src = tmp.bytes();
  struct Case {
    std::vector<Extent> extents;
    ErrorCode expected;
  };
  // Gaps run from the end of one extent to the start of the next: 16384 bytes are still merged,
  // 16385 are not. Either way the output must be the same. An extent starting before the previous
  // end, such as 5 after {0, 10}, is refused.
  const std::vector<Case> cases = {
      {{{0, 10}, {10, 10}}, ErrorCode::None},                    // touching: one direct read
      {{{0, 10}, {10 + 16384, 10}}, ErrorCode::None},            // largest merged gap
      {{{0, 10}, {10 + 16385, 10}}, ErrorCode::None},            // two separate ranges
      {{{5, 3}, {9, 0}, {20, 7}, {40000, 9}, {40010, 1}}, ErrorCode::None},
      {{{10, 10}, {0, 10}}, ErrorCode::RangesNotAscending},
      {{{0, 10}, {5, 10}}, ErrorCode::RangesNotAscending},
      {{{99990, 5}, {99996, 10}}, ErrorCode::EndOfFile},
  };
  for (const auto& c : cases) {
    uint64_t total = 0;
    for (const auto& e : c.extents) total += e.length;
    // The filler makes extents that were never copied show up in the comparison.
    std::vector<uint8_t> out(total, 0xEE);
    EXPECT_EQ(read_extents_coalesced(f, c.extents.data(), c.extents.size(), out.data(), total),
              c.expected);
    // Output after a failed call is not compared.
    if (c.expected != ErrorCode::None) continue;
    uint64_t at = 0;
    for (const auto& e : c.extents) {
      EXPECT_EQ(0, memcmp(out.data() + at, src.data() + e.offset, e.length)) << "extent at " << e.offset;
      at += e.length;
    }
  }
  Extent two[] = {{0, 10}, {20, 10}};
  uint8_t out[20];
  EXPECT_EQ(read_extents_coalesced(f, two, 2, out, 19), ErrorCode::BadLength);
}

TEST(CachedFile, ShrunkFileIsReadFailed) {
  TempFile tmp(3 * kCachePageBytes);
  CachedFile f = open_ok(tmp);
  // f.size still holds the length seen at opening, so the read below passes the bounds check and
  // fails only when the file yields no bytes.
  ASSERT_EQ(truncate(tmp.path().c_str(), kCachePageBytes), 0);
  uint8_t buf[200];
  EXPECT_EQ(read_cached(f, 2 * kCachePageBytes + 10, buf, 200), ErrorCode::ReadFailed);
  // A failed load must leave its slot marked empty, or a later read would take its contents for
  // the page.
  EXPECT_EQ(filled_slots(f), 0);
  // Page 0 lies wholly within the truncated length, so it can still be loaded.
  EXPECT_EQ(read_cached(f, 10, buf, 20), ErrorCode::None);  // still usable
  EXPECT_EQ(0, memcmp(buf, tmp.bytes().data() + 10, 20));
}

}  // namespace
}  // namespace pm
