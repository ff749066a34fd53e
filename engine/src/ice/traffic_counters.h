#pragma once

// Byte counts of one session's ICE traffic. Whatever moves packets adds to
// them from any thread without a lock (relaxed atomics); the status publisher
// reads them the same way, so a reading may be a moment old.

#include <atomic>
#include <cstdint>

namespace zandro::ice {

// One session's or exit-peer run's bytes over its ICE connections, shared
// with whatever moves the packets and read by the status publisher.
struct TrafficCounters {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
};

}  // namespace zandro::ice
