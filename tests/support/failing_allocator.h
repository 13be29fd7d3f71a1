// A replaceable operator new that can be told to fail, for tests of memory
// exhaustion. Include it in exactly one source file of a test program: it
// defines the program's global allocation functions.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

// This test program's operator new can be told to fail: while a
// FailAllocationsAfter is alive, the first `allowed` allocations succeed and
// every later one throws std::bad_alloc. Every plain, array and nothrow form
// is replaced so that new and delete always pair up.
namespace {

std::atomic<bool> g_active{false};
std::atomic<long> g_allowed{0};
std::atomic<bool> g_refused{false};

void* allocate(std::size_t n) {
  if (g_active.load(std::memory_order_relaxed) && g_allowed.fetch_sub(1, std::memory_order_relaxed) <= 0) {
    g_refused.store(true, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* allocate_nothrow(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace pm_test {

class FailAllocationsAfter {
 public:
  explicit FailAllocationsAfter(long allowed) {
    g_allowed.store(allowed);
    g_refused.store(false);
    g_active.store(true);
  }
  ~FailAllocationsAfter() { g_active.store(false); }
  FailAllocationsAfter(const FailAllocationsAfter&) = delete;
  FailAllocationsAfter& operator=(const FailAllocationsAfter&) = delete;
  // True when an allocation was refused while this was alive.
  bool refused() const { return g_refused.load(); }
};

// Lets the test's own code allocate inside a FailAllocationsAfter.
class AllowAllocations {
 public:
  AllowAllocations() : was_active_(g_active.exchange(false)) {}
  ~AllowAllocations() { g_active.store(was_active_); }
  AllowAllocations(const AllowAllocations&) = delete;
  AllowAllocations& operator=(const AllowAllocations&) = delete;

 private:
  bool was_active_;
};

}  // namespace pm_test
