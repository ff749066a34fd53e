#pragma once

// Admission of relayed flows: every flow holds one permit of its session's
// pool and one of the exit-peer run's shared pool of its protocol, and gives
// both back when it ends. Nothing here ever waits: a flow that finds no
// permit is refused at once.

#include <cstddef>
#include <memory>
#include <optional>

#include "async/semaphore.h"

namespace zandro::proxy {

inline constexpr int run_tcp_flows = 1024;
inline constexpr int run_udp_flows = 512;
inline constexpr int session_tcp_flows = 256;
inline constexpr int session_udp_flows = 128;
// What the TCP flows of one run may buffer in all: as much as every flow the
// run admits at its starting 64 KiB each way. Flows whose path needs larger
// windows grow into what the others leave unused.
inline constexpr size_t run_buffer_budget = size_t{run_tcp_flows} * 128 * 1024;

// The shared pools of one exit-peer run, handed to every client session.
struct FlowLimits {
  std::shared_ptr<async::Semaphore> tcp;
  std::shared_ptr<async::Semaphore> udp;

  static std::shared_ptr<FlowLimits> create();
};

// Both permits of one flow; each returns to its pool when the pair is dropped.
struct PermitPair {
  async::Semaphore::Permit session;
  async::Semaphore::Permit shared;
};

// One session's limit for one protocol: its own pool beside the run's.
class FlowLimit {
 public:
  FlowLimit(int session_permits, std::shared_ptr<async::Semaphore> shared);

  // A permit of each pool, or nothing (the session permit goes back at once
  // when the shared pool has none).
  std::optional<PermitPair> try_acquire();

 private:
  std::shared_ptr<async::Semaphore> session_;
  std::shared_ptr<async::Semaphore> shared_;
};

}  // namespace zandro::proxy
