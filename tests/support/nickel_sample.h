// What every nickel sample file holds: the first pixels of cell 0 and the
// pixel sums of cells 0 and 8 (60 x 60 8-bit patterns).
#pragma once

#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace pm::testing {

inline constexpr uint64_t kNickelPatternBytes = 3600;

inline void expect_nickel_cells_0_and_8(const uint8_t* cell0, const uint8_t* cell8) {
  EXPECT_EQ(std::vector<uint8_t>(cell0, cell0 + 8),
            (std::vector<uint8_t>{90, 90, 94, 105, 109, 108, 109, 113}));
  EXPECT_EQ(std::accumulate(cell0, cell0 + kNickelPatternBytes, uint64_t{0}), 523589u);
  EXPECT_EQ(std::accumulate(cell8, cell8 + kNickelPatternBytes, uint64_t{0}), 526011u);
}

}  // namespace pm::testing
