// Exports of the pattern queries: one pattern raw, prepared or averaged, the
// averaging view, pattern sizes and statistics, the pixel angle, the spread
// cell sample and a phase's filtered master.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "engine/engine.h"
#include "gpu/submit.h"
#include "pallomir.h"
#include "prep/batch.h"
#include "prep/binning.h"
#include "prep/cell_lists.h"
#include "prep/master_sphere.h"
#include "prep/nlpar.h"
#include "prep/pattern_cache.h"
#include "prep/upload.h"
#include "scan/scan_source.h"

using namespace pm;

namespace {

// Answers queries about single patterns, pattern statistics, the pixel angle, sample cells and
// filtered masters. A pattern request is checked, sent through the GPU as a raw upload or a
// prepared batch, and read back into the caller's buffer. When that request averaged neighbours,
// store_view keeps the noise summary and shares in the Engine, and pm_nlpar_view hands them out
// later. The exports wrap the helpers, turn failed allocations into error codes and record
// failures by operation name.
PatternVariant variant_of(const Engine& engine, uint32_t full_res) {
  // At binning 1 a full_res request still gets the Binned variant.
  return full_res != 0 && engine.settings.binning != 1 ? PatternVariant::Full : PatternVariant::Binned;
}

// The view of the one cell just averaged: its shares by wide slot, NaN
// where the neighbour is outside the map or not listed.
ErrorCode store_view(Engine& engine) {
  NlparState& state = engine.nlpar.state;
  state.summary = nlpar_noise_summary(engine);
  // Each iteration reaches one more radius outward on both sides of the cell: radius 3 with 2
  // iterations gives a side of 13 and 169 slots. The 64-bit arithmetic keeps the product from
  // wrapping.
  const uint64_t side = 2 * uint64_t{engine.settings.nlpar_radius} * engine.settings.nlpar_iterations + 1;
  const uint64_t slots = side * side;
  if (state.window.size() != slots) {
    try {
      state.window.assign(slots, 0.0f);
    } catch (const std::bad_alloc&) {
      return ErrorCode::OutOfMemory;
    }
  }
  // Both arrays must cover every slot before the loop indexes them. If any part does not fit the
  // present settings, the whole window becomes NaN instead of mixing in shares of another shape.
  const bool have = state.m > 0 && state.wide_slots == slots && state.table.size() >= slots &&
                    state.shares.size() >= slots;
  for (uint64_t s = 0; s < slots; ++s) {
    state.window[s] = !have || state.table[s] == kNlparNone ? std::numeric_limits<float>::quiet_NaN()
                                                           : state.shares[s];
  }
  // Set last, because a non-zero side is what tells pm_nlpar_view that a view exists. If the
  // allocation above fails, the side stays at the 0 that pattern() put there.
  state.view_side = static_cast<uint32_t>(side);
  return ErrorCode::None;
}

ErrorCode pattern(Engine& engine, uint64_t cell, uint32_t mode, uint32_t full_res, float* out, uint64_t out_len) {
  if (mode > 2) return ErrorCode::UnknownKind;
  const PatternVariant variant = variant_of(engine, full_res);
  Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return header.error();
  Result<PatternSize> size = binned_pattern_size(engine, variant);
  if (!size.ok()) return size.error();
  const uint64_t px = uint64_t{size.value().height} * size.value().width;
  // out_len counts floats and must match exactly; a larger buffer is refused too.
  if (out == nullptr || out_len != px) return ErrorCode::BadLength;

  // Hides the former view once the request has passed its checks. A refused request leaves that
  // view readable, while a later failure or an unaveraged pattern leaves none.
  engine.nlpar.state.view_side = 0;
  // Mode 0 is the raw pattern and is never averaged, whatever the settings say.
  const bool averaging = engine.settings.nlpar && mode != 0;
  if (mode == 0) {
    Result<FetchedPatterns> raw = fetch_patterns(engine, &cell, 1, 0);
    if (!raw.ok()) return raw.error();
    PM_TRY(upload_patterns(engine, variant, &cell, 1, raw.value().bytes, raw.value().length, nullptr));
  } else {
    const uint8_t list = static_cast<uint8_t>(variant);
    PM_TRY(prepare_batch(engine, &cell, 1, &list, 1, mode == 1, averaging));
  }
  // This only queues the copy; out is filled by the time sync_gpu succeeds, so the two must stay
  // in this order. px * 4 is the size in bytes, one 32-bit float per pixel.
  schedule_readback(engine.gpu, engine.prep.variants[static_cast<uint8_t>(variant)].prepared.index, out, px * 4);
  PM_TRY(sync_gpu(engine.gpu));
  if (averaging) PM_TRY(store_view(engine));
  return ErrorCode::None;
}

// Packs height into the low 32 bits and width into the high 32, so 60 rows by 80 columns gives 80
// * 2^32 + 60.
ErrorCode pattern_shape(Engine& engine, uint32_t full_res, uint64_t* out) {
  Result<PatternSize> size = binned_pattern_size(engine, variant_of(engine, full_res));
  if (!size.ok()) return size.error();
  if (out == nullptr) return ErrorCode::BadLength;
  *out = uint64_t{size.value().height} | uint64_t{size.value().width} << 32;
  return ErrorCode::None;
}

// i counts samples, not bytes. memcpy is used since p may not be aligned for the wider types, and
// any type other than U8 and U16 is read as a 32-bit float.
double sample_at(const uint8_t* p, PixelType type, uint64_t i) {
  switch (type) {
    case PixelType::U8: return p[i];
    case PixelType::U16: {
      uint16_t v;
      std::memcpy(&v, p + 2 * i, 2);
      return v;
    }
    default: {
      float v;
      std::memcpy(&v, p + 4 * i, 4);
      return v;
    }
  }
}

ErrorCode pattern_stats(Engine& engine, const uint64_t* cells, uint64_t n, float* out, uint64_t out_len) {
  // 2n is checked before anything else, so a count that wraps never passes
  // a short output or walks the cell list.
  uint64_t twice;
  if (__builtin_mul_overflow(n, uint64_t{2}, &twice) || out_len != twice) return ErrorCode::BadLength;
  if (n > 0 && (cells == nullptr || out == nullptr)) return ErrorCode::BadLength;
  Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return header.error();
  const ScanHeader& h = header.value();
  const uint64_t cell_count = uint64_t{h.rows} * h.cols;
  // Every cell is checked before the fetch, so one bad index fails the call with out untouched.
  for (uint64_t i = 0; i < n; ++i) {
    if (cells[i] >= cell_count) return ErrorCode::OutOfRange;
  }
  // An empty list succeeds, but only after the scan header was found.
  if (n == 0) return ErrorCode::None;
  Result<FetchedPatterns> raw = fetch_patterns(engine, cells, static_cast<size_t>(n), 0);
  if (!raw.ok()) return raw.error();
  const uint64_t samples = uint64_t{h.height} * h.width;
  const uint64_t bytes = pattern_bytes(h);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* p = raw.value().bytes + i * bytes;
    double sum = 0, sum2 = 0;
    for (uint64_t s = 0; s < samples; ++s) {
      const double x = sample_at(p, h.pixel_type, s);
      sum += x;
      sum2 += x * x;
    }
    const double mean = sum / static_cast<double>(samples);
    out[2 * i] = static_cast<float>(mean);
    // Standard deviation as the root of the mean square minus the squared mean: samples 2, 4, 6
    // give 56/3 - 16 = 2.67, so 1.63. Rounding can push the difference just below zero for a flat
    // pattern, and max keeps sqrt from returning NaN.
    out[2 * i + 1] = static_cast<float>(std::sqrt(std::max(sum2 / static_cast<double>(samples) - mean * mean, 0.0)));
  }
  return ErrorCode::None;
}

