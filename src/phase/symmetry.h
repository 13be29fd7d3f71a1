// Constant crystal symmetry tables: the 32 point groups with their symbols,
// space group to point group, point group to Laue class and to rotation
// group, and the operator tables (unit quaternions, identity first) of the
// eleven proper rotation groups.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "phase/quaternion.h"

namespace pm {

inline constexpr uint32_t kPointGroupCount = 32;
inline constexpr uint32_t kRotationGroupCount = 11;

// PointGroup 1..32 of a space group 1..230; none otherwise.
std::optional<uint32_t> point_group_of_space_group(uint32_t space_group);
// LaueClass 1..11 of a point group 1..32; none otherwise.
std::optional<uint8_t> laue_class_of(uint32_t point_group);
// RotationGroup 1..11 (the proper subgroup) of a point group 1..32; none otherwise.
std::optional<uint8_t> rotation_group_of(uint32_t point_group);
// The printed symbol of a point group, "?" for 0 and above 32.
std::string_view point_group_symbol(uint32_t point_group);
// The symbol of a Laue class 1..11 ("-1" ... "m-3m"), "?" otherwise.
std::string_view laue_class_symbol(uint32_t laue_class);
// The symbol of a rotation group 1..11 ("1" ... "432"), "?" otherwise.
std::string_view rotation_group_symbol(uint32_t rotation_group);

// The operator table of a rotation group 1..11; a number outside that range
// gives the table of group 1 (the identity alone).
std::span<const Quat> symmetry_operators(uint32_t rotation_group);

}  // namespace pm
