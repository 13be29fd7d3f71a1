// pm_export through the shared library: the size query, the exact-capacity
// copy and the refusal of a short buffer, each against a guard page with
// sentinel bytes, and failures that copy nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pallomir.h"
#include "support/api_engine.h"
#include "support/guarded_buffer.h"
#include "support/result_text_reader.h"

namespace {

using pm::testing::GuardedBuffer;

class ResultExport : public pm::testing::ApiEngineTest {
 protected:
  void host_scan(uint32_t rows, uint32_t cols) {
    const std::vector<uint8_t> pixels(size_t{rows} * cols * 16);
    ASSERT_EQ(pm_set_patterns(engine_, pixels.data(), pixels.size(), 0, rows, cols, 4, 4), 0);
  }
};

TEST_F(ResultExport, CapacityRules) {
  host_scan(2, 3);
  for (uint32_t kind : {0u, 1u}) {
    SCOPED_TRACE(kind);
    const int64_t n = pm_export(engine_, kind, nullptr, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(pm_export(engine_, kind, nullptr, UINT64_MAX), n);  // a null buffer only asks
    const size_t length = static_cast<size_t>(n);
    for (GuardedBuffer::Against side : {GuardedBuffer::Against::End, GuardedBuffer::Against::Start}) {
      // Exactly the length: copied whole, no NUL after it.
      GuardedBuffer exact(length, side);
      ASSERT_TRUE(exact.ok());
      EXPECT_EQ(pm_export(engine_, kind, exact.data(), length), n);
      EXPECT_TRUE(exact.untouched_beyond(length));
      const std::string text(exact.data(), length);
      pm::testing::ReadText read;
      EXPECT_EQ(kind == 0 ? pm::testing::read_ang(text, read) : pm::testing::read_ctf(text, read), "");
      EXPECT_EQ(read.cells.size(), 6u);

      // A larger buffer gets the same bytes and nothing more.
      GuardedBuffer wide(length + 16, side);
      EXPECT_EQ(pm_export(engine_, kind, wide.data(), length + 16), n);
      EXPECT_EQ(std::string(wide.data(), length), text);
      EXPECT_TRUE(wide.untouched_beyond(length));

      // One byte short: nothing copied, the length still returned.
      GuardedBuffer short_by_one(length - 1, side);
      EXPECT_EQ(pm_export(engine_, kind, short_by_one.data(), length - 1), n);
      EXPECT_TRUE(short_by_one.untouched_beyond(0));
    }
  }
  EXPECT_EQ(error(), "");
}

TEST_F(ResultExport, FailuresCopyNothing) {
  GuardedBuffer out(4096);
  // No source is reported before an unknown kind.
  EXPECT_EQ(pm_export(engine_, 5, out.data(), out.size()), -1);
  EXPECT_EQ(error(), "export: NoScan");
  host_scan(1, 1);
  EXPECT_EQ(pm_export(engine_, 2, out.data(), out.size()), -1);
  EXPECT_EQ(error(), "export: UnknownKind");
  EXPECT_TRUE(out.untouched_beyond(0));
  pm_close_scan(engine_);
  EXPECT_EQ(pm_export(engine_, 0, nullptr, 0), -1);
  EXPECT_EQ(error(), "export: NoScan");
}

}  // namespace
