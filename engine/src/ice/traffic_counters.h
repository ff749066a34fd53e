#pragma once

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
