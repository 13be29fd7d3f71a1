/*
 * Keeps two process-wide texts behind one mutex, which each function holds until it returns. The
 * creation error sits in a fixed buffer with a length, so storing it allocates nothing. The
 * unsupported detail is a string, and a failed allocation there gives an empty text instead of an
 * exception.
 */
#include "engine/process_texts.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace pm {
namespace {

std::mutex g_lock;
char g_creation[kCreationTextCapacity];
size_t g_creation_len = 0;
std::string g_detail;  // only ever assigned under the lock

}  // namespace

void set_creation_error(std::string_view text) {
  std::lock_guard guard(g_lock);
  // Longer text is cut at the capacity, and no terminator is stored.
  g_creation_len = std::min(text.size(), kCreationTextCapacity);
  std::memcpy(g_creation, text.data(), g_creation_len);
}

void clear_creation_error() {
  std::lock_guard guard(g_lock);
  g_creation_len = 0;
}

size_t copy_creation_error(char* buf, size_t cap) {
  std::lock_guard guard(g_lock);
  if (buf == nullptr) return 0;
  size_t n = std::min(cap, g_creation_len);
  std::memcpy(buf, g_creation, n);
  return n;
}

void set_unsupported_detail(std::string_view detail) {
  std::lock_guard guard(g_lock);
  try {
    g_detail.assign(detail);
  } catch (...) {
    g_detail.clear();
  }
}

void clear_unsupported_detail() {
  std::lock_guard guard(g_lock);
  g_detail.clear();
}

std::string unsupported_detail() {
  std::lock_guard guard(g_lock);
  try {
    return g_detail;
  } catch (...) {
    return {};
  }
}

}  // namespace pm
