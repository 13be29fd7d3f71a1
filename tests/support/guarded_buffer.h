// An output buffer with an inaccessible page on each side, so that a byte
// written past either end faults instead of passing unseen. The buffer lies
// against one guard page; the slack on the other side and the buffer itself
// start out filled with a sentinel byte.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pm::testing {

class GuardedBuffer {
 public:
  static constexpr unsigned char kSentinel = 0xA5;
  enum class Against { End, Start };

  explicit GuardedBuffer(size_t size, Against against = Against::End) : size_(size) {
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    inner_ = (size + page_ - 1) / page_ * page_;
    if (inner_ == 0) inner_ = page_;
    void* block = ::mmap(nullptr, inner_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return;
    base_ = static_cast<unsigned char*>(block);
    ::mprotect(base_, page_, PROT_NONE);
    ::mprotect(base_ + page_ + inner_, page_, PROT_NONE);
    std::memset(base_ + page_, kSentinel, inner_);
    data_ = base_ + page_ + (against == Against::End ? inner_ - size : 0);
  }
  ~GuardedBuffer() {
    if (base_ != nullptr) ::munmap(base_, inner_ + 2 * page_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  char* data() { return reinterpret_cast<char*>(data_); }
  const char* data() const { return reinterpret_cast<const char*>(data_); }
  size_t size() const { return size_; }
  bool ok() const { return data_ != nullptr; }

  // True when nothing outside the first `written` bytes of the buffer
  // changed: the buffer's tail and the slack beside it hold the sentinel.
  bool untouched_beyond(size_t written) const {
    const unsigned char* inner = base_ + page_;
    for (size_t i = 0; i < inner_; ++i) {
      const bool in_written = inner + i >= data_ && inner + i < data_ + written;
      if (!in_written && inner[i] != kSentinel) return false;
    }
    return true;
  }

 private:
  unsigned char* base_ = nullptr;
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t page_ = 0;
  size_t inner_ = 0;
};

}  // namespace pm::testing
