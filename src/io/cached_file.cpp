/*
 * Serves byte ranges of one open file, either through a page cache or by direct positioned reads.
 * Small reads look up each page they touch and load it into the least recently used slot on a
 * miss; long reads and extent lists bypass the slots. Ranges are checked against the size recorded
 * at opening before their bytes are requested, so the checks hold against that size and not the
 * file's current one. Cached reads change the slots and the clock, so threads sharing a file must
 * serialise them; extent reads use only the size and the descriptor.
 */
#include "io/cached_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace pm {
namespace {

// Cannot match a real page: a 64-bit position shifted right by 16 stays below 2^48. Must equal the
// default of Slot::page.
constexpr uint64_t kEmptyPage = ~uint64_t{0};
constexpr uint64_t kMergeGapBytes = 16384;

// pread until n bytes have arrived; a call returning 0 or an error (other
// than an interrupted call) is a failed read.
ErrorCode pread_all(int fd, uint8_t* dst, uint64_t offset, uint64_t n) {
  while (n > 0) {
    // Each call asks for at most 1 GiB; the loop also picks up short reads from where they
    // stopped.
    size_t want = n > (uint64_t{1} << 30) ? (size_t{1} << 30) : static_cast<size_t>(n);
    ssize_t got = ::pread(fd, dst, want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ErrorCode::ReadFailed;
    dst += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<uint64_t>(got);
  }
  return ErrorCode::None;
}

// Compares by subtraction because offset + length could wrap. An empty range at exactly the end of
// the file passes.
bool inside(const CachedFile& file, uint64_t offset, uint64_t length) {
  return offset <= file.size && length <= file.size - offset;
}

ErrorCode check_total(const Extent* extents, size_t count, uint64_t out_len) {
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    // total never exceeds out_len, so the subtraction cannot wrap, nor can the sum. With out_len
    // 10 and lengths 6 and 5, the second fails as 5 > 4.
    if (extents[i].length > out_len - total) return ErrorCode::BadLength;
    total += extents[i].length;
  }
  return total == out_len ? ErrorCode::None : ErrorCode::BadLength;
}

}  // namespace

CachedFile::CachedFile(CachedFile&& other) noexcept { *this = std::move(other); }

CachedFile& CachedFile::operator=(CachedFile&& other) noexcept {
  if (this != &other) {
    // Releases this object's own descriptor and pages first, or the descriptor would leak when
    // overwritten.
    close_cached(*this);
    size = other.size;
    clock = other.clock;
    fd = other.fd;
    for (size_t i = 0; i < kCachePageSlots; ++i) {
      slots[i].page = other.slots[i].page;
      slots[i].stamp = other.slots[i].stamp;
      slots[i].buffer = std::move(other.slots[i].buffer);
    }
    // Ownership of the descriptor has moved; without this the source's destructor would close it
    // under the new owner.
    other.fd = -1;
  }
  return *this;
}

CachedFile::~CachedFile() { close_cached(*this); }

Result<CachedFile> open_cached(std::string_view path) {
  // A NUL inside the bytes would make the system open a shorter path than
  // the one given: no file has such a name.
  if (path.find('\0') != std::string_view::npos) return ErrorCode::FileNotFound;
  std::string name;
  try {
    name.assign(path);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  // Non-blocking, so that a FIFO named as a scan opens at once instead of
  // waiting for a writer; it then fails to size. Regular files ignore the flag.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrorCode::FileNotFound;
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    ::close(fd);
    return ErrorCode::ReadFailed;
  }
  CachedFile file;
  file.size = static_cast<uint64_t>(end);
  // From here the destructor of file closes the descriptor.
  file.fd = fd;
  return file;
}

ErrorCode read_cached(CachedFile& file, uint64_t offset, void* dst, uint64_t n) {
  if (n == 0) return ErrorCode::None;
  if (!inside(file, offset, n)) return ErrorCode::EndOfFile;
  auto* out = static_cast<uint8_t*>(dst);
  if (n >= kCachePageBytes) return pread_all(file.fd, out, offset, n);

  uint64_t done = 0;
  // One turn per page touched. Offset 65530 with n = 10 takes 6 bytes from page 0, then 4 from
  // page 1. A failure on a later page leaves the earlier bytes in dst.
  while (done < n) {
    uint64_t pos = offset + done;
    uint64_t page = pos >> 16;
    uint64_t page_start = page << 16;
    file.clock += 1;

    CachedFile::Slot* slot = nullptr;
    for (auto& s : file.slots) {
      if (s.page == page) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) {
      // Picks the lowest stamp. Unused slots hold 0 and the clock is at least 1 by now, so they
      // fill before any loaded page is evicted.
      CachedFile::Slot* victim = &file.slots[0];
      for (auto& s : file.slots) {
        if (s.stamp < victim->stamp) victim = &s;
      }
      if (!victim->buffer) {
        victim->buffer.reset(new (std::nothrow) uint8_t[kCachePageBytes]);
        if (!victim->buffer) return ErrorCode::OutOfMemory;
      }
      // Marked empty before the read overwrites the buffer: if the read fails, the old page number
      // must not stay attached to partly replaced bytes.
      victim->page = kEmptyPage;
      uint64_t valid = file.size - page_start < kCachePageBytes ? file.size - page_start : kCachePageBytes;
      PM_TRY(pread_all(file.fd, victim->buffer.get(), page_start, valid));
      victim->page = page;
      slot = victim;
    }
    slot->stamp = file.clock;

    // The last page may be short: in a file of 70000 bytes, page 1 holds 4464. The subtraction
    // cannot wrap, since the range check puts pos below the size.
    uint64_t valid = file.size - page_start < kCachePageBytes ? file.size - page_start : kCachePageBytes;
    uint64_t in_page = pos - page_start;
    uint64_t take = valid - in_page < n - done ? valid - in_page : n - done;
    std::memcpy(out + done, slot->buffer.get() + in_page, take);
    done += take;
  }
  return ErrorCode::None;
}

