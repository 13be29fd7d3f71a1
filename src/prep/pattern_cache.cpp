/*
 * Raw pattern bytes for map cells come from one of three places here: a batch read ahead, a
 * budgeted cache of stored patterns, or the source itself. A fetch first tries to take over the
 * read-ahead, which fits only if its cell list is identical, and otherwise fills its own staging
 * buffer. For a scan both paths go through the same cached reader, which serves hits and turns the
 * misses into one ascending read. That reader's scratch lists, the staging buffer, the cache and
 * the read-ahead all live in the engine, so these calls must not overlap. Filling the read-ahead
 * leaves the staging buffer untouched, so bytes fetched earlier stay valid meanwhile.
 */
#include "prep/pattern_cache.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "engine/engine.h"
#include "prep/binning.h"
#include "prep/nlpar.h"
#include "scan/checked_size.h"
#include "scan/raw_patterns.h"
#include "scan/scan_source.h"

namespace pm {
namespace {

// The read-ahead reads and bins groups of patterns of about this many bytes,
// small enough to stay in a core's cache between the two.
constexpr uint64_t kReadAheadGroupBytes = 256 * 1024;

// The size goes through checked arithmetic, so a huge request ends in OutOfMemory instead of
// wrapping to a small buffer. A request for 1000 elements grows the vector to 1000 + 500 + 128 =
// 1628, and a later one for 1600 then returns at once. The vector's size is therefore not the
// amount in use; callers keep that count themselves.
template <class T>
ErrorCode grow_vector(std::vector<T>& buffer, uint64_t needed) {
  if (buffer.size() >= needed) return ErrorCode::None;
  auto target = checked_add(needed, needed / 2);
  target = target ? checked_add(*target, 128) : std::nullopt;
  if (!target || *target > buffer.max_size()) return ErrorCode::OutOfMemory;
  try {
    buffer.resize(static_cast<size_t>(*target));
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  } catch (const std::length_error&) {
    return ErrorCode::OutOfMemory;
  }
  return ErrorCode::None;
}

// Whole patterns only: at 230400 bytes each, a budget of 402653184 bytes gives 1747 slots. An
// unset pattern size gives 0 instead of a division by zero.
uint64_t cache_capacity(const PatternCache& cache, uint64_t pattern_bytes) {
  return pattern_bytes > 0 ? cache.budget_bytes / pattern_bytes : 0;
}

bool strictly_ascending(const uint64_t* cells, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    if (cells[i] <= cells[i - 1]) return false;
  }
  return true;
}

// Puts one pattern into the cache: a new slot while there is room, else the
// next slot round robin. A failed growth leaves the pattern uncached.
void cache_pattern(PatternCache& cache, uint64_t cell, const uint8_t* pattern) {
  const uint64_t pb = cache.key_bytes;
  // A pattern larger than the budget would make the capacity 0, and the modulo further down would
  // then divide by zero.
  if (pb == 0 || pb > cache.budget_bytes) return;
  if (cache.cell_slot.count(cell) != 0) return;
  const uint64_t capacity = cache_capacity(cache, pb);
  try {
    if (cache.slot_cells.size() < capacity) {
      const uint64_t slot = cache.slot_cells.size();
      const uint64_t end = (slot + 1) * pb;
      if (cache.storage.capacity() < end) {
        // Grow geometrically, but never past what the budget can use.
        uint64_t want = std::max<uint64_t>(end, 2 * cache.storage.capacity());
        // The slot is below the capacity, so this cap is never less than the end of the new
        // pattern.
        want = std::min<uint64_t>(want, capacity * pb);
        cache.storage.reserve(static_cast<size_t>(want));
      }
      // With room reserved here and in the storage, only the map insertion below can still throw,
      // and it runs before either vector changes.
      cache.slot_cells.reserve(cache.slot_cells.size() + 1);
      cache.cell_slot.emplace(cell, static_cast<uint32_t>(slot));
      cache.storage.insert(cache.storage.end(), pattern, pattern + pb);
      cache.slot_cells.push_back(cell);
    } else {
      const uint32_t s = cache.next_slot;
      // Map the new cell first: if that fails the slot keeps its old pattern.
      cache.cell_slot.emplace(cell, s);
      // With a capacity of 3 the replaced slots run 0, 1, 2, 0 and so on, whatever was hit in
      // between.
      cache.next_slot = static_cast<uint32_t>((uint64_t{s} + 1) % capacity);
      cache.cell_slot.erase(cache.slot_cells[s]);
      cache.slot_cells[s] = cell;
      std::memcpy(cache.storage.data() + uint64_t{s} * pb, pattern, pb);
    }
  } catch (const std::exception&) {
    // Every growth above comes before the entries that depend on it, so a
    // failure leaves the cache as it was and the pattern uncached.
  }
}

}  // namespace

