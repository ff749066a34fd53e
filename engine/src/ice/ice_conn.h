#pragma once

// The connection to one peer as sessions see it: whole datagrams, each one raw
// IPv4 packet. Any number of tasks may send and receive on one connection at
// the same time. Closing the ICE agent behind it is not the connection's
// business; the session closes its agent itself.

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "async/asio.h"
#include "base/result.h"

namespace zandro::ice {

using Endpoint = boost::asio::ip::udp::endpoint;
using Datagram = std::vector<uint8_t>;

class IceConn {
 public:
  virtual ~IceConn() = default;

  // Sends one datagram whole and returns its length. A full send buffer is
  // waited out, never reported. The bytes must stay valid until it completes.
  virtual Task<Result<size_t>> send(std::span<const uint8_t> datagram) = 0;
  // Sends each datagram whole, in order: cheaper per datagram than send().
  virtual Task<Result<void>> send_batch(std::span<const std::span<const uint8_t>> datagrams) = 0;

  // Waits for the next datagram, then takes it and those already queued
  // behind it, up to `max` in all (at least one), whole and in order,
  // replacing what `out` held: a burst for the price of one wait. `out` must
  // outlive the wait.
  virtual Task<Result<void>> recv_batch(std::vector<Datagram>& out, size_t max) = 0;

  // The peer's transport address, when one is known.
  virtual std::optional<Endpoint> remote_addr() const = 0;

  // Ends sending and receiving on this connection: waiting receivers get the
  // datagrams already queued, then an error.
  virtual Task<Result<void>> close() = 0;
};

}  // namespace zandro::ice
