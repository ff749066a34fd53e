#pragma once

// The connection over a libnice agent's selected candidate pair.

#include <atomic>
#include <memory>

#include "ice/ice_conn.h"
#include "ice/nice_agent.h"

namespace zandro::ice {

class NiceConn final : public IceConn {
 public:
  explicit NiceConn(std::shared_ptr<Agent> agent) : agent_(std::move(agent)) {}

  Task<Result<size_t>> send(std::span<const uint8_t> datagram) override;
  Task<Result<void>> send_batch(std::span<const std::span<const uint8_t>> datagrams) override;
  // Hands over the datagrams the agent queued, without copying them.
  Task<Result<void>> recv_batch(std::vector<Datagram>& out, size_t max) override;
  std::optional<Endpoint> remote_addr() const override;
  Task<Result<void>> close() override;

 private:
  std::shared_ptr<Agent> agent_;
  std::atomic<bool> closed_{false};
};

}  // namespace zandro::ice