ErrorCode grow_bytes(std::vector<uint8_t>& buffer, uint64_t needed) {
  return grow_vector(buffer, needed);
}

ErrorCode grow_floats(std::vector<float>& buffer, uint64_t needed) {
  return grow_vector(buffer, needed);
}

// Swapping with empty temporaries gives the memory back, which clear() would not do. The budget is
// kept.
void reset_pattern_cache(PatternCache& cache, uint64_t key_bytes) {
  std::vector<uint64_t>().swap(cache.slot_cells);
  std::vector<uint8_t>().swap(cache.storage);
  std::unordered_map<uint64_t, uint32_t>().swap(cache.cell_slot);
  cache.key_bytes = key_bytes;
  cache.next_slot = 0;
}

// The byte and float buffers keep their memory for the next fill; only the flags and the cell list
// say whether their contents count.
void reset_read_ahead(ReadAheadBatch& batch) {
  batch.cells.clear();
  batch.raw_ready = false;
  batch.binned_ready = false;
}

// The answer concerns the total budget, not the slots still free, since older patterns can be
// replaced.
bool pattern_cache_fits(Engine& engine, uint64_t pattern_bytes, uint64_t n) {
  PatternCache& cache = engine.pattern_cache;
  if (cache.key_bytes != pattern_bytes) reset_pattern_cache(cache, pattern_bytes);
  return cache_capacity(cache, pattern_bytes) >= n;
}

// Works in two passes: the first copies hits out and collects misses with their output positions,
// the second reads each missing cell once and spreads it to every position that asked for it.
ErrorCode read_patterns_cached(Engine& engine, Scan& scan, const uint64_t* cells, size_t n,
                               uint8_t* out, uint64_t out_bytes, bool use_cache) {
  if (n == 0) return ErrorCode::None;
  const uint64_t pb = pattern_bytes(scan.header);
  auto total = checked_mul(n, pb);
  if (pb == 0 || !total) return ErrorCode::OutOfMemory;
  if (out != nullptr && out_bytes < *total) return ErrorCode::BadLength;
  // A strictly ascending list has no repeats and is already in file order, so it can be read
  // straight into the output without the scratch buffer.
  if (!use_cache && (n == 1 || strictly_ascending(cells, n))) {
    if (out == nullptr) return ErrorCode::None;
    return read_scan_patterns(scan, cells, n, out, *total);
  }

  PatternCache& cache = engine.pattern_cache;
  PatternFetch& fetch = engine.pattern_fetch;
  // A cache made for another pattern size is ignored, neither searched nor filled, because its
  // slot offsets would not fit these patterns.
  const bool cache_ready = use_cache && cache.key_bytes == pb;
  try {
    fetch.pending.clear();
    fetch.pending.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (cache_ready && !cache.cell_slot.empty() && !cache.storage.empty()) {
        auto hit = cache.cell_slot.find(cells[i]);
        if (hit != cache.cell_slot.end()) {
          if (out != nullptr) {
            std::memcpy(out + i * pb, cache.storage.data() + uint64_t{hit->second} * pb, pb);
          }
          continue;
        }
      }
      fetch.pending.emplace_back(cells[i], i);
    }
    if (fetch.pending.empty()) return ErrorCode::None;
    // Sorting by cell puts the reads in file order and repeats side by side. Cells 7, 3, 7 become
    // (3,1), (7,0), (7,2), which leaves 3, 7 as the distinct list.
    std::stable_sort(fetch.pending.begin(), fetch.pending.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    fetch.distinct.clear();
    fetch.distinct.reserve(fetch.pending.size());
    for (const auto& [cell, pos] : fetch.pending) {
      if (fetch.distinct.empty() || fetch.distinct.back() != cell) fetch.distinct.push_back(cell);
    }
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }

  auto read_bytes = checked_mul(fetch.distinct.size(), pb);
  if (!read_bytes) return ErrorCode::OutOfMemory;
  PM_TRY(grow_bytes(fetch.read, *read_bytes));
  PM_TRY(read_scan_patterns(scan, fetch.distinct.data(), fetch.distinct.size(), fetch.read.data(),
                            *read_bytes));

  size_t k = 0;
  for (size_t p = 0; p < fetch.pending.size(); ++p) {
    const auto [cell, pos] = fetch.pending[p];
    // k follows the distinct list and moves on only when the cell changes; in the example above it
    // is 0, 1, 1.
    if (p > 0 && fetch.pending[p - 1].first != cell) ++k;
    const uint8_t* pattern = fetch.read.data() + k * pb;
    if (out != nullptr) std::memcpy(out + pos * pb, pattern, pb);
    // Hits were copied out in the first pass and misses come from the read buffer, so a slot
    // replaced here cannot spoil this call's output.
    if (cache_ready) cache_pattern(cache, cell, pattern);
  }
  return ErrorCode::None;
}