ErrorCode read_extents(CachedFile& file, const Extent* extents, size_t count, void* out,
                       uint64_t out_len) {
  if (count == 0) return out_len == 0 ? ErrorCode::None : ErrorCode::BadLength;
  // All bounds and the total are checked before the first read, so a bad list leaves out
  // untouched.
  for (size_t i = 0; i < count; ++i) {
    if (!inside(file, extents[i].offset, extents[i].length)) return ErrorCode::EndOfFile;
  }
  PM_TRY(check_total(extents, count, out_len));
  auto* dst = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < count; ++i) {
    PM_TRY(pread_all(file.fd, dst, extents[i].offset, extents[i].length));
    dst += extents[i].length;
  }
  return ErrorCode::None;
}

// Builds merged ranges first, then reads each with one pread_all. Extents {0, 100} and {200, 50}
// become the range {0, 250}, trading 100 unwanted bytes for one read fewer.
ErrorCode read_extents_coalesced(CachedFile& file, const Extent* extents, size_t count,
                                 void* out, uint64_t out_len) {
  std::vector<Extent> ranges;
  bool merged_gap = false;
  try {
    for (size_t i = 0; i < count; ++i) {
      const Extent& e = extents[i];
      if (ranges.empty()) {
        ranges.push_back(e);
        continue;
      }
      Extent& last = ranges.back();
      uint64_t end = last.offset + last.length;
      if (e.offset < end) return ErrorCode::RangesNotAscending;
      if (e.offset - end > kMergeGapBytes) {
        ranges.push_back(e);
        continue;
      }
      if (e.offset != end) merged_gap = true;
      // Overflow here means the extent runs past any file; the bounds check below rejects it.
      uint64_t new_end = e.offset + e.length;
      if (new_end < e.offset) return ErrorCode::EndOfFile;
      last.length = new_end - last.offset;
    }
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  if (count == 0) return out_len == 0 ? ErrorCode::None : ErrorCode::BadLength;
  PM_TRY(check_total(extents, count, out_len));

  auto* dst = static_cast<uint8_t*>(out);
  // Without gaps the ranges hold exactly the requested bytes in order, so they go straight into
  // out with no scratch.
  if (!merged_gap) {
    for (const Extent& r : ranges) {
      if (!inside(file, r.offset, r.length)) return ErrorCode::EndOfFile;
    }
    for (const Extent& r : ranges) {
      PM_TRY(pread_all(file.fd, dst, r.offset, r.length));
      dst += r.length;
    }
    return ErrorCode::None;
  }

  uint64_t scratch_len = 0;
  for (const Extent& r : ranges) {
    if (!inside(file, r.offset, r.length)) return ErrorCode::EndOfFile;
    scratch_len += r.length;  // each range lies in the file, and they do not overlap
  }
  // Holds the ranges back to back, gap bytes included, so it can be larger than out_len.
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[scratch_len]);
  if (!scratch) return ErrorCode::OutOfMemory;
  uint64_t at = 0;
  for (const Extent& r : ranges) {
    PM_TRY(pread_all(file.fd, scratch.get() + at, r.offset, r.length));
    at += r.length;
  }
  size_t range = 0;
  uint64_t range_at = 0;  // where the current range starts in the scratch
  for (size_t i = 0; i < count; ++i) {
    const Extent& e = extents[i];
    // Moves on to the range holding this extent. With ranges {0, 250} and {100000, 50}, an extent
    // at 100000 is copied from scratch position 250.
    while (e.offset >= ranges[range].offset + ranges[range].length && e.length > 0 &&
           range + 1 < ranges.size()) {
      range_at += ranges[range].length;
      ++range;
    }
    if (e.offset < ranges[range].offset) {
      // Zero-length extents between ranges carry no bytes.
      continue;
    }
    std::memcpy(dst, scratch.get() + range_at + (e.offset - ranges[range].offset), e.length);
    dst += e.length;
  }
  return ErrorCode::None;
}

// Can be called repeatedly, as the destructor runs it again after an explicit close: the
// descriptor is -1 by then and is not closed twice.
void close_cached(CachedFile& file) {
  for (auto& s : file.slots) {
    s.buffer.reset();
    s.page = kEmptyPage;
    s.stamp = 0;
  }
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
}

}  // namespace pm
