// An output buffer that ends where an inaccessible page begins, so a byte
// written past its end crashes the test instead of passing silently. The
// buffer and the rest of its page start out as sentinel bytes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace pm::testing {

class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size, uint8_t sentinel = 0xA5) : size_(size), sentinel_(sentinel) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    data_pages_ = (size + page - 1) / page + 1;  // one spare so bytes before the buffer are checked too
    map_bytes_ = (data_pages_ + 1) * page;
    void* m = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      ADD_FAILURE() << "mmap failed";
      return;
    }
    base_ = static_cast<uint8_t*>(m);
    guard_ = base_ + data_pages_ * page;
    mprotect(guard_, page, PROT_NONE);
    std::memset(base_, sentinel, data_pages_ * page);
    data_ = guard_ - size;
  }
  ~GuardedBuffer() {
    if (base_ != nullptr) munmap(base_, map_bytes_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  // True when neither the buffer nor the bytes before it were written.
  bool untouched() const { return sentinel_bytes_from(base_); }
  // True when nothing before the buffer was written.
  bool nothing_before() const {
    for (const uint8_t* p = base_; p < data_; ++p) {
      if (*p != sentinel_) return false;
    }
    return true;
  }

 private:
  bool sentinel_bytes_from(const uint8_t* p) const {
    for (; p < guard_; ++p) {
      if (*p != sentinel_) return false;
    }
    return true;
  }
  size_t size_;
  uint8_t sentinel_;
  size_t data_pages_ = 0, map_bytes_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* guard_ = nullptr;
  uint8_t* data_ = nullptr;
};

}  // namespace pm::testing
