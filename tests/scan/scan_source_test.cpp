/*
 * Checks the per-cell result arrays and the life of a pattern set held in memory.
 * alloc_cell_results must fill fresh arrays with fixed starting values and leave them empty after
 * a zero or impossible count. Installing a pattern set must supply a header and results sized to
 * its map, and closing must take both away again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/engine.h"
#include "scan/cell_results.h"
#include "scan/scan_source.h"

namespace pm {
namespace {

TEST(CellResults, FreshArraysHoldInitialValues) {
  CellResults r;
  ASSERT_EQ(alloc_cell_results(r, 6), ErrorCode::None);
  // Four quaternion components for each of 6 cells.
  ASSERT_EQ(r.orientation.size(), 24u);
  for (float q : r.orientation) EXPECT_EQ(q, 0.0f);  // zero quaternion, not identity
  for (uint64_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r.ncc[i], 0.0f);
    EXPECT_EQ(r.nmi[i], 0.0f);
    EXPECT_EQ(r.phase[i], -1);
    EXPECT_EQ(r.z_score[i], 0.0f);
    EXPECT_EQ(r.accepted_sweep[i], -1);
    EXPECT_EQ(r.converged[i], 0);
  }
  // Re-allocating replaces; zero cells leaves everything empty.
  r.phase[0] = 3;
  ASSERT_EQ(alloc_cell_results(r, 0), ErrorCode::None);
  EXPECT_TRUE(r.phase.empty() && r.orientation.empty() && r.converged.empty());
}

TEST(CellResults, AbsurdCountIsOutOfMemoryAndLeavesNothing) {
  CellResults r;
  // Allocated first, so that the failure below has old arrays to drop.
  ASSERT_EQ(alloc_cell_results(r, 4), ErrorCode::None);
  // At four floats, 16 bytes, per cell this count exceeds what 64 bits can hold, so the size must
  // not be allowed to wrap to a small one.
  EXPECT_EQ(alloc_cell_results(r, UINT64_MAX / 2), ErrorCode::OutOfMemory);
  EXPECT_TRUE(r.orientation.empty() && r.ncc.empty() && r.phase.empty());
}

TEST(ScanSource, PatternSetInstallsAndClosesCleanly) {
  Engine engine;
  EXPECT_EQ(scan_header(engine).error(), ErrorCode::NoScan);

  // 2 × 3 cells of 4 × 5 samples at 2 bytes each: the 240 bytes passed as the length.
  auto buf = std::make_unique<uint8_t[]>(2 * 3 * 4 * 5 * 2);
  ASSERT_EQ(install_pattern_set(engine, std::move(buf), 240, PixelType::U16, 2, 3, 4, 5),
            ErrorCode::None);
  auto h = scan_header(engine);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h.value().rows, 2u);
  EXPECT_EQ(h.value().cols, 3u);
  EXPECT_EQ(h.value().height, 4u);
  EXPECT_EQ(h.value().width, 5u);
  EXPECT_EQ(h.value().pixel_type, PixelType::U16);
  EXPECT_TRUE(std::isnan(h.value().pc_x) && std::isnan(h.value().step_x) &&
              std::isnan(h.value().voltage));
  EXPECT_EQ(engine.cell_results.cells(), 6u);

  close_scan(engine);
  close_scan(engine);  // twice is harmless
  EXPECT_EQ(engine.source.kind, SourceKind::None);
  EXPECT_EQ(scan_header(engine).error(), ErrorCode::NoScan);
  EXPECT_EQ(engine.cell_results.cells(), 0u);
  // After closing, the header is back to zeros, not to the NaN an installed set carries.
  EXPECT_EQ(engine.source.memory_header.rows, 0u);
  EXPECT_EQ(engine.source.memory_header.pc_x, 0.0);
}

}  // namespace
}  // namespace pm