Result<FetchedPatterns> fetch_patterns(Engine& engine, const uint64_t* cells, size_t n,
                                       uint32_t flags) {
  auto header = scan_header(engine);
  if (!header.ok()) return header.error();
  const ScanHeader& h = header.value();
  // The byte count is checked before the cells, so a count that cannot be
  // real never walks past the caller's list.
  const uint64_t pb = pattern_bytes(h);
  auto used = checked_mul(n, pb);
  auto rounded = used ? checked_add(*used, 3) : std::nullopt;
  if (pb == 0 || !rounded) return ErrorCode::OutOfMemory;
  // Rounds up to a multiple of 4: 10 bytes become 13, then 12 with the low two bits cleared. The
  // addition was checked above, so it cannot wrap.
  const uint64_t length = *rounded & ~uint64_t{3};
  const uint64_t cell_count = uint64_t{h.rows} * h.cols;
  for (size_t i = 0; i < n; ++i) {
    if (cells[i] >= cell_count) return ErrorCode::OutOfRange;
  }

  PatternFetch& fetch = engine.pattern_fetch;
  ReadAheadBatch& ahead = engine.read_ahead;
  const bool batch = (flags & kFetchBatch) != 0;
  // Order matters as well as content, because the caller finds pattern i by its position.
  if (batch && ahead.raw_ready && ahead.cells.size() == n &&
      std::equal(ahead.cells.begin(), ahead.cells.end(), cells)) {
    // Hand the read-ahead over by exchanging buffers, never by copying.
    std::swap(fetch.staging, ahead.raw);
    // The read-ahead now holds the old staging bytes, so it must not be taken again. Its cell list
    // and binned half are left as they are.
    ahead.raw_ready = false;
    return FetchedPatterns{fetch.staging.bytes.data(), fetch.staging.length};
  }

  PM_TRY(grow_bytes(fetch.staging.bytes, length));
  fetch.staging.length = length;
  uint8_t* out = fetch.staging.bytes.data();
  // The buffer is reused, so the tail could still hold bytes of an earlier fetch.
  if (length > *used) std::memset(out + *used, 0, length - *used);

  if (engine.source.kind == SourceKind::Scan) {
    bool use_cache = false;
    if (batch && engine.settings.nlpar) {
      PatternCache& cache = engine.pattern_cache;
      if (cache.key_bytes != pb) reset_pattern_cache(cache, pb);
      // The cache is used only if the whole list fits at once; a longer list would replace its own
      // patterns while it is being read.
      use_cache = cache_capacity(cache, pb) >= n;
    }
    PM_TRY(read_patterns_cached(engine, *engine.source.scan, cells, n, out, *used, use_cache));
  } else {
    const uint8_t* set = engine.source.patterns.get();
    for (size_t i = 0; i < n; ++i) {
      // cells[i] < rows × cols, and the set holds exactly that many patterns.
      const uint64_t at = cells[i] * pb;
      if (at + pb > engine.source.pattern_bytes) return ErrorCode::OutOfRange;
      std::memcpy(out + i * pb, set + at, pb);
    }
  }
  return FetchedPatterns{out, length};
}

