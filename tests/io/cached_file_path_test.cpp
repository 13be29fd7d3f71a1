#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "io/cached_file.h"
#include "support/sample_files.h"

namespace pm {
namespace {

// A path with a NUL inside names no file, even when the bytes before the NUL
// name one.
TEST(CachedFilePath, EmbeddedNulIsFileNotFound) {
  PM_REQUIRE_SAMPLES();
  const std::string real = pm::testing::sample_folder() + "/README.md";
  ASSERT_TRUE(open_cached(real).ok());
  std::string with_nul = real;
  with_nul.push_back('\0');
  with_nul += "/anything";
  EXPECT_EQ(open_cached(with_nul).error(), ErrorCode::FileNotFound);
}

// A FIFO has no size to take: opening one fails at once with ReadFailed
// instead of waiting for a writer that may never come.
TEST(CachedFilePath, FifoFailsWithoutWaitingForAWriter) {
  char dir[] = "/tmp/pm_fifo_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/scan.up1";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // Should the open block, a helper opens the other end after a while so the
  // test ends and reports it rather than hanging.
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
  bool had_to_release = false;
  std::thread release([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return opened; })) {
      had_to_release = true;
      int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (fd >= 0) ::close(fd);
    }
  });
  auto result = open_cached(fifo);
  {
    std::lock_guard<std::mutex> lock(m);
    opened = true;
  }
  cv.notify_all();
  release.join();
  EXPECT_FALSE(had_to_release) << "opening the FIFO waited for a writer";
  EXPECT_EQ(result.ok() ? ErrorCode::None : result.error(), ErrorCode::ReadFailed);
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace pm
