/*
 * Hands out the engine's per-cell results either as raw 4-byte values or as RGBA pixels, in a
 * buffer the caller owns. The cell count comes from the NCC array and the other result arrays are
 * indexed with it, so they must be at least as long. Kinds, sizes and allocations are settled
 * before the first byte is written, so a failed call leaves the buffer untouched.
 */
#include "results/result_maps.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "engine/engine.h"
#include "phase/orientation.h"
#include "results/ipf_color.h"
#include "results/ipf_key.h"
#include "results/vec3_ops.h"
#include "scan/checked_size.h"

namespace pm {

namespace {

uint64_t cell_count(const Engine& engine) { return engine.cell_results.ncc.size(); }

void put_pixel(uint8_t* px, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  px[0] = r;
  px[1] = g;
  px[2] = b;
  px[3] = a;
}

// The mask keeps any value inside the eight-colour table, so colours repeat: 9 & 7 is 1, and phase
// 9 looks like phase 1.
void put_palette(uint8_t* px, uint32_t value) {
  const uint8_t* c = kMapPalette[value & 7];
  put_pixel(px, c[0], c[1], c[2], 255);
}

// One phase's key, built the first time a cell of that phase is painted.
struct IpfKeyCacheEntry {
  IpfKey key;
  bool built = false;
};

// Two passes: the first finds the range over indexed cells, so leftover values in unindexed cells
// cannot stretch the scale; the second spreads that range over 0 to 1. With scores 0.2, 0.4 and
// 0.6, the middle one maps to 0.5. Unindexed cells become transparent.
void paint_grey(const std::vector<float>& values, const std::vector<int32_t>& phase, uint8_t* out) {
  const size_t n = values.size();
  float lo = INFINITY, hi = -INFINITY;
  for (size_t c = 0; c < n; ++c) {
    if (phase[c] < 0) continue;
    // fmin and fmax return the other operand when one is NaN, so a NaN score does not spoil the
    // range.
    lo = std::fmin(lo, values[c]);
    hi = std::fmax(hi, values[c]);
  }
  // One distinct value, no indexed cell or nothing but NaN: there is no
  // range to spread over (and max - min may round to 0 for huge or infinite
  // values), so every number paints black.
  const bool degenerate = !(lo < hi);
  for (size_t c = 0; c < n; ++c) {
    uint8_t* px = out + 4 * c;
    if (phase[c] < 0) {
      put_pixel(px, 0, 0, 0, 0);
      continue;
    }
    const float x = values[c];
    const float v = degenerate ? (std::isnan(x) ? x : 0.0f) : (x - lo) / (hi - lo);
    const uint8_t g = channel_byte(v);
    put_pixel(px, g, g, g, 255);
  }
}

ErrorCode paint_ipf(const Engine& engine, uint32_t kind, uint8_t* out) {
  const CellResults& r = engine.cell_results;
  const size_t phases = engine.phases.size();
  std::unique_ptr<IpfKeyCacheEntry[]> cache;
  if (phases > 0) {
    if (!checked_mul(phases, sizeof(IpfKeyCacheEntry))) return ErrorCode::OutOfMemory;
    // The trailing parentheses value-initialise the entries, and nothrow turns a failed allocation
    // into a null pointer that can be reported as an error code.
    cache.reset(new (std::nothrow) IpfKeyCacheEntry[phases]());
    if (!cache) return ErrorCode::OutOfMemory;
  }
  const Vec3 e = kind == 0 ? Vec3{1, 0, 0} : kind == 1 ? Vec3{0, 1, 0} : Vec3{0, 0, 1};
  const size_t n = r.ncc.size();
  for (size_t c = 0; c < n; ++c) {
    uint8_t* px = out + 4 * c;
    const int32_t p = r.phase[c];
    // A phase index past the phase count (phases cleared or fewer added
    // since indexing) has no key to colour by: painted as no phase.
    if (p < 0 || static_cast<uint64_t>(p) >= phases) {
      put_pixel(px, 0, 0, 0, 0);
      continue;
    }
    IpfKeyCacheEntry& entry = cache[static_cast<size_t>(p)];
    // Building on first use means a phase that no cell refers to costs no key, and later cells of
    // the same phase reuse the finished one.
    if (!entry.built) {
      build_ipf_key(entry.key, engine, static_cast<uint32_t>(p));
      entry.built = true;
    }
    const float* q = &r.orientation[4 * c];
    Vec3 d = rotate_by(Quat{q[0], q[1], q[2], q[3]}, e);
    // The stored quaternion has single precision, so the rotated axis can drift from unit length,
    // while the key works on unit vectors.
    d = vec::normalized(d);
    const Rgb rgb = ipf_color(entry.key, d);
    put_pixel(px, channel_byte(rgb[0]), channel_byte(rgb[1]), channel_byte(rgb[2]), 255);
  }
  return ErrorCode::None;
}

}  // namespace

Result<uint64_t> copy_results(const Engine& engine, int32_t kind, void* out, uint64_t out_bytes) {
  if (kind < 0 || kind > 6) return ErrorCode::UnknownKind;
  const CellResults& r = engine.cell_results;
  const uint64_t cells = cell_count(engine);
  // Orientations have four values per cell and Euler angles three. Ten cells of kind 4 thus need
  // 120 bytes, and the call returns 30, a count of values and not of bytes.
  const uint64_t per_cell = kind == 0 ? 4 : kind == 4 ? 3 : 1;
  const uint64_t values = per_cell * cells;
  const uint64_t needed = 4 * values;
  if (out_bytes < needed || (needed > 0 && out == nullptr)) return ErrorCode::BufferTooSmall;
  // Without cells, out may be null, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (needed == 0) return uint64_t{0};
  auto* bytes = static_cast<uint8_t*>(out);
  switch (kind) {
    case 0: std::memcpy(bytes, r.orientation.data(), needed); break;
    case 1: std::memcpy(bytes, r.ncc.data(), needed); break;
    case 2: std::memcpy(bytes, r.nmi.data(), needed); break;
    case 3: std::memcpy(bytes, r.phase.data(), needed); break;
    case 5: std::memcpy(bytes, r.z_score.data(), needed); break;
    case 6: std::memcpy(bytes, r.accepted_sweep.data(), needed); break;
    case 4:
      for (uint64_t c = 0; c < cells; ++c) {
        float angles[3] = {0, 0, 0};
        if (r.phase[c] >= 0) {
          const float* q = &r.orientation[4 * c];
          const Euler e = quaternion_to_euler(Quat{q[0], q[1], q[2], q[3]});
          angles[0] = static_cast<float>(e.phi1);
          angles[1] = static_cast<float>(e.Phi);
          angles[2] = static_cast<float>(e.phi2);
        }
        // Copying through memcpy avoids assuming that the caller's buffer is aligned for floats.
        // Unindexed cells keep the three zeros.
        std::memcpy(bytes + 12 * c, angles, 12);
      }
      break;
  }
  return values;
}

ErrorCode paint_map(const Engine& engine, uint32_t kind, uint8_t* out, uint64_t out_bytes) {
  const CellResults& r = engine.cell_results;
  const uint64_t cells = cell_count(engine);
  if (out_bytes != 4 * cells || (cells > 0 && out == nullptr)) return ErrorCode::BadLength;
  if (kind > 7) return ErrorCode::UnknownKind;
  if (kind <= 2) return paint_ipf(engine, kind, out);
  if (kind == 3 || kind == 4 || kind == 6) {
    paint_grey(kind == 3 ? r.ncc : kind == 4 ? r.nmi : r.z_score, r.phase, out);
    return ErrorCode::None;
  }
  // Kinds 5 and 7 remain here. The phase test comes first, so an unindexed cell stays transparent
  // in the sweep map too, whatever its sweep value.
  for (uint64_t c = 0; c < cells; ++c) {
    uint8_t* px = out + 4 * c;
    const int32_t p = r.phase[c];
    if (p < 0) {
      put_pixel(px, 0, 0, 0, 0);
    } else if (kind == 5) {
      put_palette(px, static_cast<uint32_t>(p));
    } else if (r.accepted_sweep[c] < 0) {
      put_pixel(px, kNotAcceptedColor[0], kNotAcceptedColor[1], kNotAcceptedColor[2], 255);
    } else {
      put_palette(px, static_cast<uint32_t>(r.accepted_sweep[c]));
    }
  }
  return ErrorCode::None;
}

}  // namespace pm
