// The .ang (EDAX/TSL) and .ctf (Oxford Channel Text File) texts of the
// current results: one header, then one row per map cell, row-major.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/error.h"

namespace pm {

struct Engine;

enum class ExportKind : uint32_t { Ang = 0, Ctf = 1 };

// A finished text of exactly `length` bytes (no NUL), owned by the caller.
struct ResultText {
  std::unique_ptr<char[]> bytes;
  size_t length = 0;
};

// Builds the whole text afresh from the pattern source, the geometry, the
// phases and the cell results. NoScan (checked first), UnknownKind,
// WriteFailed when the growing text cannot grow, OutOfMemory when the
// finished text cannot be moved to its exact-length buffer.
//
// A cell is written as a placeholder row when it has no phase, when its
// phase index names no registered phase (phases cleared after indexing), or
// when the cell results hold no entry for it.
Result<ResultText> write_result_text(const Engine& engine, uint32_t kind);

// The .ang symmetry number of a Laue class 1..11 (0 outside that range).
uint32_t tsl_symmetry_code(uint32_t laue_class);

}  // namespace pm
