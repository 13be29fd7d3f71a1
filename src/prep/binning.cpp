#include "prep/binning.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/engine.h"
#include "prep/pattern_cache.h"
#include "scan/checked_size.h"
#include "scan/scan_source.h"

namespace pm {
namespace {

// Samples of type T at any byte alignment (the caller's buffer need not be
// aligned for 16-bit or float samples).
template <class T>
struct Samples {
  const uint8_t* base;
  T operator[](uint64_t i) const {
    T v;
    std::memcpy(&v, base + i * sizeof(T), sizeof(T));
    return v;
  }
  Samples operator+(uint64_t i) const { return Samples{base + i * sizeof(T)}; }
};

// sums[x] += row[x] for x < n: one row of a block added column by column.
template <class T>
void add_row(Samples<T> row, uint32_t n, uint32_t* sums) {
  uint32_t x = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  auto add4 = [&](uint32_t at, __m128i v) {
    auto* s = reinterpret_cast<__m128i*>(sums + at);
    _mm_storeu_si128(s, _mm_add_epi32(_mm_loadu_si128(s), v));
  };
  if constexpr (sizeof(T) == 1) {
    for (; x + 16 <= n; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.base + x));
      const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
      add4(x, _mm_unpacklo_epi16(lo, zero));
      add4(x + 4, _mm_unpackhi_epi16(lo, zero));
      add4(x + 8, _mm_unpacklo_epi16(hi, zero));
      add4(x + 12, _mm_unpackhi_epi16(hi, zero));
    }
  } else if constexpr (sizeof(T) == 2) {
    for (; x + 8 <= n; x += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.base + 2 * uint64_t{x}));
      add4(x, _mm_unpacklo_epi16(v, zero));
      add4(x + 4, _mm_unpackhi_epi16(v, zero));
    }
  }
#endif
  for (; x < n; ++x) sums[x] += row[x];
}

// Factor 2 in one pass over both rows of each block: the output row of the
// input rows r0 and r1. The integer sums are those of the general loop,
// converted and scaled the same way, so the floats are the same bit for bit.
template <class T>
void bin2_row(Samples<T> r0, Samples<T> r1, uint32_t W, float scale, float* o) {
  uint32_t c = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128 s = _mm_set1_ps(scale);
  if constexpr (sizeof(T) == 1) {
    // 16 input columns of both rows give 8 outputs: the two rows added in
    // 16-bit lanes (at most 510, so the signed pairwise add is exact), then
    // neighbouring columns pairwise into 32-bit lanes.
    const __m128i ones = _mm_set1_epi16(1);
    for (; c + 8 <= W; c += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0.base + 2 * uint64_t{c}));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1.base + 2 * uint64_t{c}));
      const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
      const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
      _mm_storeu_ps(o + c, _mm_mul_ps(_mm_cvtepi32_ps(_mm_madd_epi16(lo, ones)), s));
      _mm_storeu_ps(o + c + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_madd_epi16(hi, ones)), s));
    }
  } else if constexpr (sizeof(T) == 2) {
    // 8 input columns of both rows give 4 outputs: the rows added in 32-bit
    // lanes, then even and odd columns separated and added (at most
    // 4 × 65535, exact as a signed 32-bit integer and as a float).
    for (; c + 4 <= W; c += 4) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0.base + 4 * uint64_t{c}));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1.base + 4 * uint64_t{c}));
      const __m128 lo = _mm_castsi128_ps(_mm_add_epi32(_mm_unpacklo_epi16(a, zero), _mm_unpacklo_epi16(b, zero)));
      const __m128 hi = _mm_castsi128_ps(_mm_add_epi32(_mm_unpackhi_epi16(a, zero), _mm_unpackhi_epi16(b, zero)));
      const __m128i even = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
      const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
      _mm_storeu_ps(o + c, _mm_mul_ps(_mm_cvtepi32_ps(_mm_add_epi32(even, odd)), s));
    }
  }
#endif
  for (; c < W; ++c) {
    const uint64_t x = 2 * uint64_t{c};
    const uint32_t block = uint32_t{r0[x]} + uint32_t{r0[x + 1]} + uint32_t{r1[x]} + uint32_t{r1[x + 1]};
    o[c] = static_cast<float>(block) * scale;
  }
}

