#pragma once

// Two connections joined by a local datagram socket pair, each reporting the
// other's chosen address as its peer: a stand-in for an ICE connection
// wherever a session's packet path is exercised without ICE.

#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <utility>

#include "ice/ice_conn.h"

namespace zandro::ice {

class SocketPairConn final : public IceConn {
 public:
  // The two ends: the first reports `second` as its peer's address, the
  // second `first`.
  static Result<std::pair<std::shared_ptr<IceConn>, std::shared_ptr<IceConn>>> make_pair(const Executor& executor,
                                                                                         const Endpoint& first,
                                                                                         const Endpoint& second);

  Task<Result<size_t>> send(std::span<const uint8_t> datagram) override;
  Task<Result<void>> send_batch(std::span<const std::span<const uint8_t>> datagrams) override;
  Task<Result<void>> recv_batch(std::vector<Datagram>& out, size_t max) override;
  std::optional<Endpoint> remote_addr() const override { return remote_; }
  Task<Result<void>> close() override;

 private:
  using Socket = boost::asio::local::datagram_protocol::socket;
  SocketPairConn(const Executor& executor, const Endpoint& remote);

  // The socket is used only on its strand, whichever task calls.
  asio::strand<Executor> strand_;
  Socket socket_;
  Endpoint remote_;
};

}  // namespace zandro::ice
