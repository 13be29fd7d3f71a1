// Read-only views of the per-cell results of the current source: the result
// arrays (pm_results) and one RGBA pixel per cell (pm_map), both in cell
// order (row x cols + column). Neither changes the engine or touches the GPU.
#pragma once

#include <cstdint>

#include "engine/error.h"

namespace pm {

struct Engine;

// The map palette: eight RGB colours chosen by the low three bits of a
// phase index or sweep.
inline constexpr uint8_t kMapPalette[8][3] = {
    {59, 130, 246}, {245, 158, 11}, {16, 185, 129}, {239, 68, 68},
    {139, 92, 246}, {20, 184, 166}, {236, 72, 153}, {132, 204, 22}};
// Kind 7's colour of an indexed cell that was never accepted.
inline constexpr uint8_t kNotAcceptedColor[3] = {58, 58, 62};

// Copies array `kind` (0 orientations, 1 NCC, 2 NMI, 3 phases, 4 Euler
// angles, 5 z scores, 6 accepted sweeps) into out, which must hold at least
// the bytes needed; returns the number of 4-byte values written.
// UnknownKind, then BufferTooSmall (also a null out when bytes are due).
[[nodiscard]] Result<uint64_t> copy_results(const Engine& engine, int32_t kind, void* out,
                                            uint64_t out_bytes);

// Paints map `kind` (0..2 IPF colour of sample X, Y, Z; 3 NCC, 4 NMI and
// 6 z score grey scales; 5 phase; 7 accepted sweep) into out, exactly
// 4 x cells bytes. BadLength (also a null out when bytes are due), then
// UnknownKind, then OutOfMemory.
[[nodiscard]] ErrorCode paint_map(const Engine& engine, uint32_t kind, uint8_t* out,
                                  uint64_t out_bytes);

}  // namespace pm
