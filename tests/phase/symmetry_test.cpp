/*
 * Checks the symmetry tables that the phase code looks up: space group to point group, point group
 * to Laue class and rotation group, and the quaternion operators of each rotation group. Boundary
 * rows pin single entries, while loops over whole ranges test properties such as ascending order,
 * containment and closure. Numbers outside a table must give a defined answer too.
 */
#include "phase/symmetry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace pm {
namespace {

// q and -q describe the same rotation, so the absolute value of the dot product is compared with
// 1. Both quaternions must have unit length.
bool same_rotation(const Quat& a, const Quat& b) {
  const double dot = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
  return std::fabs(std::fabs(dot) - 1.0) < 1e-12;
}

TEST(SymmetryTables, SpaceGroupToPointGroupBoundaries) {
  struct Case {
    uint32_t space_group;
    std::optional<uint32_t> point_group;
  };
  // The rows sit at the edges of ranges, where an off-by-one shows: 5 is still point group 3 and 6
  // is already 4. Numbers 0 and 231 lie outside and give no value.
  const Case cases[] = {{0, std::nullopt}, {1, 1}, {2, 2}, {3, 3},   {5, 3},     {6, 4},
                        {46, 7},          {47, 8}, {74, 8}, {75, 9}, {140, 15}, {143, 16},
                        {174, 22},        {175, 23}, {194, 27}, {195, 28}, {221, 32},
                        {225, 32},        {230, 32}, {231, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(point_group_of_space_group(c.space_group), c.point_group) << c.space_group;
  }
  // Every space group belongs to exactly one point group and the ranges ascend.
  uint32_t previous = 1;
  // The number may stay or rise by one at each step. Starting from 1 and ending at 32, no point
  // group can have been skipped.
  for (uint32_t sg = 1; sg <= 230; ++sg) {
    const auto pg = point_group_of_space_group(sg);
    ASSERT_TRUE(pg.has_value());
    ASSERT_TRUE(*pg == previous || *pg == previous + 1) << sg;
    previous = *pg;
  }
  EXPECT_EQ(previous, 32u);
}

TEST(SymmetryTables, PointGroupMapsAndSymbols) {
  // Out-of-range numbers give "?" as the symbol and an empty optional from the maps.
  EXPECT_EQ(point_group_symbol(0), "?");
  EXPECT_EQ(point_group_symbol(33), "?");
  EXPECT_FALSE(laue_class_of(0).has_value());
  EXPECT_FALSE(laue_class_of(33).has_value());
  EXPECT_FALSE(rotation_group_of(0).has_value());
  EXPECT_FALSE(rotation_group_of(33).has_value());

  struct Case {
    uint32_t pg;
    const char* symbol;
    uint8_t laue, rotation;
  };
  // The last two columns differ where improper operators are involved. Point group 22, "-6", has
  // Laue class 8, but its proper rotations are just the three-fold ones of group 6.
  const Case cases[] = {{1, "1", 1, 1},      {4, "m", 2, 1},       {7, "mm2", 3, 2},
                        {10, "-4", 4, 2},    {14, "-42m", 5, 3},   {15, "4/mmm", 5, 5},
                        {19, "3m", 7, 6},    {22, "-6", 8, 6},     {26, "-6m2", 9, 7},
                        {27, "6/mmm", 9, 9}, {31, "-43m", 11, 10}, {32, "m-3m", 11, 11}};
  for (const Case& c : cases) {
    EXPECT_EQ(point_group_symbol(c.pg), c.symbol);
    EXPECT_EQ(laue_class_of(c.pg), c.laue) << c.pg;
    EXPECT_EQ(rotation_group_of(c.pg), c.rotation) << c.pg;
  }
  EXPECT_EQ(laue_class_symbol(11), "m-3m");
  EXPECT_EQ(rotation_group_symbol(9), "622");
}

TEST(SymmetryTables, RotationGroupOfEveryPointGroupLiesInItsLaueClassTable) {
  // The proper subgroup of a point group is a subgroup of its Laue class's
  // rotations, and the centrosymmetric groups have the full table.
  for (uint32_t pg = 1; pg <= 32; ++pg) {
    // Dereferencing the optionals relies on both maps having a value for each point group from 1
    // to 32.
    const auto laue = symmetry_operators(*laue_class_of(pg));
    for (const Quat& op : symmetry_operators(*rotation_group_of(pg))) {
      bool found = false;
      for (const Quat& other : laue) found = found || same_rotation(op, other);
      EXPECT_TRUE(found) << "point group " << pg;
    }
  }
}

TEST(SymmetryTables, OperatorTablesAreClosedUnitGroupsWithIdentityFirst) {
  // Number of rotations in groups 1 to 11, in order.
  const size_t counts[] = {1, 2, 4, 4, 8, 3, 6, 6, 12, 12, 24};
  for (uint32_t g = 1; g <= 11; ++g) {
    SCOPED_TRACE("rotation group " + std::to_string(g));
    const auto ops = symmetry_operators(g);
    ASSERT_EQ(ops.size(), counts[g - 1]);
    // Compared exactly, because callers may rely on the first entry being the identity itself and
    // not its negative.
    EXPECT_EQ(ops[0].w, 1.0);
    EXPECT_EQ(ops[0].x, 0.0);
    EXPECT_EQ(ops[0].y, 0.0);
    EXPECT_EQ(ops[0].z, 0.0);
    for (size_t i = 0; i < ops.size(); ++i) {
      EXPECT_NEAR(norm2(ops[i]), 1.0, 1e-15);
      for (size_t j = 0; j < ops.size(); ++j) {
        if (i != j) EXPECT_FALSE(same_rotation(ops[i], ops[j])) << i << " duplicates " << j;
        // Products are compared up to sign. For a finite set of rotations closure is enough to
        // make a group, so inverses need no test of their own.
        const Quat product = ops[i] * ops[j];
        bool closed = false;
        for (const Quat& k : ops) closed = closed || same_rotation(product, k);
        EXPECT_TRUE(closed) << i << " * " << j;
      }
    }
  }
  // Numbers outside 1 to 11 give a single operator, never an empty table.
  EXPECT_EQ(symmetry_operators(0).size(), 1u);
  EXPECT_EQ(symmetry_operators(12).size(), 1u);
}

}  // namespace
}  // namespace pm
