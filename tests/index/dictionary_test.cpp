// Orientation dictionaries on the GPU: the per-phase cache, chunk
// simulations against the plain simulation, scoring against a host argmax
// with its ties, seeds, and the limits of the device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/random.h"
#include "gpu/buffers.h"
#include "index/dictionary_fixtures.h"
#include "index/dictionary_grid.h"

namespace {

using namespace pm;
using pm_test::DictionaryTest;

// Requesting grids 3, 2, 3 makes the third call find grid 3 in a slot, where the second call
// parked it. Exactly two log events prove that the third call built nothing, and equal floats
// prove that the slot kept the orientations intact.
TEST_F(DictionaryTest, CacheTakesARebuiltGridFromItsSlot) {
  ASSERT_TRUE(add_group_one_phase()) << take_error();
  Phase& phase = engine().phases[0];
  ASSERT_EQ(phase.rotation_group, 1);
  // Adding the phase may leave events behind; they are dropped here so that the count of two logs
  // below covers the dictionary calls alone.
  take_events();
  ASSERT_EQ(dictionary_for(engine(), phase, 3), ErrorCode::None);
  // A copy, not a reference: the next two calls swap what `current` holds, and a reference would
  // end up comparing the vector with itself.
  const std::vector<float> first = phase.dictionary.current.orientations;
  ASSERT_EQ(dictionary_for(engine(), phase, 2), ErrorCode::None);
  ASSERT_EQ(dictionary_for(engine(), phase, 3), ErrorCode::None);
  EXPECT_EQ(phase.dictionary.current.orientations, first);
  const std::string events = take_events();
  EXPECT_EQ(count_of(events, "\"kind\":\"log\""), 2u) << events;
  EXPECT_EQ(count_of(events, "dictionary: 343 orientations for the rotations 1 (grid 3)"), 1u) << events;
  EXPECT_EQ(count_of(events, "dictionary: 125 orientations for the rotations 1 (grid 2)"), 1u) << events;
  // The GPU copy holds the host floats.
  EXPECT_EQ(read_back<float>(phase.dictionary.current.dictionary, first.size()), first);

  // A second engine builds the same order.
  PmEngine* other = pm_test::create_vulkan_engine();
  ASSERT_NE(other, nullptr);
  const std::string dir = pm::testing::python_fixture_dir("sim_masters.py");
  const std::string path = dir + "/analytic.h5";
  ASSERT_GE(pm_add_phase(other, path.data(), path.size()), 0);
  Engine& e2 = *engine_from(other);
  // Equal floats across two engines mean that an entry index names the same orientation in both,
  // so the order depends on the grid and the rotation group and not on the engine.
  EXPECT_EQ(dictionary_for(e2, e2.phases[0], 3), ErrorCode::None);
  EXPECT_EQ(e2.phases[0].dictionary.current.orientations, first);
  pm_destroy(other);
}

TEST_F(DictionaryTest, FifthAndSixthGridsEvictByRoundRobin) {
  ASSERT_TRUE(add_group_one_phase()) << take_error();
  Phase& phase = engine().phases[0];
  const OrientationDictionary& d = phase.dictionary;
  // The expected cache after one request: the grid asked for is in `current`, the grids displaced
  // earlier sit in `slots` (0 marks an empty one), and `round_robin` is the slot the next eviction
  // takes.
  struct Step {
    uint32_t grid;
    uint32_t slots[3];
    uint64_t round_robin;
  };
  // Empty slots fill from the back; the index moves at every placement, so
  // the fifth grid evicts the second and the sixth the first.
  const Step steps[] = {{2, {0, 0, 0}, 0}, {3, {0, 0, 2}, 0}, {4, {0, 3, 2}, 2},
                        {5, {4, 3, 2}, 1}, {6, {4, 5, 2}, 2}, {7, {4, 5, 6}, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "grid " << s.grid);
    ASSERT_EQ(dictionary_for(engine(), phase, s.grid), ErrorCode::None);
    EXPECT_EQ(d.current.grid, s.grid);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.slots[i].grid, s.slots[i]) << "slot " << i;
    EXPECT_EQ(d.round_robin, s.round_robin);
  }
  // An evicted grid is built again; a kept one is not.
  take_events();
  // The slots now hold 4, 5 and 6 with 7 current, so grid 4 comes back without a log, while grid
  // 3, evicted when grid 6 was asked for, has to be built anew.
  ASSERT_EQ(dictionary_for(engine(), phase, 4), ErrorCode::None);
  EXPECT_EQ(count_of(take_events(), "dictionary:"), 0u);
  ASSERT_EQ(dictionary_for(engine(), phase, 3), ErrorCode::None);
  EXPECT_EQ(count_of(take_events(), "dictionary: 343 orientations"), 1u);
}

