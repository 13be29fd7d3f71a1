// Master patterns from .npz archives: the values over the symmetry's
// fundamental sector, unfolded into two full sheets by the point-group
// operators and the sector's boundary normals.
#pragma once

#include <span>

#include "engine/error.h"
#include "io/cached_file.h"
#include "phase/master_pattern.h"

namespace pm {

// Source label "vendrel". The file stays open.
Result<MasterPattern> load_npz_master(CachedFile& file);

// Laue class number 1..11 of a set of point-group operators (improper ones
// negated, duplicates dropped), by their count and kinds.
uint8_t laue_class_of_operators(std::span<const Matrix3> operators);

}  // namespace pm
