#pragma once

// Sending IPv4 packets to the client over its ICE connection, cut to the
// tunnel's MTU: one at a time for the UDP relay's replies, in bursts for the
// stack's output. Every byte that leaves is added to the session's counters.
// The connection may be shared with other senders; each call keeps its own
// fragments in order.

#include <cstdint>
#include <span>
#include <vector>

#include "async/asio.h"
#include "base/result.h"
#include "ice/ice_conn.h"
#include "ice/traffic_counters.h"

namespace zandro::proxy {

// Sends one IPv4 packet to the client, cut into fragments of at most `mtu`
// bytes, each fragment awaited before the next so that they leave in offset
// order. Every fragment sent whole is added to counters.sent. A malformed
// packet too large for the MTU is dropped and counts as sent.
Task<Result<void>> send_to_peer(ice::IceConn& conn, std::span<const uint8_t> packet, ice::TrafficCounters& counters,
                                uint16_t mtu);

// The datagrams of a burst of IPv4 packets toward the client, each packet cut
// to the MTU with its fragments in offset order, ready for one send_batch.
// Packets that fit are not copied: they must stay put until the burst is sent.
// Reused from burst to burst, so that it keeps its buffers.
class PeerBurst {
 public:
  explicit PeerBurst(uint16_t mtu) : mtu_(mtu) {}

  // A malformed packet too large for the MTU adds nothing.
  void add(std::span<const uint8_t> packet);
  void clear();
  std::span<const std::span<const uint8_t>> datagrams() const { return datagrams_; }
  uint64_t bytes() const { return bytes_; }

 private:
  uint16_t mtu_;
  std::vector<std::span<const uint8_t>> datagrams_;
  std::vector<std::vector<uint8_t>> fragments_;
  uint64_t bytes_ = 0;
};

// Sends the burst with one send_batch and adds its bytes to counters.sent
// once all of it has gone. A burst whose send fails counts nothing, as the
// connection does not say how far it got.
Task<Result<void>> send_burst(ice::IceConn& conn, const PeerBurst& burst, ice::TrafficCounters& counters);

}  // namespace zandro::proxy
