/*
 * Checks the copy between Geometry and the flat PmGeometry record, which is treated as eleven
 * doubles in a fixed order. Values must cross in both directions without any arithmetic or
 * normalising, so the comparisons work on bits.
 */
#include "engine/geometry.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace pm {
namespace {

TEST(Geometry, DefaultsInRecordOrder) {
  PmGeometry r;
  // The fill makes a field that geometry_to_record fails to write show up as a wrong value instead
  // of a lucky zero.
  std::memset(&r, 0xAB, sizeof r);
  geometry_to_record(kDefaultGeometry, r);
  const double want[11] = {0.5, 0.5, 0.5, 70, 0, 0, 0, 0, 0, 1, 1};
  double got[11];
  std::memcpy(got, &r, sizeof got);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(got[i], want[i]) << "field " << i;
  EXPECT_EQ(r.tilt, 70);
  EXPECT_EQ(r.step_y, 1);
}

TEST(Geometry, RecordPassesBitForBit) {
  const uint64_t bits[11] = {
      0x7FF8000000000123ull,  // quiet NaN with a payload
      0xFFF0000000000001ull,  // signalling NaN, sign set
      0x8000000000000000ull,  // negative zero
      0x7FF0000000000000ull,  // infinity
      0x0000000000000001ull,  // smallest subnormal
      0x3FF0000000000000ull, 0xC000000000000000ull, 0x4059000000000000ull,
      0xFFFFFFFFFFFFFFFFull, 0x1234567890ABCDEFull, 0x0ull,
  };
  PmGeometry in;
  std::memcpy(&in, bits, sizeof in);
  Geometry g;
  geometry_from_record(in, g);
  PmGeometry out;
  geometry_to_record(g, out);
  EXPECT_EQ(std::memcmp(&out, bits, sizeof out), 0);
  // A NaN never equals itself, so the fields are compared as integers. These two also pin the
  // order: slot 0 is pc_x and slot 7 is rotation[2].
  EXPECT_EQ(std::bit_cast<uint64_t>(g.pc_x), bits[0]);
  EXPECT_EQ(std::bit_cast<uint64_t>(g.rotation[2]), bits[7]);
}

}  // namespace
}  // namespace pm