TEST_F(DictionaryTest, DictionaryPastTheBindingIsOutOfMemory) {
  ASSERT_TRUE(add_group_one_phase()) << take_error();
  Phase& phase = engine().phases[0];
  // 61^3 entries of 16 bytes against a binding of 1 MiB.
  const uint64_t binding = session().limits.max_storage_buffer_binding_size;
  // Grid n has (2n + 1)^3 entries, so grid 30 needs 226981 * 16 = 3631696 bytes, well over the
  // 1048576 allowed here.
  session().limits.max_storage_buffer_binding_size = uint64_t{1} << 20;
  EXPECT_EQ(dictionary_for(engine(), phase, 30), ErrorCode::OutOfMemory);
  // Restored before the checks, because the later build of the same grid has to succeed under the
  // real limit.
  session().limits.max_storage_buffer_binding_size = binding;
  // A refused build must leave `current` empty with grid 0. If it kept the number 30, the retry
  // below could be taken for a hit on a dictionary that does not exist.
  EXPECT_TRUE(phase.dictionary.current.empty());
  EXPECT_EQ(phase.dictionary.current.grid, 0u);
  ASSERT_EQ(dictionary_for(engine(), phase, 30), ErrorCode::None);
  EXPECT_EQ(phase.dictionary.current.count(), 61u * 61 * 61);
}

// The chunk is the number of patterns, at 4 bytes a pixel, that fit 64 MiB, raised to the floor
// and cut to the ceiling, then cut again to what one binding holds, and at least 1. For 800 x 800
// pixels 64 MiB holds 26, the floor lifts that to 64, and 128 MiB / 2560000 bytes brings it down
// to 52.
TEST(DictionaryChunk, PlannedSizes) {
  struct Case {
    uint64_t pixels, floor, ceiling, binding, chunk;
  };
  const uint64_t mib = uint64_t{1} << 20;
  const Case cases[] = {
      {3600, 64, 16384, 128 * mib, 4660},        // 64 MiB of 60 x 60 patterns
      {400, 64, 16384, 128 * mib, 16384},        // the ceiling
      {400, 256, 4096, 128 * mib, 4096},         // PCA's ceiling
      {512 * 512, 64, 16384, 128 * mib, 64},     // the floor applies
      {800 * 800, 64, 16384, 128 * mib, 52},     // the floor would pass the binding
      {400 * 400, 256, 4096, 128 * mib, 209},    // PCA's floor would too
      {6000 * 6000, 64, 16384, 128 * mib, 1},    // one pattern past the binding: at least 1
      {0, 64, 16384, 128 * mib, 16384},          // no pixels count as one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dictionary_chunk(c.pixels, c.floor, c.ceiling, c.binding), c.chunk) << c.pixels << " pixels";
  }
}

// The dictionary of grid 3 of the space-group-1 master on a 24 x 20 source.
class DictionaryKernels : public DictionaryTest {
 protected:
  void SetUp() override {
    DictionaryTest::SetUp();
    ASSERT_TRUE(add_group_one_phase()) << take_error();
    set_source(24, 20);
    b = batch(&patterns, &items);
    ASSERT_EQ(dictionary_for(engine(), engine().phases[0], 3), ErrorCode::None);
  }
  void TearDown() override {
    // The slots belong to this fixture but are released through the session, so they have to go
    // before the base TearDown.
    release_buffer_slot(session(), patterns);
    release_buffer_slot(session(), items);
    DictionaryTest::TearDown();
  }
  // Looks up `current` at the time of the call, so it follows whichever grid was requested last;
  // SetUp leaves grid 3 there, with 343 entries.
  const DictionaryEntry& entry() { return engine().phases[0].dictionary.current; }
  const MasterVariant& master() { return engine().phases[0].masters[0]; }

