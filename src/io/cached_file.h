// Read-only files with a small page cache. Structure readers make many small
// reads at scattered offsets and go through 32 pages of 64 KiB; bulk reads
// (64 KiB or more, or extent lists) go straight to the file with pread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/error.h"

namespace pm {

inline constexpr uint64_t kCachePageBytes = 65536;
inline constexpr size_t kCachePageSlots = 32;

struct Extent {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct CachedFile {
  struct Slot {
    uint64_t page = ~uint64_t{0};  // all ones: empty
    uint64_t stamp = 0;
    std::unique_ptr<uint8_t[]> buffer;  // 65536 bytes once allocated
  };

  CachedFile() = default;
  CachedFile(CachedFile&& other) noexcept;
  CachedFile& operator=(CachedFile&& other) noexcept;
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;
  ~CachedFile();

  uint64_t size = 0;  // taken once at opening
  Slot slots[kCachePageSlots];
  uint64_t clock = 0;
  int fd = -1;
};

// Opens path (not NUL-terminated) read-only. FileNotFound, ReadFailed, OutOfMemory.
Result<CachedFile> open_cached(std::string_view path);

// Exactly n bytes from offset into dst. EndOfFile when the range passes the
// size taken at opening, ReadFailed, OutOfMemory.
[[nodiscard]] ErrorCode read_cached(CachedFile& file, uint64_t offset, void* dst, uint64_t n);

// The extents read one after another into out, bypassing the cache. Their
// lengths must add up to out_len (BadLength).
[[nodiscard]] ErrorCode read_extents(CachedFile& file, const Extent* extents, size_t count,
                                     void* out, uint64_t out_len);

// As read_extents, with neighbouring extents (gaps up to 16 KiB) merged into
// fewer reads. The extents must ascend without overlap (RangesNotAscending).
[[nodiscard]] ErrorCode read_extents_coalesced(CachedFile& file, const Extent* extents,
                                               size_t count, void* out, uint64_t out_len);

// Frees the pages and closes the descriptor; the record is unusable after.
void close_cached(CachedFile& file);

}  // namespace pm
