// The buffer rules of pm_results, pm_map and pm_ipf_key through the shared
// library: exact-size buffers that end at a guard page are filled to their
// last byte and no further; failures write nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pallomir.h"
#include "support/api_engine.h"
#include "support/guarded_buffer.h"
#include "support/python_fixtures.h"

namespace pm::testing {
namespace {

// Fetches result arrays, map images and colour key images into buffers of exact size and checks
// that each call fills its buffer and touches nothing beyond it. Every test starts with a 2 × 3
// map of 4 × 4 patterns for which no results exist, so the expected contents are known in advance.
// Each refusal is checked twice, by its error text and by sentinel bytes that must still be in
// place.
class ResultsApi : public ApiEngineTest {
 protected:
  void SetUp() override {
    ApiEngineTest::SetUp();
    // Six cells of 16 one-byte pixels.
    std::vector<uint8_t> patterns(6 * 16, 3);
    ASSERT_EQ(pm_set_patterns(engine_, patterns.data(), patterns.size(), 0, 2, 3, 4, 4), 0) << error();
  }
};

TEST_F(ResultsApi, ResultArraysFillExactBuffers) {
  // Kind, values, bytes needed on a 2 x 3 map; a fresh source holds zeros,
  // and -1 as phase and accepted sweep.
  struct Row {
    int32_t kind;
    int64_t values;
    size_t bytes;
    // One byte value describes a whole array: zeros are all 0x00, and a 32-bit -1 is all 0xFF.
    // Each value takes four bytes, so kind 0 with 24 values needs 96.
    uint8_t fill;
  } const rows[] = {{0, 24, 96, 0}, {1, 6, 24, 0},    {2, 6, 24, 0}, {3, 6, 24, 0xFF},
                    {4, 18, 72, 0}, {5, 6, 24, 0}, {6, 6, 24, 0xFF}};
  for (const Row& row : rows) {
    // The guard page sits after the buffer in one pass and before it in the other, so stray writes
    // on both sides are caught.
    for (const auto against : {GuardedBuffer::Against::End, GuardedBuffer::Against::Start}) {
      GuardedBuffer exact(row.bytes, against);
      // The return value counts values, while the size passed in counts bytes.
      ASSERT_EQ(pm_results(engine_, row.kind, exact.data(), exact.size()), row.values) << row.kind;
      EXPECT_TRUE(exact.untouched_beyond(exact.size())) << row.kind;
      for (size_t i = 0; i < row.bytes; ++i) {
        // Without the cast a signed char holding 0xFF would compare as -1 and not as 255.
        ASSERT_EQ(static_cast<uint8_t>(exact.data()[i]), row.fill) << row.kind << " " << i;
      }
    }

    GuardedBuffer short_one(row.bytes - 1);
    EXPECT_EQ(pm_results(engine_, row.kind, short_one.data(), short_one.size()), -1);
    EXPECT_EQ(error(), "results: BufferTooSmall");
    EXPECT_TRUE(short_one.untouched_beyond(0)) << row.kind;

    // A null buffer is refused even when the stated size is right.
    EXPECT_EQ(pm_results(engine_, row.kind, nullptr, row.bytes), -1);
    EXPECT_EQ(error(), "results: BufferTooSmall");
  }
  GuardedBuffer any(96);
  EXPECT_EQ(pm_results(engine_, 7, any.data(), any.size()), -1);
  EXPECT_EQ(error(), "results: UnknownKind");
  EXPECT_TRUE(any.untouched_beyond(0));
}

TEST_F(ResultsApi, MapsFillExactBuffers) {
  for (uint32_t kind = 0; kind <= 7; ++kind) {
    for (const auto against : {GuardedBuffer::Against::End, GuardedBuffer::Against::Start}) {
      // Six pixels of four bytes each.
      GuardedBuffer exact(24, against);
      ASSERT_EQ(pm_map(engine_, kind, exact.data(), exact.size()), 0) << kind << " " << error();
      EXPECT_TRUE(exact.untouched_beyond(exact.size()));
      // Nothing is indexed yet: every pixel is transparent.
      for (size_t i = 0; i < 24; ++i) ASSERT_EQ(exact.data()[i], 0) << kind;
    }
  }
  struct Case {
    uint32_t kind;
    size_t bytes;
    bool null_out;
    // The row with kind 9 and 25 bytes is wrong in both ways and expects BadLength, so the length
    // is checked before the kind. Kind 8 with a correct length gives UnknownKind.
    const char* error;
  } const cases[] = {{0, 23, false, "map: BadLength"}, {9, 25, false, "map: BadLength"},
                     {2, 24, true, "map: BadLength"}, {8, 24, false, "map: UnknownKind"}};
  for (const Case& c : cases) {
    GuardedBuffer buf(c.bytes);
    EXPECT_EQ(pm_map(engine_, c.kind, c.null_out ? nullptr : buf.data(), c.bytes), -1);
    EXPECT_EQ(error(), c.error);
    EXPECT_TRUE(buf.untouched_beyond(0));
  }
}

TEST_F(ResultsApi, KeyImagesFillExactBuffers) {
  const std::string dir = python_fixture_dir("npz_masters.py");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/Ni.npz";
  ASSERT_EQ(pm_add_phase(engine_, path.data(), path.size()), 0) << error();

  GuardedBuffer image(64 * 64 * 4);
  // The box is guarded too, since the call writes through that pointer as well.
  GuardedBuffer box_bytes(sizeof(PmIpfKeyBox));
  auto* box = reinterpret_cast<PmIpfKeyBox*>(box_bytes.data());
  ASSERT_EQ(pm_ipf_key(engine_, 0, 64, 0, image.data(), image.size(), box), 0) << error();
  EXPECT_TRUE(image.untouched_beyond(image.size()));
  EXPECT_TRUE(box_bytes.untouched_beyond(box_bytes.size()));
  // The bounds are the stereographic projections of the triangle's corners: (1, 0, 1) lies at 1 /
  // (√2 + 1) = 0.41421 and (1, 1, 1) at 1 / (√3 + 1) = 0.36603.
  EXPECT_EQ(box->xmax, 0.41421357f);
  EXPECT_EQ(box->ymax, 0.36602542f);
  // NaN is the one value that differs from itself, so this asserts that lo is NaN.
  EXPECT_NE(box->lo, box->lo);
  // The last pixel, (1, 0, 1) at the bottom right, is green.
  const auto* last = reinterpret_cast<const uint8_t*>(image.data()) + image.size() - 4;
  EXPECT_EQ(std::vector<uint8_t>(last, last + 4), (std::vector<uint8_t>{0, 255, 0, 255}));

  // A new scheme shows at once.
  const std::string perfect = R"({"ipf_colors":"perfect"})";
  ASSERT_EQ(pm_configure(engine_, perfect.data(), perfect.size()), 0) << error();
  GuardedBuffer again(64 * 64 * 4);
  ASSERT_EQ(pm_ipf_key(engine_, 0, 64, 0, again.data(), again.size(), box), 0) << error();
  // Size and phase are unchanged, so a differing byte can only come from the new colours; an image
  // kept from the first call would fail here.
  EXPECT_NE(std::memcmp(again.data(), image.data(), image.size()), 0);

  struct Case {
    uint32_t phase, size;
    uint64_t bytes;
    bool null_image, null_box;
    const char* error;
  } const cases[] = {
      {1, 64, 64 * 64 * 4, false, false, "ipf_key: NoSuchPhase"},
      {0, 1, 4, false, false, "ipf_key: BadLength"},
      {0, 64, 64 * 64 * 4 - 1, false, false, "ipf_key: BadLength"},
      // 2^31 x 2^31 x 4 wraps to 0: refused, not drawn over 16 EiB.
      {0, 1u << 31, 0, false, false, "ipf_key: BadLength"},
      {0, 1u << 30, 0, false, false, "ipf_key: BadLength"},
      {0, 64, 64 * 64 * 4, true, false, "ipf_key: BadLength"},
      {0, 64, 64 * 64 * 4, false, true, "ipf_key: BadLength"},
  };
  // For the size of 2^30 one row is 2^32 bytes, which is 0 in 32-bit arithmetic, so that product
  // must be caught like the larger one. A null image still passes the correct length, which leaves
  // the pointer as the only fault.
  for (const Case& c : cases) {
    GuardedBuffer img(c.null_image ? 0 : static_cast<size_t>(c.bytes));
    GuardedBuffer b(sizeof(PmIpfKeyBox));
    EXPECT_EQ(pm_ipf_key(engine_, c.phase, c.size, 0, c.null_image ? nullptr : img.data(), c.bytes,
                         c.null_box ? nullptr : reinterpret_cast<PmIpfKeyBox*>(b.data())),
              -1);
    EXPECT_EQ(error(), c.error) << "size " << c.size;
    // Both outputs are checked, because a refusal must not leave one of them filled.
    EXPECT_TRUE(img.untouched_beyond(0)) << "size " << c.size;
    EXPECT_TRUE(b.untouched_beyond(0)) << "size " << c.size;
  }
}

TEST_F(ResultsApi, NothingToCopyWithoutSource) {
  pm_close_scan(engine_);
  // SetUp installed a source, so it is closed first. Without one there are no cells, the needed
  // size is 0, and a null buffer is then enough.
  for (int32_t kind = 0; kind <= 6; ++kind) EXPECT_EQ(pm_results(engine_, kind, nullptr, 0), 0);
  // Here 0 means success, whereas for pm_results it is a count of values.
  for (uint32_t kind = 0; kind <= 7; ++kind) EXPECT_EQ(pm_map(engine_, kind, nullptr, 0), 0);
  EXPECT_EQ(error(), "");
}

}  // namespace
}  // namespace pm::testing