  BufferSlot patterns, items;
  DictionaryBatch b;
};

TEST_F(DictionaryKernels, ChunkEqualsTheStandardisedSimulation) {
  // Starting at entry 50 rather than 0 shows that the offset reaches the kernel: output row e must
  // be entry 50 + e.
  const uint32_t c = 100, f = 50, p = 24 * 20;
  ASSERT_EQ(simulate_dictionary_chunk(engine().refine, master(), b.search, b.t0, entry().dictionary, c, f),
            ErrorCode::None);
  const std::vector<float> sims = read_back<float>(engine().refine.sims, size_t{c} * p);
  std::vector<uint64_t> cells(c, 0);
  // Four floats make one quaternion, so entries 50 to 149 are the floats 200 to 599.
  const std::vector<float> q(entry().orientations.begin() + 4 * f, entry().orientations.begin() + 4 * (f + c));
  std::vector<float> plain(size_t{c} * p);
  // All 100 simulations use cell 0, so the orientation is the one thing that differs between them.
  // The result is unstandardised; the host standardises it below in double precision with the same
  // search settings as the kernel.
  ASSERT_EQ(pm_simulate(handle(), 0, cells.data(), q.data(), c, 0, plain.data(), plain.size()), 0) << take_error();
  ASSERT_GT(b.search.mask[2], 0);  // the mask is on
  double worst = 0;
  for (uint32_t e = 0; e < c; ++e) {
    const std::vector<double> expected = pm_test::standardised(plain.data() + size_t{e} * p, b.search);
    for (uint32_t i = 0; i < p; ++i) worst = std::max(worst, std::fabs(sims[size_t{e} * p + i] - expected[i]));
  }
  EXPECT_LE(worst, 1e-5);
}

