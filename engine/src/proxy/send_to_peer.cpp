/*
 * Carries IPv4 packets to the client either singly, awaiting each fragment, or as a gathered burst
 * handed over in one call. Both paths count bytes only after the connection reports success.
 */
#include "proxy/send_to_peer.h"

#include <vector>

#include "packet/fragment.h"

namespace zandro::proxy {

namespace {

Task<Result<void>> send_one(ice::IceConn& conn, std::span<const uint8_t> datagram, ice::TrafficCounters& counters) {
  auto sending = conn.send(datagram);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::move(sent).error();
  // The rest of a cut datagram would arrive as a separate one, so a partial send is an error and
  // stays uncounted.
  if (*sent != datagram.size()) co_return Error("Short ICE send");
  counters.sent.fetch_add(datagram.size(), std::memory_order_relaxed);
  co_return success();
}

}  // namespace

Task<Result<void>> send_to_peer(ice::IceConn& conn, std::span<const uint8_t> packet, ice::TrafficCounters& counters,
                                uint16_t mtu) {
  // The common case needs no copy.
  if (packet.size() <= mtu) {
    auto sending = send_one(conn, packet, counters);
    co_return co_await std::move(sending);
  }
  std::vector<std::vector<uint8_t>> fragments = packet::fragment(packet, mtu);
  for (const std::vector<uint8_t>& fragment : fragments) {
    auto sending = send_one(conn, fragment, counters);
    auto sent = co_await std::move(sending);
    // The client cannot reassemble a packet with a missing fragment, so the rest are skipped;
    // those already sent stay counted.
    if (!sent) co_return sent;
  }
  co_return success();
}

void PeerBurst::add(std::span<const uint8_t> packet) {
  if (packet.size() <= mtu_) {
    datagrams_.push_back(packet);
    bytes_ += packet.size();
    return;
  }
  // Moving a vector keeps its bytes where they are, so spans into earlier
  // fragments stay good as more are added.
  for (std::vector<uint8_t>& fragment : packet::fragment(packet, mtu_)) {
    fragments_.push_back(std::move(fragment));
    // The span must view the stored vector, since the move has emptied the loop's own.
    datagrams_.push_back(fragments_.back());
    // Each fragment carries its own IPv4 header, so this total exceeds packet.size().
    bytes_ += fragments_.back().size();
  }
}

void PeerBurst::clear() {
  datagrams_.clear();
  fragments_.clear();
  bytes_ = 0;
}

Task<Result<void>> send_burst(ice::IceConn& conn, const PeerBurst& burst, ice::TrafficCounters& counters) {
  // Empty when every packet added was malformed and oversized.
  if (burst.datagrams().empty()) co_return success();
  auto sending = conn.send_batch(burst.datagrams());
  Result<void> sent = co_await std::move(sending);
  if (!sent) co_return sent;
  counters.sent.fetch_add(burst.bytes(), std::memory_order_relaxed);
  co_return success();
}

}  // namespace zandro::proxy
