/*
 * Moves a batch of raw patterns into a variant's prepared buffer and runs the preprocessing chain
 * on it there. Sizes, limits and any host binning are settled first, so those refusals come before
 * either buffer is touched. The samples are then written to the upload buffer, turned into float
 * images by prep_load and handed to run_prep_chain.
 */
#include "prep/upload.h"

#include "engine/engine.h"
#include "gpu/buffers.h"
#include "scan/checked_size.h"

namespace pm {

ErrorCode upload_patterns(Engine& engine, PatternVariant variant, const uint64_t* cells, uint64_t n,
                          const uint8_t* raw, uint64_t raw_length, const PrepParams* params) {
  Result<ScanHeader> header = scan_header(engine);
  if (!header.ok()) return header.error();
  Result<PatternSize> size = binned_pattern_size(engine, variant);
  if (!size.ok()) return size.error();
  const uint32_t h = size.value().height, w = size.value().width;
  const PrepParams& chain = params != nullptr && params->present ? *params : kNoPrep;
  if (n == 0) return ErrorCode::None;
  if (n > UINT32_MAX) return ErrorCode::OutOfMemory;
  const uint32_t count = static_cast<uint32_t>(n);

  GpuSession& session = engine.gpu;
  const std::optional<uint64_t> image_bytes = checked_mul(count, h, w, 4);
  if (!image_bytes) return ErrorCode::OutOfMemory;
  PM_TRY(check_prep_chain_fits(session, count, h, w, chain));
  const bool on_gpu = variant == PatternVariant::Full || engine.settings.binning == 1;
  const ScanHeader& stored = header.value();
  uint64_t upload_bytes = *image_bytes;
  if (on_gpu) {
    const std::optional<uint64_t> needed =
        checked_mul(count, stored.height, stored.width, bytes_per_sample(stored.pixel_type));
    if (!needed || *needed > UINT64_MAX - 3) return ErrorCode::OutOfMemory;
    if (raw_length < *needed) return ErrorCode::BadLength;
    // Rounds up to whole 32-bit words: 3601 bytes become 3604. The check above keeps the + 3 from
    // wrapping.
    upload_bytes = (*needed + 3) / 4 * 4;
  }
  if (upload_bytes > max_binding_bytes(session)) return ErrorCode::OutOfMemory;

  const float* binned = nullptr;
  if (!on_gpu) {
    PM_TRY(bin_patterns_cached(engine, variant, cells, static_cast<size_t>(n), raw, raw_length));
    // Exactly upload_bytes are read from the binned array below, so its count has to match before
    // the pointer is used.
    if (engine.pattern_fetch.binned_count != *image_bytes / 4) return ErrorCode::BadLength;
    binned = engine.pattern_fetch.binned.data();
  }

  VariantBuffers& buffers = engine.prep.variants[static_cast<uint8_t>(variant) & 1];
  ensure_buffer(session, buffers.prepared, *image_bytes);
  ensure_buffer(session, buffers.upload, upload_bytes);
  if (buffers.prepared.index == 0 || buffers.upload.index == 0) return ErrorCode::OutOfMemory;
  if (on_gpu) {
    // The rounded size may ask for up to 3 bytes more than raw holds, so the write stops at
    // raw_length.
    write_buffer(session, buffers.upload.index, raw, upload_bytes <= raw_length ? upload_bytes : raw_length);
    prep_load(engine.prep.stage, buffers.upload, count, h, w, stored.pixel_type, buffers.prepared);
  } else {
    write_buffer(session, buffers.upload.index, binned, upload_bytes);
    // Binned patterns are already floats, whatever the stored sample type.
    prep_load(engine.prep.stage, buffers.upload, count, h, w, PixelType::F32, buffers.prepared);
  }
  return run_prep_chain(engine.prep.stage, buffers.prepared, count, h, w, chain);
}

}  // namespace pm