// Each early return leaves the ready flags false once they have been reset, so a partly filled
// buffer is never taken over.
void fill_read_ahead(Engine& engine, const uint64_t* cells, size_t n) {
  ReadAheadBatch& ahead = engine.read_ahead;
  auto header = scan_header(engine);
  if (!header.ok()) return;
  const ScanHeader& h = header.value();
  reset_read_ahead(ahead);

  const Settings& s = engine.settings;
  NlparNeighbourhood& hood = engine.nlpar.neighbourhood;
  if (s.nlpar) {
    // Averaging reads the next batch's whole neighbourhood.
    if (nlpar_neighbourhood(engine, cells, n) != ErrorCode::None) return;
    // From here on the list is the neighbourhood, and it is also what the read-ahead records. A
    // later fetch matches only if it asks for this same list.
    cells = hood.list.data();
    n = hood.list.size();
  } else if (!hood.list.empty()) {
    // Without averaging, a list left from an earlier batch would be stale, so it is dropped and
    // its memory freed.
    hood = NlparNeighbourhood{};
  }
  const bool binned = s.binning != 1 && s.full_resolution != FullResolution::All;
  const bool from_files = engine.source.kind == SourceKind::Scan;

  const uint64_t pb = pattern_bytes(h);
  auto used = checked_mul(n, pb);
  auto rounded = used ? checked_add(*used, 3) : std::nullopt;
  if (pb == 0 || !rounded) return;
  const uint64_t cell_count = uint64_t{h.rows} * h.cols;
  for (size_t i = 0; i < n; ++i) {
    if (cells[i] >= cell_count) return;
  }
  bool use_cache = false;
  if (s.nlpar && from_files) {
    // Room for this batch's neighbourhood and the next one's.
    auto twice = checked_mul(uint64_t{n}, uint64_t{2});
    // A list of 500 cells needs room for 1000 patterns, so that warming the cache for the next
    // batch need not push out the patterns of the current one.
    use_cache = twice && pattern_cache_fits(engine, pb, *twice);
    if (use_cache && !binned) {
      // The averaging path reads the list through the cache; warming it is all.
      (void)read_patterns_cached(engine, *engine.source.scan, cells, n, nullptr, 0, true);
      return;
    }
  }
  if (!from_files && !binned) return;  // a set in memory needs no reading ahead

  const uint64_t length = *rounded & ~uint64_t{3};
  if (grow_bytes(ahead.raw.bytes, length) != ErrorCode::None) return;
  try {
    // The cells are recorded before the read, which is harmless because the ready flags are still
    // false.
    ahead.cells.assign(cells, cells + n);
  } catch (const std::exception&) {
    return;
  }
  uint8_t* out = ahead.raw.bytes.data();
  if (length > *used) std::memset(out + *used, 0, length - *used);

  // The binned buffer is made ready before reading, so that each group of
  // patterns is binned right after its read, while its bytes are in cache.
  uint64_t binned_pixels = 0;
  if (binned) {
    auto size = binned_pattern_size(engine, PatternVariant::Binned);
    // If the binned size or its buffer cannot be had, the pixel count stays 0 and the raw patterns
    // are still read ahead.
    auto floats = size.ok() ? checked_mul(n, uint64_t{size.value().height} * size.value().width) : std::nullopt;
    if (floats && grow_floats(ahead.binned, *floats) == ErrorCode::None) {
      binned_pixels = uint64_t{size.value().height} * size.value().width;
    }
  }
  bool bin_ok = binned_pixels != 0;
  // Patterns of 3600 bytes go in groups of 72, and one larger than the group size goes alone.
  // Without binning there is nothing to interleave, so the whole list is one read.
  const uint64_t group = bin_ok ? std::max<uint64_t>(1, kReadAheadGroupBytes / pb) : n;
  const uint32_t sample = static_cast<uint32_t>(bytes_per_sample(h.pixel_type));
  for (uint64_t i = 0; i < n; i += group) {
    const uint64_t m = std::min<uint64_t>(group, n - i);
    uint8_t* at = out + i * pb;
    if (from_files) {
      if (read_patterns_cached(engine, *engine.source.scan, cells + i, m, at, m * pb, use_cache) != ErrorCode::None) {
        ahead.cells.clear();
        return;
      }
    } else {
      const uint8_t* set = engine.source.patterns.get();
      for (uint64_t j = 0; j < m; ++j) std::memcpy(at + j * pb, set + cells[i + j] * pb, pb);
    }
    if (bin_ok) {
      float* to = ahead.binned.data() + i * binned_pixels;
      // A failed binning stops further binning but not the reading, so the raw half can still be
      // handed over.
      bin_ok = bin_patterns(at, m, h.height, h.width, sample, to, m * binned_pixels, s.binning) == ErrorCode::None;
    }
  }
  // The flags are set only after the last group, when the buffer is complete.
  ahead.raw.length = length;
  ahead.raw_ready = true;
  if (!bin_ok) return;
  // The factor is stored with the floats because the setting may change before they are used.
  ahead.binned_factor = s.binning;
  ahead.binned_ready = true;
}

}  // namespace pm
