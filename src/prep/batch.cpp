/*
 * Turns a list of scan cells into patterns ready on the GPU for one or both variants. Checks on
 * the arguments and sizes come first, then the static backgrounds, then one of two paths. With
 * nlpar on, the averaging fills the prepared buffers and the chain runs on them as a separate
 * step; otherwise the raw patterns are fetched once and each variant's upload is handed the chain
 * parameters. Both paths take those parameters from settings_prep_params.
 */
#include "prep/batch.h"

#include <algorithm>

#include "engine/engine.h"
#include "prep/nlpar.h"
#include "prep/pattern_cache.h"
#include "prep/upload.h"
#include "scan/checked_size.h"
#include "scan/scan_source.h"

namespace pm {

PrepParams settings_prep_params(const Engine& engine, PatternVariant variant, uint32_t H, uint32_t W,
                                const BackgroundRef& background) {
  const Settings& s = engine.settings;
  const double f = variant_factor(engine, variant);
  PrepParams p;
  p.background = background.slot;
  p.background_present = background.present;
  // The setting is a fraction of the pattern height, the geometry's length
  // scale, so the blur keeps its angular width on non-square detectors.
  p.dynamic_sigma = s.dynamic_sigma * H;
  p.clahe_clip = s.clahe_clip;
  p.clahe_tiles = s.clahe_grid;
  p.clahe_bins = s.clahe_bins;
  // A sigma of 8 stored pixels becomes 4 at factor 2, so the filter covers the same part of the
  // pattern in either variant.
  p.bp_fine = s.bp_fine / f;
  p.bp_coarse = s.bp_coarse / f;
  if (s.mask) {
    // Pixel centres lie at 0 to H - 1, so the middle of 60 rows is 29.5, between two pixels.
    p.mask_row = static_cast<float>((H - 1.0) / 2);
    p.mask_col = static_cast<float>((W - 1.0) / 2);
    // For 60 × 80 pixels and a mask_radius of 1 the radius is 30, stored squared as 900.
    const double radius = s.mask_radius * 0.5 * std::min(H, W);
    p.mask_radius2 = static_cast<float>(radius * radius);
  }
  p.dynamic_mode = static_cast<uint8_t>(s.dynamic_background);
  p.clahe = s.clahe;
  p.bandpass = s.bandpass;
  p.normalize = true;
  p.present = true;
  return p;
}

ErrorCode prepare_batch(Engine& engine, const uint64_t* cells, size_t n, const uint8_t* variants,
                        size_t variant_count, bool prepare, bool view) {
  if (variant_count < 1 || variant_count > 3 || variants == nullptr) return ErrorCode::BadLength;
  bool marked[2] = {false, false};
  // The list {1, 0, 1} marks both variants once; the loops over v then set the order, whatever the
  // order of the list.
  for (size_t i = 0; i < variant_count; ++i) marked[variants[i] & 1] = true;

  // Everything that can be told from the list and the sizes, before any
  // read or GPU work.
  auto header = scan_header(engine);
  if (!header.ok()) return header.error();
  const ScanHeader& h = header.value();
  PatternSize sizes[2];
  for (int v = 0; v < 2; ++v) {
    // An unmarked variant is not sized, so a binning too strong for the pattern cannot fail a call
    // that asks only for full resolution.
    if (!marked[v]) continue;
    auto size = binned_pattern_size(engine, static_cast<PatternVariant>(v));
    if (!size.ok()) return size.error();
    sizes[v] = size.value();
  }
  // Widened before multiplying, since a map of 70000 × 70000 cells exceeds 32 bits.
  const uint64_t cell_count = uint64_t{h.rows} * h.cols;
  // Only the overflow test matters here; the product itself is dropped.
  if (!checked_mul(n, pattern_bytes(h))) return ErrorCode::OutOfMemory;
  for (size_t i = 0; i < n; ++i) {
    if (cells[i] >= cell_count) return ErrorCode::OutOfRange;
  }

  BackgroundRef backgrounds[2];
  // Without prepare the backgrounds keep their defaults, and neither path below reads them.
  if (prepare) {
    for (int v = 0; v < 2; ++v) {
      if (!marked[v]) continue;
      auto bg = prepare_static_background(engine, static_cast<PatternVariant>(v));
      if (!bg.ok()) return bg.error();
      backgrounds[v] = bg.value();
    }
  }

  if (engine.settings.nlpar) {
    // The averages of the raw patterns land in the prepared buffers; the
    // static background is subtracted after averaging.
    PM_TRY(nlpar_average_batch(engine, cells, n, marked, view));
    // Without prepare the averaged patterns are already the final result.
    if (!prepare) return ErrorCode::None;
    for (int v = 0; v < 2; ++v) {
      if (!marked[v]) continue;
      const auto variant = static_cast<PatternVariant>(v);
      const PrepParams params = settings_prep_params(engine, variant, sizes[v].height, sizes[v].width, backgrounds[v]);
      // The chain takes a 32-bit count, so a larger n must stop here rather than be cut short by
      // the cast.
      if (n > UINT32_MAX) return ErrorCode::OutOfMemory;
      PM_TRY(run_prep_chain(engine.prep.stage, engine.prep.variants[v].prepared, static_cast<uint32_t>(n),
                            sizes[v].height, sizes[v].width, params));
    }
    return ErrorCode::None;
  }

  // Both variants are made from this one fetch, so asking for two does not read the cells twice.
  auto fetched = fetch_patterns(engine, cells, n, kFetchBatch);
  if (!fetched.ok()) return fetched.error();
  const FetchedPatterns raw = fetched.value();
  for (int v = 0; v < 2; ++v) {
    if (!marked[v]) continue;
    const auto variant = static_cast<PatternVariant>(v);
    PrepParams params;
    if (prepare) params = settings_prep_params(engine, variant, sizes[v].height, sizes[v].width, backgrounds[v]);
    // A null parameter pointer asks for loading alone, without the chain.
    PM_TRY(upload_patterns(engine, variant, cells, n, raw.bytes, raw.length, prepare ? &params : nullptr));
  }
  return ErrorCode::None;
}

}  // namespace pm
