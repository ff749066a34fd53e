#pragma once

// The outbound socket of one TCP flow, counted for the journal: bytes read
// from the destination are the flow's bytes_received, bytes written to it its
// bytes_sent. Every read or write that moves a byte marks the flow active,
// which is all the idle check looks at.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "async/asio.h"
#include "audit/session.h"
#include "base/result.h"

namespace zandro::proxy {

// When a flow last moved a byte. The copy and the idle check of one flow
// share it.
class LastActivity {
 public:
  using Clock = std::chrono::steady_clock;

  void touch() {
    std::lock_guard lock(mutex_);
    at_ = Clock::now();
  }
  Clock::time_point get() const {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point at_ = Clock::now();
};

// Waits end with operation_aborted thrown when the task is cancelled, never
// with an error result, so that a flow cut short is not taken for a flow that
// failed.
class CountingStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  CountingStream(Socket& socket, std::shared_ptr<audit::FlowCounters> counters, LastActivity& activity)
      : socket_(socket), counters_(std::move(counters)), activity_(activity) {}

  // Up to buffer.size() bytes; 0 once the destination has closed its side.
  Task<Result<size_t>> read_some(std::span<uint8_t> buffer);
  // Whether bytes are waiting to be read; and waiting until the socket is
  // readable (bytes, the destination's FIN or an error).
  bool readable() const;
  Task<Result<void>> wait_readable();
  // Bytes written before a failure are counted all the same.
  Task<Result<void>> write_all(std::span<const uint8_t> data);
  // FIN toward the destination. A socket that is no longer connected has
  // nothing left to shut down, which is not a failure.
  Result<void> shutdown_write();

 private:
  Socket& socket_;
  std::shared_ptr<audit::FlowCounters> counters_;
  LastActivity& activity_;
};

}  // namespace zandro::proxy
