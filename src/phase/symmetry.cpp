/*
 * Answers symmetry lookups from constant tables that exist for the whole run of the program. A
 * point group number, which can come from the space group scan, picks a row of kPointGroups, and
 * that row's laue and rotation numbers lead on to a symbol or an operator table. Public numbers
 * count from 1, so the functions that index an array check the range before subtracting 1. A
 * number out of range gives an empty optional, "?" or the identity table.
 */
#include "phase/symmetry.h"

#include <array>

namespace pm {

namespace {

// Rows must stay in ascending order of last_space_group, because the scan takes the first row that
// reaches the given number.
struct PointGroupRow {
  std::string_view symbol;
  uint16_t last_space_group;  // space groups run from the previous row's last + 1
  // Laue and rotation numbers run in step: class 5 (4/mmm) has the proper rotations of rotation
  // group 5 (422).
  uint8_t laue;
  // Can differ from laue: -43m has Laue class 11 but rotation group 10, as its proper rotations
  // are only those of 23.
  uint8_t rotation;
};

// Indexed by point group - 1, in the order of the International Tables.
constexpr std::array<PointGroupRow, kPointGroupCount> kPointGroups = {{
    {"1", 1, 1, 1},         {"-1", 2, 1, 1},       {"2", 5, 2, 2},       {"m", 9, 2, 1},
    {"2/m", 15, 2, 2},      {"222", 24, 3, 3},     {"mm2", 46, 3, 2},    {"mmm", 74, 3, 3},
    {"4", 80, 4, 4},        {"-4", 82, 4, 2},      {"4/m", 88, 4, 4},    {"422", 98, 5, 5},
    {"4mm", 110, 5, 4},     {"-42m", 122, 5, 3},   {"4/mmm", 142, 5, 5}, {"3", 146, 6, 6},
    {"-3", 148, 6, 6},      {"32", 155, 7, 7},     {"3m", 161, 7, 6},    {"-3m", 167, 7, 7},
    {"6", 173, 8, 8},       {"-6", 174, 8, 6},     {"6/m", 176, 8, 8},   {"622", 182, 9, 9},
    {"6mm", 186, 9, 8},     {"-6m2", 190, 9, 7},   {"6/mmm", 194, 9, 9}, {"23", 199, 10, 10},
    {"m-3", 206, 10, 10},   {"432", 214, 11, 11},  {"-43m", 220, 11, 10}, {"m-3m", 230, 11, 11},
}};

constexpr std::array<std::string_view, 11> kLaueSymbols = {
    "-1", "2/m", "mmm", "4/m", "4/mmm", "-3", "-3m", "6/m", "6/mmm", "m-3", "m-3m"};
constexpr std::array<std::string_view, 11> kRotationSymbols = {
    "1", "2", "222", "4", "422", "3", "32", "6", "622", "23", "432"};

// A quaternion's w is the cosine of half its angle, so {s, 0, 0, s} is a 90° turn about z.
constexpr double s = 0.7071067811865476;  // sqrt(1/2)
// Since cos 60° = h and cos 30° = t, {h, 0, 0, t} turns 120° about z and {t, 0, 0, h} turns 60°.
constexpr double t = 0.8660254037844386;  // sqrt(3)/2
constexpr double h = 0.5;

// The "432" table; "23" is its first twelve entries.
constexpr Quat kCubic[24] = {
    {1, 0, 0, 0},   {0, 0, 0, 1},    {0, 1, 0, 0},   {0, 0, 1, 0},
    {h, h, -h, h},  {h, h, h, -h},   {h, h, -h, -h}, {h, -h, -h, -h},
    {h, -h, h, h},  {h, -h, h, -h},  {h, -h, -h, h}, {h, h, h, h},
    {s, 0, 0, s},   {s, 0, 0, -s},   {0, s, s, 0},   {0, -s, s, 0},
    {s, s, 0, 0},   {s, -s, 0, 0},   {s, 0, s, 0},   {s, 0, -s, 0},
    {0, s, 0, s},   {0, -s, 0, s},   {0, 0, s, s},   {0, 0, -s, s},
};
// "4" is the first four entries, "422" all eight.
constexpr Quat kTetragonal[8] = {
    {1, 0, 0, 0}, {0, 0, 0, 1}, {s, 0, 0, s}, {s, 0, 0, -s},
    {0, 1, 0, 0}, {0, 0, 1, 0}, {0, s, s, 0}, {0, -s, s, 0},
};
// "1", "2" and "222" are prefixes of this one.
constexpr Quat kOrthorhombic[4] = {{1, 0, 0, 0}, {0, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 1, 0}};
// "3" is the first three entries, "32" all six.
constexpr Quat kTrigonal[6] = {
    {1, 0, 0, 0}, {h, 0, 0, t}, {h, 0, 0, -t}, {0, 1, 0, 0}, {0, -h, t, 0}, {0, h, t, 0},
};
// "6" is the first six entries, "622" all twelve.
constexpr Quat kHexagonal[12] = {
    {1, 0, 0, 0}, {h, 0, 0, t},  {h, 0, 0, -t}, {0, 0, 0, 1},  {t, 0, 0, h},  {t, 0, 0, -h},
    {0, 1, 0, 0}, {0, -h, t, 0}, {0, h, t, 0},  {0, t, h, 0},  {0, -t, h, 0}, {0, 0, 1, 0},
};

}  // namespace

std::optional<uint32_t> point_group_of_space_group(uint32_t space_group) {
  if (space_group == 0 || space_group > 230) return std::nullopt;
  // Space group 62 passes the rows ending at 1, 2, 5, 9, 15, 24 and 46 and stops at the one ending
  // at 74: index 7, so point group 8 (mmm).
  for (uint32_t i = 0; i < kPointGroupCount; ++i) {
    if (space_group <= kPointGroups[i].last_space_group) return i + 1;
  }
  // Not reached while the last row ends at 230, the largest number accepted above.
  return std::nullopt;
}

std::optional<uint8_t> laue_class_of(uint32_t point_group) {
  // Zero must be caught before the subtraction, which would wrap around and index far outside the
  // table.
  if (point_group == 0 || point_group > kPointGroupCount) return std::nullopt;
  return kPointGroups[point_group - 1].laue;
}

std::optional<uint8_t> rotation_group_of(uint32_t point_group) {
  if (point_group == 0 || point_group > kPointGroupCount) return std::nullopt;
  return kPointGroups[point_group - 1].rotation;
}

std::string_view point_group_symbol(uint32_t point_group) {
  if (point_group == 0 || point_group > kPointGroupCount) return "?";
  return kPointGroups[point_group - 1].symbol;
}

std::string_view laue_class_symbol(uint32_t laue_class) {
  if (laue_class == 0 || laue_class > 11) return "?";
  return kLaueSymbols[laue_class - 1];
}

std::string_view rotation_group_symbol(uint32_t rotation_group) {
  if (rotation_group == 0 || rotation_group > 11) return "?";
  return kRotationSymbols[rotation_group - 1];
}

// The spans view static tables, so callers need not keep anything alive. The lengths depend on the
// order of the entries: swapping one of the first twelve in kCubic with a later one would break
// group 23.
std::span<const Quat> symmetry_operators(uint32_t rotation_group) {
  switch (rotation_group) {
    case 2: return {kOrthorhombic, 2};
    case 3: return {kOrthorhombic, 4};
    case 4: return {kTetragonal, 4};
    case 5: return {kTetragonal, 8};
    case 6: return {kTrigonal, 3};
    case 7: return {kTrigonal, 6};
    case 8: return {kHexagonal, 6};
    case 9: return {kHexagonal, 12};
    case 10: return {kCubic, 12};
    case 11: return {kCubic, 24};
    // Group 1 is served here too, so the span is never empty.
    default: return {kOrthorhombic, 1};
  }
}

}  // namespace pm