ErrorCode master_image(Engine& engine, uint32_t phase, float* out, uint64_t out_len) {
  if (phase >= engine.phases.size()) return ErrorCode::NoSuchPhase;
  // The full-size master is shown only when binning is in use and full resolution is set to All;
  // otherwise it is variant 0.
  const bool full = engine.settings.binning != 1 && engine.settings.full_resolution == FullResolution::All;
  const uint8_t variant = full ? 1 : 0;
  // Must come before the length check, which compares against the host copy of the prepared
  // master.
  PM_TRY(prepare_masters(engine, &variant, 1));
  const std::vector<float>& host = engine.phases[phase].masters[variant].host;
  if (out == nullptr || out_len != host.size()) return ErrorCode::BadLength;
  std::memcpy(out, host.data(), host.size() * sizeof(float));
  return ErrorCode::None;
}

int32_t finish(Engine& engine, const char* operation, ErrorCode error) {
  if (error == ErrorCode::None) return 0;
  record_error(engine, operation, error);
  return -1;
}

}  // namespace

extern "C" {

// Returns the side of the last averaging view, or 0 if there is none. Both pointers may be null,
// so the host can ask for the side first and then bring side * side floats; a smaller window is
// left unwritten. summary needs room for three floats.
PM_API uint32_t pm_nlpar_view(PmEngine* handle, float* summary, float* window, uint64_t capacity) {
  const NlparState& state = engine_from(handle)->nlpar.state;
  const uint32_t side = state.view_side;
  if (side == 0) return 0;
  if (summary != nullptr) {
    summary[0] = static_cast<float>(state.summary.noise);
    summary[1] = static_cast<float>(state.summary.left_over);
    summary[2] = static_cast<float>(state.summary.self_share);
  }
  const uint64_t slots = uint64_t{side} * side;
  if (window != nullptr && capacity >= slots && state.window.size() == slots) {
    std::memcpy(window, state.window.data(), slots * sizeof(float));
  }
  return side;
}

PM_API int32_t pm_pattern(PmEngine* handle, uint64_t cell, uint32_t mode, uint32_t full_res, float* out,
                          uint64_t out_len) {
  Engine& engine = *engine_from(handle);
  ErrorCode error;
  try {
    error = pattern(engine, cell, mode, full_res, out, out_len);
  } catch (const std::bad_alloc&) {
    error = ErrorCode::OutOfMemory;
  }
  return finish(engine, "pattern", error);
}

PM_API int32_t pm_pattern_shape(PmEngine* handle, uint32_t full_res, uint64_t* out) {
  Engine& engine = *engine_from(handle);
  return finish(engine, "pattern_shape", pattern_shape(engine, full_res, out));
}

PM_API int32_t pm_pattern_stats(PmEngine* handle, const uint64_t* cells, uint64_t n, float* out, uint64_t out_len) {
  Engine& engine = *engine_from(handle);
  ErrorCode error;
  try {
    error = pattern_stats(engine, cells, n, out, out_len);
  } catch (const std::bad_alloc&) {
    error = ErrorCode::OutOfMemory;
  }
  return finish(engine, "pattern_stats", error);
}

PM_API double pm_pixel_angle(PmEngine* handle) {
  const Engine& engine = *engine_from(handle);
  Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return 0;
  constexpr double kDegrees = 180 / M_PI;
  const double set = engine.settings.pixel_angle_deg;
  if (set > 0) return set / kDegrees * kDegrees;
  // One pixel seen from the detector distance, in small-angle form: pc_z 0.5 and height 100 give
  // 57.3 / 50, about 1.15 degrees. The floor of 1e-9 avoids dividing by zero. A positive setting
  // takes precedence, but without a scan the answer is 0 in both cases.
  return kDegrees / std::max(engine.geometry.pc_z * header.value().height, 1e-9);
}

PM_API int64_t pm_lattice(PmEngine* handle, uint32_t n, uint64_t* out, uint64_t capacity) {
  Engine& engine = *engine_from(handle);
  ErrorCode error;
  try {
    Result<std::vector<uint64_t>> cells = spread_sample_cells(engine, n);
    if (cells.ok()) {
      const std::vector<uint64_t>& list = cells.value();
      // Copied only if the whole list fits. The true size is returned regardless, so the host must
      // compare it with its capacity before reading out.
      if (out != nullptr && capacity >= list.size()) std::copy(list.begin(), list.end(), out);
      return static_cast<int64_t>(list.size());
    }
    error = cells.error();
  } catch (const std::bad_alloc&) {
    error = ErrorCode::OutOfMemory;
  }
  // Reached only on failure, since a good list returns inside the try block.
  record_error(engine, "lattice", error);
  return -1;
}

PM_API int32_t pm_master_image(PmEngine* handle, uint32_t phase, float* out, uint64_t out_len) {
  Engine& engine = *engine_from(handle);
  ErrorCode error;
  try {
    error = master_image(engine, phase, out, out_len);
  } catch (const std::bad_alloc&) {
    error = ErrorCode::OutOfMemory;
  }
  return finish(engine, "master_image", error);
}

}  // extern "C"
