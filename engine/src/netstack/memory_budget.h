#pragma once

// The bytes that the connections of several stacks hold in their buffers,
// counted against one limit. Every connection may always hold its base
// buffers; what it holds beyond them (a window grown with the path's
// bandwidth-delay product) is admitted only while the limit allows, so that
// a few fast connections cannot take the memory that all the others need.
// Shared by stacks that run on different threads: every call is atomic.

#include <atomic>
#include <cstddef>

namespace zandro::netstack {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Counts `bytes` as held if the total stays within the limit.
  bool try_take(size_t bytes) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used > limit_ || bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  // Counts `bytes` as held whatever the limit: bytes a connection may always
  // hold. The count may then pass the limit, and nothing more is admitted
  // until it is back below.
  void take(size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  void give(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }
  // What try_take would still admit.
  size_t room() const {
    size_t used = used_.load(std::memory_order_relaxed);
    return used < limit_ ? limit_ - used : 0;
  }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace zandro::netstack
