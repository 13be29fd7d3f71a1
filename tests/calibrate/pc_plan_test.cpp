// The size test and the batch planner of the pattern-centre search.
#include <gtest/gtest.h>

#include <vector>

#include "calibrate/pc_search.h"

namespace pm {
namespace {

TEST(PcSearchSize, LevelAndRecordLimits) {
  constexpr uint64_t kBinding = 128ull << 20;
  EXPECT_EQ(pc_search_size_check(1, 4194304, 1, kBinding), ErrorCode::None);
  EXPECT_EQ(pc_search_size_check(1, 4194305, 1, kBinding), ErrorCode::SearchTooLarge);
  EXPECT_EQ(pc_search_size_check(25, 4194304 / 25, 1, kBinding), ErrorCode::None);
  // Two phases, 25 samples, 41 × 41 × 65 cells: 167 MiB of match records.
  EXPECT_EQ(pc_search_size_check(25, 41 * 41 * 65, 1, kBinding), ErrorCode::None);
  EXPECT_EQ(pc_search_size_check(25, 41 * 41 * 65, 2, kBinding), ErrorCode::SearchTooLarge);
}

// One sample leaves room for many candidates by the item bound, but each
// candidate's window table must fit the budget too.
TEST(PcSearchSize, WindowTablesBoundTheBatch) {
  const uint64_t budget = 128ull << 20;
  const uint32_t B = 65, p = 256;
  const std::vector<uint32_t> nc = {64};
  const uint64_t window = uint64_t{p / 2 + 1} * nc[0] * p * 4;  // 8.06 MiB
  const PcBatchPlan plan = pc_batch_plan(budget, B, p, nc, 1);
  EXPECT_EQ(plan.items, budget / (uint64_t{B} * (p / 2 + 1) * nc[0] * 8));
  EXPECT_GT(plan.items, budget / window);
  EXPECT_EQ(plan.candidates, budget / window);
  EXPECT_LE(plan.candidates * window, budget);
  // Many samples: the items bound; too many for one transform: one candidate.
  EXPECT_EQ(pc_batch_plan(budget, B, p, nc, 10).candidates, plan.items / 10);
  EXPECT_EQ(pc_batch_plan(budget, B, p, nc, 1000).candidates, 1u);
  // The smallest over the phases, and at most 4096 items.
  const std::vector<uint32_t> two = {64, 128};
  EXPECT_EQ(pc_batch_plan(budget, B, p, two, 1).items, budget / (uint64_t{B} * (p / 2 + 1) * 128 * 8));
  EXPECT_EQ(pc_batch_plan(uint64_t{1} << 40, 8, 16, nc, 1).items, 4096u);
}

}  // namespace
}  // namespace pm