// Block means by an integer factor k over exact unsigned sums (8- and 16-bit
// samples, k < 257: at most 65535 × 256 × 256 < 2^32). K > 0 fixes k at
// compile time so the inner sums unroll.
template <int K, class T>
void bin_integer_exact(Samples<T> in, uint32_t width, uint32_t H, uint32_t W, uint32_t k_run,
                       uint32_t* sums, float* out) {
  const uint32_t k = K > 0 ? static_cast<uint32_t>(K) : k_run;
  const uint32_t used_width = W * k;
  const float scale = static_cast<float>(1.0 / (static_cast<double>(k) * k));
  for (uint32_t r = 0; r < H; ++r) {
    float* o = out + uint64_t{r} * W;
    if constexpr (K == 2) {
      const Samples<T> r0 = in + uint64_t{r} * 2 * width;
      bin2_row(r0, r0 + width, W, scale, o);
      continue;
    }
    std::fill(sums, sums + used_width, 0u);
    for (uint32_t i = 0; i < k; ++i) add_row(in + (uint64_t{r} * k + i) * width, used_width, sums);
    for (uint32_t c = 0; c < W; ++c) {
      const uint32_t* s = sums + uint64_t{c} * k;
      uint32_t block = 0;
      for (uint32_t j = 0; j < k; ++j) block += s[j];
      o[c] = static_cast<float>(block) * scale;
    }
  }
}

template <class T>
void bin_integer_exact_any(Samples<T> in, uint32_t width, uint32_t H, uint32_t W, uint32_t k,
                           uint32_t* sums, float* out) {
  switch (k) {
    case 2: return bin_integer_exact<2>(in, width, H, W, k, sums, out);
    case 3: return bin_integer_exact<3>(in, width, H, W, k, sums, out);
    case 4: return bin_integer_exact<4>(in, width, H, W, k, sums, out);
    case 5: return bin_integer_exact<5>(in, width, H, W, k, sums, out);
    case 6: return bin_integer_exact<6>(in, width, H, W, k, sums, out);
    case 8: return bin_integer_exact<8>(in, width, H, W, k, sums, out);
    default: return bin_integer_exact<0>(in, width, H, W, k, sums, out);
  }
}

// Block means by an integer factor over float sums: each block row summed,
// the rows added one after another.
template <class T>
void bin_integer_float(Samples<T> in, uint32_t width, uint32_t H, uint32_t W, uint32_t k,
                       float* out) {
  const float scale = static_cast<float>(1.0 / (static_cast<double>(k) * k));
  for (uint32_t r = 0; r < H; ++r) {
    float* o = out + uint64_t{r} * W;
    std::fill(o, o + W, 0.0f);
    for (uint32_t i = 0; i < k; ++i) {
      const Samples<T> row = in + (uint64_t{r} * k + i) * width;
      for (uint32_t c = 0; c < W; ++c) {
        float s = 0;
        for (uint32_t j = 0; j < k; ++j) s += static_cast<float>(row[uint64_t{c} * k + j]);
        o[c] += s;
      }
    }
    for (uint32_t c = 0; c < W; ++c) o[c] *= scale;
  }
}

// Area weighting by a fractional factor f: every output pixel is the mean of
// the input over its f × f square. Input rows that spill past the last output
// row are dropped, and so are rows at or past the stored height, which
// f × H can reach by rounding.
template <class T>
void bin_fractional(Samples<T> in, uint32_t height, uint32_t width, uint32_t H, uint32_t W,
                    double f, float* row_values, float* out) {
  std::fill(out, out + uint64_t{H} * W, 0.0f);
  const uint64_t rows = static_cast<uint64_t>(std::ceil(f * H - 1e-9));
  const uint64_t last = std::min<uint64_t>(rows, height);
  for (uint64_t j = 0; j < last; ++j) {
    const Samples<T> row = in + j * width;
    for (uint32_t c = 0; c < W; ++c) {
      const double lo = f * c;
      const double hi = f * (c + 1.0);
      double acc = 0;
      for (uint64_t x = static_cast<uint64_t>(std::floor(lo)); x < width && x < hi - 1e-12; ++x) {
        const double xd = static_cast<double>(x);
        acc += (std::min(hi, xd + 1) - std::max(lo, xd)) * static_cast<double>(row[x]);
      }
      row_values[c] = static_cast<float>(acc);
    }
    const uint64_t o = static_cast<uint64_t>(std::floor(1e-12 + static_cast<double>(j) / f));
    if (o >= H) continue;
    const double jd = static_cast<double>(j);
    const double d = std::min(jd + 1, f * (static_cast<double>(o) + 1)) - jd;
    const float df = static_cast<float>(d);
    float* top = out + o * W;
    for (uint32_t c = 0; c < W; ++c) top[c] += df * row_values[c];
    if (d < 1 && o + 1 < H) {
      const float rest = static_cast<float>(1 - d);
      float* next = out + (o + 1) * W;
      for (uint32_t c = 0; c < W; ++c) next[c] += rest * row_values[c];
    }
  }
  const float scale = static_cast<float>(1.0 / (f * f));
  for (uint64_t i = 0; i < uint64_t{H} * W; ++i) out[i] *= scale;
}