TEST_F(DictionaryKernels, ScoreIsTheArgmaxWithTiesToTheEarlierEntry) {
  const uint32_t p = 24 * 20;
  const uint32_t count = static_cast<uint32_t>(entry().count());
  // All 343 entries are simulated in one chunk, to serve both as the source of the test patterns
  // and as the reference for the host's scores.
  ASSERT_EQ(simulate_dictionary_chunk(engine().refine, master(), b.search, b.t0, entry().dictionary, count, 0),
            ErrorCode::None);
  const std::vector<float> sims = read_back<float>(engine().refine.sims, size_t{count} * p);

  // Opposite cube faces give the same 180-degree rotations: duplicate
  // entries with identical simulations, some in different chunks of 64.
  std::vector<std::pair<uint32_t, uint32_t>> twins;
  const std::vector<float>& o = entry().orientations;
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t j = i + 1; j < count; ++j) {
      const double dot = o[4 * i] * o[4 * j] + o[4 * i + 1] * o[4 * j + 1] + o[4 * i + 2] * o[4 * j + 2] +
                         o[4 * i + 3] * o[4 * j + 3];
      // A dot product near +1 or -1 means the same rotation, since q and -q turn alike. The byte
      // comparison is needed too: a tie is exact just when both simulations hold identical floats.
      if (std::fabs(dot) > 1 - 1e-6 &&
          std::memcmp(&sims[size_t{i} * p], &sims[size_t{j} * p], p * sizeof(float)) == 0) {
        twins.push_back({i, j});
      }
    }
  }
  ASSERT_GE(twins.size(), 4u);
  bool across_chunks = false, within_chunk = false;
  // The conditional picks which flag to set. Ties inside a chunk and ties between chunks are
  // settled at different points of the search, so the test insists on having both kinds.
  for (auto [i, j] : twins) (i / 64 == j / 64 ? within_chunk : across_chunks) = true;
  ASSERT_TRUE(across_chunks && within_chunk);

  // Patterns: the later twin's simulation, mixtures of two entries, and a NaN.
  std::vector<float> exp;
  // What to expect of each pattern: an entry index for a twin, -1 for a mixture that the host has
  // to score, -2 for the NaN pattern.
  std::vector<int64_t> twin_of;
  for (auto [i, j] : twins) {
    exp.insert(exp.end(), sims.begin() + size_t{j} * p, sims.begin() + size_t{j + 1} * p);
    // The pattern is built from entry j but the expected answer is i, the earlier twin, which
    // scores exactly the same.
    twin_of.push_back(i);
  }
  RandomGenerator rng = RandomGenerator::seeded(5);
  for (int m = 0; m < 20; ++m) {
    const uint64_t a = rng.below(count), c = rng.below(count);
    // The first entry gets at least half of the weight. The fixed seed makes the same mixtures on
    // each run.
    const double wa = 0.5 + 0.5 * rng.uniform();
    for (uint32_t i = 0; i < p; ++i) {
      exp.push_back(static_cast<float>(wa * sims[a * p + i] + (1 - wa) * sims[c * p + i]));
    }
    twin_of.push_back(-1);
  }
  exp.insert(exp.end(), p, std::numeric_limits<float>::quiet_NaN());
  twin_of.push_back(-2);
  const uint32_t n = static_cast<uint32_t>(twin_of.size());
  ensure_buffer(session(), patterns, exp.size() * 4);
  write_buffer(session(), patterns.index, exp.data(), exp.size() * 4);
  std::vector<float> item_floats;
  // The values vary with e, so a pose that picked up another pattern's item would show.
  for (uint32_t e = 0; e < n; ++e) item_floats.insert(item_floats.end(), {float(e), 2.0f * e, 3.0f, float(e)});
  ensure_buffer(session(), items, item_floats.size() * 4);
  write_buffer(session(), items.index, item_floats.data(), item_floats.size() * 4);

  // Both chunk arguments must lead to the same answers. A chunk of 64 splits the 343 entries into
  // six passes, the last with 23, so the best pair has to survive from pass to pass.
  for (uint64_t chunk : {uint64_t{0}, uint64_t{64}}) {
    SCOPED_TRACE(::testing::Message() << "chunk " << chunk);
    ASSERT_EQ(dictionary_search(engine(), engine().phases[0], 3, n, b, chunk), ErrorCode::None);
    const std::vector<uint32_t> best = read_back<uint32_t>(engine().refine.best, size_t{n} * 2);
    const std::vector<float> poses = read_back<float>(engine().refine.poses, size_t{n} * 8);
    for (uint32_t e = 0; e < n; ++e) {
      float score;
      // The pair is read back as integers; its first word holds the bits of a float, which memcpy
      // reinterprets without converting.
      std::memcpy(&score, &best[2 * e], 4);
      const uint32_t index = best[2 * e + 1];
      if (twin_of[e] == -2) {
        // A comparison with NaN is false, so no entry can replace the starting pair of lowest
        // score and index 0.
        EXPECT_EQ(score, kLowestScore);
        EXPECT_EQ(index, 0u);
      } else if (twin_of[e] >= 0) {
        EXPECT_EQ(index, uint32_t(twin_of[e])) << "pattern " << e;
      } else {
        double top = -2;
        std::vector<double> host(count);
        for (uint32_t d = 0; d < count; ++d) {
          double s = 0;
          for (uint32_t i = 0; i < p; ++i) s += double{exp[size_t{e} * p + i]} * sims[size_t{d} * p + i];
          host[d] = s;
          top = std::max(top, s);
        }
        ASSERT_LT(index, count);
        EXPECT_NEAR(score, top, 1e-5) << "pattern " << e;
        // The index itself is not compared: rounding on the GPU may prefer an entry whose score is
        // within 1e-5 of the top, and the host score of the chosen entry shows whether that is so.
        EXPECT_GE(host[index], top - 1e-5) << "pattern " << e;
      }
      // The pose: the item, then the entry the pair names.
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(poses[8 * e + k], item_floats[4 * e + k]);
        EXPECT_EQ(poses[8 * e + 4 + k], o[4 * size_t{index} + k]);
      }
    }
  }
}

}  // namespace
