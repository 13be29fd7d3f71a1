/*
 * Supplies the image that static background subtraction uses, binned for a pattern variant and
 * held in a GPU buffer. prepare_static_background takes either the scan's stored image or an
 * average that make_average builds from sampled patterns, then bins and uploads it. Two caches
 * live in engine.static_background: the full-size average, and one uploaded buffer per variant
 * with the settings it was made from. A new average invalidates the variants, since their keys do
 * not describe the pixel values.
 */
#include "prep/static_background.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/engine.h"
#include "engine/events.h"
#include "gpu/buffers.h"
#include "prep/cell_lists.h"
#include "prep/pattern_cache.h"
#include "scan/checked_size.h"
#include "scan/scan_source.h"

namespace pm {
namespace {

// Logged once, then held back by stores_none_logged until reset_static_background clears the flag.
constexpr std::string_view kStoresNone =
    "static background: this scan stores none, so none is subtracted "
    "(static_background: \"average\" takes the patterns' own)";

// Adds to acc without clearing it, so the caller zeroes it once and sums across chunks. memcpy
// reads a sample at any byte offset, whatever alignment T needs. Doubles keep integer sums exact
// up to 2^53.
template <class T>
void accumulate(const uint8_t* bytes, uint64_t samples, double* acc) {
  for (uint64_t i = 0; i < samples; ++i) {
    T v;
    std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
    acc[i] += static_cast<double>(v);
  }
}

// Averages the spread sample of static_patterns cells into engine's image.
ErrorCode make_average(Engine& engine) {
  auto header = scan_header(engine);
  if (!header.ok()) return header.error();
  const ScanHeader& h = header.value();
  const uint32_t wanted = engine.settings.static_patterns;
  auto cells = spread_sample_cells(engine, wanted);
  if (!cells.ok()) return cells.error();
  const std::vector<uint64_t>& list = cells.value();
  const uint64_t N = list.size();
  const uint64_t pixels = uint64_t{h.height} * h.width;
  const uint64_t pb = pattern_bytes(h);
  std::vector<double> acc;
  std::vector<float> average;
  try {
    acc.assign(static_cast<size_t>(pixels), 0.0);
    average.resize(static_cast<size_t>(pixels));
  } catch (const std::exception&) {
    return ErrorCode::OutOfMemory;
  }
  // A chunk is summed fully before the next fetch, so the patterns are not all held by this
  // function at once.
  for (uint64_t start = 0; start < N; start += kBackgroundChunk) {
    const uint64_t count = std::min(kBackgroundChunk, N - start);
    auto fetched = fetch_patterns(engine, list.data() + start, count, 0);
    if (!fetched.ok()) return fetched.error();
    for (uint64_t p = 0; p < count; ++p) {
      const uint8_t* pattern = fetched.value().bytes + p * pb;
      switch (h.pixel_type) {
        case PixelType::U8: accumulate<uint8_t>(pattern, pixels, acc.data()); break;
        case PixelType::U16: accumulate<uint16_t>(pattern, pixels, acc.data()); break;
        case PixelType::F32: accumulate<float>(pattern, pixels, acc.data()); break;
      }
    }
    if (N > kBackgroundChunk) push_progress(engine, "background", start + count, N);
  }
  const double scale = 1.0 / static_cast<double>(N);
  for (uint64_t i = 0; i < pixels; ++i) average[i] = static_cast<float>(acc[i] * scale);

  StaticBackgroundImage& image = engine.static_background;
  // The average is swapped in after the last fetch has succeeded, so an error part way leaves the
  // former image and its count in place.
  image.average.swap(average);
  // Records the number asked for, not N, because prepare_static_background compares it with the
  // setting. If 1000 were asked for and the sample held 400, storing 400 would rebuild the average
  // on each call.
  image.average_count = wanted;
  for (VariantBackground& v : image.variants) v.valid = false;
  push_log(engine, "static background: the average of " + std::to_string(N) + " patterns over the map");
  return ErrorCode::None;
}

}  // namespace

void reset_static_background(StaticBackgroundImage& image) {
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<float>().swap(image.average);
  image.average_count = 0;
  for (VariantBackground& v : image.variants) v.valid = false;
  image.stores_none_logged = false;
}

// Gives up the GPU buffers but keeps the average, so a later prepare can bin and upload again
// without fetching patterns.
void release_static_background(Engine& engine) {
  for (VariantBackground& v : engine.static_background.variants) {
    release_buffer_slot(engine.gpu, v.slot);
    v.valid = false;
  }
}

Result<BackgroundRef> prepare_static_background(Engine& engine, PatternVariant variant) {
  StaticBackgroundImage& image = engine.static_background;
  const StaticBackgroundMode mode = engine.settings.static_background;
  if (mode == StaticBackgroundMode::None) return BackgroundRef{};

  const std::vector<float>* source = nullptr;
  int32_t count = 0;
  if (mode == StaticBackgroundMode::Average) {
    // A changed static_patterns setting makes the average stale, as does a reset, which sets the
    // count to 0.
    if (image.average_count == 0 || image.average.empty() ||
        image.average_count != engine.settings.static_patterns) {
      PM_TRY(make_average(engine));
    }
    source = &image.average;
    count = static_cast<int32_t>(image.average_count);
  } else {
    const Scan* scan = engine.source.kind == SourceKind::Scan ? engine.source.scan.get() : nullptr;
    // A stored image whose size does not match the header counts as none, so binning does not read
    // past its end.
    const bool stored =
        scan != nullptr && !scan->static_background.empty() &&
        scan->static_background.size() == uint64_t{scan->header.height} * scan->header.width;
    if (!stored) {
      if (!image.stores_none_logged) {
        push_log(engine, kStoresNone);
        image.stores_none_logged = true;
      }
      return BackgroundRef{};
    }
    source = &scan->static_background;
  }

  auto header = scan_header(engine);
  if (!header.ok()) return header.error();
  const ScanHeader& h = header.value();
  const double f = variant_factor(engine, variant);
  VariantBackground& v = image.variants[static_cast<size_t>(variant)];
  const uint8_t mode_byte = static_cast<uint8_t>(mode);
  // count stays 0 for a stored image and mode is compared as well, so switching between the two
  // sources does not reuse the wrong upload.
  if (v.valid && v.factor == f && v.count == count && v.mode == mode_byte && v.slot.index != 0) {
    return BackgroundRef{v.slot, true};
  }
  auto size = binned_size(h.height, h.width, f);
  if (!size.ok()) return size.error();
  const uint64_t floats = uint64_t{size.value().height} * size.value().width;
  std::vector<float> binned;
  try {
    binned.resize(static_cast<size_t>(floats));
  } catch (const std::exception&) {
    return ErrorCode::OutOfMemory;
  }
  PM_TRY(bin_patterns(source->data(), 1, h.height, h.width, 4, binned.data(), floats, f));
  // Cleared before the slot is touched and set again as the last step, so a failed allocation
  // cannot leave an entry that looks current. The new key is written only once the upload has been
  // issued.
  v.valid = false;
  ensure_buffer(engine.gpu, v.slot, floats * 4);
  if (v.slot.index == 0 || v.slot.size < floats * 4) return ErrorCode::OutOfMemory;
  write_buffer(engine.gpu, v.slot.index, binned.data(), floats * 4);
  v.factor = f;
  v.count = count;
  v.mode = mode_byte;
  v.valid = true;
  return BackgroundRef{v.slot, true};
}

}  // namespace pm