template <class T>
void bin_all(const uint8_t* raw, uint64_t count, uint32_t height, uint32_t width, PatternSize size,
             double f, uint32_t* sums, float* row_values, float* out) {
  const uint64_t in_step = uint64_t{height} * width;
  const uint64_t out_step = uint64_t{size.height} * size.width;
  const double k_round = std::round(f);
  const bool integer = std::fabs(f - k_round) < 1e-9;
  const uint32_t k = static_cast<uint32_t>(k_round);
  for (uint64_t p = 0; p < count; ++p) {
    const Samples<T> in = Samples<T>{raw} + p * in_step;
    float* o = out + p * out_step;
    if constexpr (sizeof(T) < 4) {
      if (integer && k < 257) {
        bin_integer_exact_any(in, width, size.height, size.width, k, sums, o);
        continue;
      }
    }
    if (integer) {
      bin_integer_float(in, width, size.height, size.width, k, o);
    } else {
      bin_fractional(in, height, width, size.height, size.width, f, row_values, o);
    }
  }
}

}  // namespace

Result<PatternSize> binned_size(uint32_t height, uint32_t width, double factor) {
  if (!(factor >= 1) || !std::isfinite(factor)) return ErrorCode::PatternTooSmall;
  const double h = std::floor(height / factor + 1e-9);
  const double w = std::floor(width / factor + 1e-9);
  if (h < kMinPatternSide || w < kMinPatternSide) return ErrorCode::PatternTooSmall;
  return PatternSize{static_cast<uint32_t>(h), static_cast<uint32_t>(w)};
}

double variant_factor(const Engine& engine, PatternVariant variant) {
  return variant == PatternVariant::Full ? 1.0 : engine.settings.binning;
}

Result<PatternSize> binned_pattern_size(const Engine& engine, PatternVariant variant) {
  auto header = scan_header(engine);
  if (!header.ok()) return header.error();
  return binned_size(header.value().height, header.value().width, variant_factor(engine, variant));
}

ErrorCode bin_patterns(const void* raw, uint64_t count, uint32_t height, uint32_t width,
                       uint32_t bytes_per_sample, float* out, uint64_t out_count, double factor) {
  auto size = binned_size(height, width, factor);
  if (!size.ok()) return size.error();
  const PatternSize s = size.value();
  auto needed = checked_mul(count, uint64_t{s.height} * s.width);
  if (!needed) return ErrorCode::OutOfMemory;
  if (out_count < *needed) return ErrorCode::BadLength;
  if (count == 0) return ErrorCode::None;
  std::vector<uint32_t> sums;
  std::vector<float> row_values;
  try {
    sums.resize(width);
    row_values.resize(s.width);
  } catch (const std::bad_alloc&) {
    return ErrorCode::OutOfMemory;
  }
  const auto* bytes = static_cast<const uint8_t*>(raw);
  switch (bytes_per_sample) {
    case 1:
      bin_all<uint8_t>(bytes, count, height, width, s, factor, sums.data(), row_values.data(), out);
      return ErrorCode::None;
    case 2:
      bin_all<uint16_t>(bytes, count, height, width, s, factor, sums.data(), row_values.data(), out);
      return ErrorCode::None;
    case 4:
      bin_all<float>(bytes, count, height, width, s, factor, sums.data(), row_values.data(), out);
      return ErrorCode::None;
    default: return ErrorCode::UnsupportedPixelType;
  }
}

ErrorCode bin_patterns_cached(Engine& engine, PatternVariant variant, const uint64_t* cells,
                              size_t n, const uint8_t* raw, uint64_t raw_length) {
  const double f = variant_factor(engine, variant);
  PatternFetch& fetch = engine.pattern_fetch;
  ReadAheadBatch& ahead = engine.read_ahead;
  if (ahead.binned_ready && ahead.binned_factor == f && ahead.cells.size() == n &&
      std::equal(ahead.cells.begin(), ahead.cells.end(), cells)) {
    std::swap(fetch.binned, ahead.binned);
    ahead.binned_ready = false;
    auto size = binned_pattern_size(engine, variant);
    fetch.binned_count = size.ok() ? n * uint64_t{size.value().height} * size.value().width : 0;
    return ErrorCode::None;
  }
  auto header = scan_header(engine);
  if (!header.ok()) return header.error();
  const ScanHeader& h = header.value();
  auto size = binned_size(h.height, h.width, f);
  if (!size.ok()) return size.error();
  auto floats = checked_mul(n, uint64_t{size.value().height} * size.value().width);
  auto needed_raw = checked_mul(n, pattern_bytes(h));
  if (!floats || !needed_raw) return ErrorCode::OutOfMemory;
  if (raw_length < *needed_raw) return ErrorCode::BadLength;
  PM_TRY(grow_floats(fetch.binned, *floats));
  PM_TRY(bin_patterns(raw, n, h.height, h.width, static_cast<uint32_t>(bytes_per_sample(h.pixel_type)),
                      fetch.binned.data(), *floats, f));
  fetch.binned_count = *floats;
  return ErrorCode::None;
}

}  // namespace pm
