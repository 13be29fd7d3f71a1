// Raw patterns of map cells: the cache of stored patterns, the fetch staging
// buffer and the read-ahead batch that the matching core fills while the GPU
// works. Nothing here touches the GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/error.h"
#include "scan/scan.h"

namespace pm {

struct Engine;

inline constexpr uint64_t kPatternCacheBudgetBytes = 402653184;  // 384 MiB

// A host byte buffer that only grows; `length` bytes of it are in use.
struct ByteBuffer {
  std::vector<uint8_t> bytes;
  uint64_t length = 0;
};

// Stored patterns as read, slot after slot, replaced round robin once full.
struct PatternCache {
  uint64_t budget_bytes = kPatternCacheBudgetBytes;
  uint64_t key_bytes = 0;  // pattern bytes the slots were made for; 0 = empty
  std::vector<uint64_t> slot_cells;
  std::vector<uint8_t> storage;  // slot s at s × key_bytes
  std::unordered_map<uint64_t, uint32_t> cell_slot;
  uint32_t next_slot = 0;
};

// The next batch's patterns, read (and binned) while the GPU works.
struct ReadAheadBatch {
  std::vector<uint64_t> cells;
  ByteBuffer raw;  // laid out like the fetch staging buffer
  bool raw_ready = false;
  std::vector<float> binned;
  double binned_factor = 0;
  bool binned_ready = false;
};

// Buffers of the fetch path, kept between calls to avoid reallocation.
struct PatternFetch {
  ByteBuffer staging;            // the bytes of the last fetch_patterns
  std::vector<float> binned;     // written by bin_patterns_cached
  uint64_t binned_count = 0;     // floats in use
  std::vector<std::pair<uint64_t, uint64_t>> pending;  // (cell, position)
  std::vector<uint64_t> distinct;
  std::vector<uint8_t> read;
};

// Bytes and length of a fetch result; valid until the next fetch.
struct FetchedPatterns {
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
};

// Flags of fetch_patterns.
inline constexpr uint32_t kFetchBatch = 1;  // may take the read-ahead; caches with nlpar on

// Frees the slots and sets the key (0 empties the cache).
void reset_pattern_cache(PatternCache& cache, uint64_t key_bytes);

// Marks both read-ahead buffers not ready and forgets their cells.
void reset_read_ahead(ReadAheadBatch& batch);

// Grows `buffer` to hold `needed` bytes (to needed + needed / 2 + 128 when it
// must grow; never shrinks). OutOfMemory when that fails.
[[nodiscard]] ErrorCode grow_bytes(std::vector<uint8_t>& buffer, uint64_t needed);
[[nodiscard]] ErrorCode grow_floats(std::vector<float>& buffer, uint64_t needed);

// True when n patterns of `pattern_bytes` fit the cache budget; empties the
// cache first when it was made for another pattern size.
bool pattern_cache_fits(Engine& engine, uint64_t pattern_bytes, uint64_t n);

// Writes the stored pattern of cells[i] at out + i × pattern bytes for every
// i (repeats included). Files are read in ascending order without repeats.
// With `use_cache` hits come from the cache and misses are cached; with no
// output and the cache flag the call only fills the cache. Cells must be
// below rows × cols (checked by the caller).
[[nodiscard]] ErrorCode read_patterns_cached(Engine& engine, Scan& scan, const uint64_t* cells,
                                             size_t n, uint8_t* out, uint64_t out_bytes,
                                             bool use_cache);

// The raw patterns of cells, pattern after pattern, in the source's pixel
// type; the length is rounded up to a multiple of 4 with zero tail bytes.
// NoScan without a source; OutOfRange for any cell past the map (before any
// read); OutOfMemory when the byte count overflows or cannot be had.
[[nodiscard]] Result<FetchedPatterns> fetch_patterns(Engine& engine, const uint64_t* cells,
                                                     size_t n, uint32_t flags);

// Reads the raw patterns of the next batch's cells into the read-ahead
// buffers, and bins them by `binning` when the binned variant is needed
// (binning not 1 and full_resolution not all), so that the next batch's
// fetch_patterns and bin_patterns_cached take them over. Called between the
// submission of a batch and its sync point. Failures are not reported: the
// buffers are then left not ready and the next batch reads normally. With
// nlpar on the cells read are the next batch's neighbourhood list (which
// then replaces the engine's), and a scan from files whose cache holds twice
// that list, with no binned variant needed, only has the cache warmed.
void fill_read_ahead(Engine& engine, const uint64_t* cells, size_t n);

}  // namespace pm
