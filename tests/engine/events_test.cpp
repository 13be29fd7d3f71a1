/*
 * Checks how events become JSON lines in the queue's bytes and how drain_events moves those lines
 * into a caller's buffer. A push appends one object and its newline, and a drain copies out as
 * many complete lines as fit and removes them from the front. The newline is the record boundary,
 * so a newline inside a text has to be escaped.
 */
#include "engine/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pm {
namespace {

// A log event whose queued line, newline included, is exactly `bytes` long.
void push_line_of(EventQueue& q, size_t bytes, char fill) {
  // The empty frame is 25 bytes, so a request for 30 leaves 5 fill characters. `bytes` must not be
  // below the frame size, because the unsigned subtraction would wrap, and `fill` must be a
  // character that is written without an escape.
  const size_t frame = std::string("{\"kind\":\"log\",\"text\":\"\"}\n").size();
  push_log(q, std::string(bytes - frame, fill));
}

TEST(Events, LogLinesEscapeSoTheOnlyNewlineIsTheTerminator) {
  EventQueue q;
  push_log(q, "say \"hi\"\nbye\\");
  push_log(q, "hi\xff");
  // The explicit length keeps the NUL in the text; built from the bare literal, the string would
  // end before it.
  push_log(q, std::string("nul\0", 4));
  EXPECT_EQ(q.bytes,
            "{\"kind\":\"log\",\"text\":\"say \\\"hi\\\"\\nbye\\\\\"}\n"
            "{\"kind\":\"log\",\"text\":[104,105,255]}\n"
            "{\"kind\":\"log\",\"text\":\"nul\\u0000\"}\n");
  EXPECT_EQ(std::count(q.bytes.begin(), q.bytes.end(), '\n'), 3);
}

TEST(Events, ProgressAndCustomEventsAreCompact) {
  EventQueue q;
  push_index_progress(q, 256, 1000, 0, 1);
  push_progress(q, "pca", 3, 4);
  push_event(q, "pose", [](JsonObjectWriter& w) {
    w.field("iteration", uint32_t{2});
    w.field("cost", 0.125);
    w.field("x", -0.0);
  });
  EXPECT_EQ(q.bytes,
            "{\"kind\":\"progress\",\"stage\":\"index\",\"done\":256,\"total\":1000,\"sweep\":0,\"sweeps\":1}\n"
            "{\"kind\":\"progress\",\"stage\":\"pca\",\"done\":3,\"total\":4}\n"
            "{\"kind\":\"pose\",\"iteration\":2,\"cost\":0.125,\"x\":-0}\n");
}

TEST(Events, DrainHandsOutOnlyWholeLines) {
  struct Case {
    size_t cap;
    size_t returned;
    size_t lines_left;
  } cases[] = {
      {0, 0, 2}, {29, 0, 2}, {30, 30, 1}, {50, 30, 1}, {69, 30, 1}, {70, 70, 0}, {1000, 70, 0},
  };
  for (const Case& c : cases) {
    EventQueue q;
    push_line_of(q, 30, 'a');
    push_line_of(q, 40, 'b');
    ASSERT_EQ(q.bytes.size(), 70u);
    const std::string all = q.bytes;
    // The extra byte is a sentinel just past cap, and it also gives cap 0 a real, non-null buffer.
    std::vector<char> buf(c.cap + 1, '#');
    size_t n = drain_events(q, buf.data(), c.cap);
    EXPECT_EQ(n, c.returned) << "cap " << c.cap;
    EXPECT_EQ(std::string(buf.data(), n), all.substr(0, n));
    EXPECT_EQ(buf[n], '#');  // nothing written past the lines handed out
    EXPECT_EQ(q.bytes, all.substr(n));
    EXPECT_EQ(static_cast<size_t>(std::count(q.bytes.begin(), q.bytes.end(), '\n')), c.lines_left);
  }
}

TEST(Events, NullBufferTakesNothingAndOrderIsKept) {
  EventQueue q;
  EXPECT_EQ(drain_events(q, nullptr, 0), 0u);
  push_log(q, "one");
  push_log(q, "two");
  EXPECT_EQ(drain_events(q, nullptr, 0), 0u);
  EXPECT_EQ(drain_events(q, nullptr, 100), 0u);
  char buf[256];
  // Each of the two queued lines is 28 bytes, so 40 bytes hold the first but not both, and the
  // second must survive for the next drain.
  size_t first = drain_events(q, buf, 40);
  EXPECT_EQ(std::string(buf, first), "{\"kind\":\"log\",\"text\":\"one\"}\n");
  push_log(q, "three");
  size_t rest = drain_events(q, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, rest),
            "{\"kind\":\"log\",\"text\":\"two\"}\n{\"kind\":\"log\",\"text\":\"three\"}\n");
  EXPECT_TRUE(q.bytes.empty());
  EXPECT_EQ(drain_events(q, buf, sizeof buf), 0u);
}

}  // namespace
}  // namespace pm
