/*
 * Derives a pattern variant's size from the scan header and the binning factor, and refuses sizes
 * too small to work on.
 */
#include "prep/variant.h"

#include <cmath>

#include "engine/engine.h"

namespace pm {
namespace {

uint32_t binned(uint32_t stored, double factor) {
  const double v = std::floor(stored / factor + 1e-9);
  // The range test keeps the cast defined; NaN or an oversized quotient gives 0, which
  // check_variant_size then refuses as too small.
  return v >= 0 && v <= 4294967295.0 ? static_cast<uint32_t>(v) : 0;
}

}  // namespace

VariantSize variant_size(const Engine& engine, uint8_t variant) {
  VariantSize size;
  size.factor = (variant & 1) ? 1.0 : engine.settings.binning;
  Result<ScanHeader> header = scan_header(engine);
  // Without a header the sizes keep their defaults and only the factor is set.
  if (!header.ok()) return size;
  size.stored_height = header.value().height;
  size.stored_width = header.value().width;
  size.height = binned(size.stored_height, size.factor);
  size.width = binned(size.stored_width, size.factor);
  return size;
}

ErrorCode check_variant_size(const Engine& engine, uint8_t variant, VariantSize& size) {
  if (engine.source.kind == SourceKind::None) return ErrorCode::NoScan;
  size = variant_size(engine, variant);
  if (size.height < 4 || size.width < 4) return ErrorCode::PatternTooSmall;
  return ErrorCode::None;
}

}  // namespace pm
