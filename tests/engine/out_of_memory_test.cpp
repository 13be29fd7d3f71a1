// Memory exhaustion at every allocation of the configuration paths: the
// operation reports OutOfMemory (or succeeds) and never leaves half a change.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/events.h"
#include "engine/settings_json.h"
#include "pallomir.h"
#include "support/failing_allocator.h"

namespace pm {
namespace {

// Raises the number of permitted allocations one by one until the call no longer runs out of
// memory, so that each allocation on the way gets its turn to fail. The cap of 10000 only keeps a
// broken run from looping forever.
TEST(OutOfMemory, ConfigureChangesWholeOrNotAtAll) {
  // The unknown key "nested" makes this text fail even with enough memory, whereas the second text
  // is the same change without it. Together they cover running out of memory on the path to a
  // refusal and on the path to success.
  const std::string change =
      R"({"batch":"5_12","method":"pca","binning":"0x1.8p1","pc_span":-1e999,"nested":[{"a":1}]})";
  const std::string good = R"({"batch":"5_12","method":"pca","binning":"0x1.8p1","pc_span":-1e999})";
  for (const std::string* text : {&change, &good}) {
    bool succeeded = false;
    long failures = 0;
    for (long allowed = 0; !succeeded && allowed < 10000; ++allowed) {
      Settings s;
      ErrorCode err;
      bool refused;
      {
        // The guard lives in its own block because the checks after it may allocate. Its refused
        // flag has to be read before the block ends.
        pm_test::FailAllocationsAfter fail(allowed);
        err = apply_settings_json(s, *text);
        refused = fail.refused();
      }
      if (err == ErrorCode::OutOfMemory) {
        // OutOfMemory may be reported only if an allocation was really refused, and the record
        // must then still hold the defaults.
        EXPECT_TRUE(refused);
        EXPECT_TRUE(settings_identical(s, kDefaultSettings)) << allowed;
        ++failures;
        continue;
      }
      succeeded = true;
      if (text == &change) {
        EXPECT_EQ(err, ErrorCode::UnknownSetting);
        EXPECT_TRUE(settings_identical(s, kDefaultSettings));
      } else {
        EXPECT_EQ(err, ErrorCode::None);
        EXPECT_EQ(s.batch, 512u);
      }
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 3) << *text;  // several allocations were refused on the way
  }
}

TEST(OutOfMemory, SettingsTextIsWholeOrRefused) {
  Result<std::string> r = ErrorCode::OutOfMemory;
  {
    // With no allocation permitted, the very first one fails. The result is declared outside the
    // block so it can be checked after the guard is gone.
    pm_test::FailAllocationsAfter fail(0);
    r = settings_to_json(kDefaultSettings);
  }
  EXPECT_EQ(r.error(), ErrorCode::OutOfMemory);
}

TEST(OutOfMemory, EventsAreDroppedWholeNeverCut) {
  const std::string text(5000, 'x');
  size_t dropped = 0;
  for (long allowed = 0; allowed < 50; ++allowed) {
    EventQueue q;
    push_log(q, "first");
    const std::string before = q.bytes;
    // Asks the scratch buffer to give back its spare room, so that the pushes below have to
    // allocate instead of reusing it.
    q.scratch.shrink_to_fit();
    {
      pm_test::FailAllocationsAfter fail(allowed);
      push_log(q, text);
      push_progress(q, "pca", 1, 2);
    }
    // Each event is either absent or whole, in order.
    std::string want_log = "{\"kind\":\"log\",\"text\":\"" + text + "\"}\n";
    std::string want_progress = "{\"kind\":\"progress\",\"stage\":\"pca\",\"done\":1,\"total\":2}\n";
    std::string rest = q.bytes.substr(before.size());
    ASSERT_EQ(q.bytes.substr(0, before.size()), before);
    // The large log may be dropped while the small progress event still fits, so four outcomes are
    // valid. Part of a line is not among them, nor is the reverse order.
    EXPECT_TRUE(rest.empty() || rest == want_log || rest == want_progress || rest == want_log + want_progress)
        << "allowed " << allowed << ": " << rest.substr(0, 80);
    dropped += rest != want_log + want_progress;
  }
  EXPECT_GT(dropped, 0u);
}

// An IPF map that cannot allocate its per-call key table fails whole: no
// pixel written, the engine as it was.
TEST(OutOfMemory, IpfMapWritesNothing) {
  Engine engine;
  Phase cubic;
  cubic.laue_class = 11;
  cubic.rotation_group = 11;
  engine.phases = {cubic, cubic};
  ASSERT_EQ(alloc_cell_results(engine.cell_results, 3), ErrorCode::None);
  engine.cell_results.phase = {0, 1, -1};
  // Three cells at four bytes each. The fill value makes any write by the failing call visible.
  std::vector<uint8_t> px(12, 0x3C);
  int32_t rc;
  bool refused;
  {
    pm_test::FailAllocationsAfter fail(0);
    rc = pm_map(handle_from(&engine), 2, px.data(), px.size());
    refused = fail.refused();
  }
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(refused);
  EXPECT_EQ(std::string(engine.error_text, engine.error_len), "map: OutOfMemory");
  for (uint8_t b : px) EXPECT_EQ(b, 0x3C);
  // The grey and palette kinds allocate nothing.
  {
    pm_test::FailAllocationsAfter fail(0);
    rc = pm_map(handle_from(&engine), 5, px.data(), px.size());
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(pm_map(handle_from(&engine), 2, px.data(), px.size()), 0);
  // With memory available the same call succeeds: the first cell has a phase and gets 255 in its
  // fourth byte, while the cell with phase -1 gets 0.
  EXPECT_EQ(px[3], 255);
  EXPECT_EQ(px[11], 0);
}

}  // namespace
}  // namespace pm
