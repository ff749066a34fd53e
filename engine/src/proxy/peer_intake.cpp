#include "proxy/peer_intake.h"

#include <atomic>

#include "packet/bytes.h"
#include "packet/ipv4.h"
#include "proxy/destination_policy.h"

namespace zandro::proxy {

namespace {

// Called only on datagrams that passed accepts_datagram, so the header is there.
bool is_fragment(std::span<const uint8_t> packet) {
  uint16_t flags_and_offset = packet::load16(packet.data() + 6);
  return (flags_and_offset & (packet::flag_more_fragments | packet::offset_mask)) != 0;
}

}  // namespace

PeerIntake::PeerIntake(uint32_t client, std::shared_ptr<const LocalAddresses> local,
                       std::shared_ptr<ice::TrafficCounters> counters)
    : client_(client), local_(std::move(local)), counters_(std::move(counters)) {}

PeerIntake::Burst PeerIntake::take(std::span<const ice::Datagram> datagrams) {
  reassembled_.clear();
  packets_.clear();
  bool closed = false;
  for (const ice::Datagram& datagram : datagrams) {
    if (datagram.empty()) {
      closed = true;
      break;
    }
    std::span<const uint8_t> packet(datagram);
    if (!accepts_datagram(packet, client_, *local_)) continue;
    // Fragments count as they arrive, whether or not they ever complete.
    counters_->received.fetch_add(packet.size(), std::memory_order_relaxed);
    if (is_fragment(packet)) {
      std::optional<std::vector<uint8_t>> whole = reassembler_.push(packet);
      if (!whole) continue;
      // Moving the vector keeps its bytes, and the spans into them, where
      // they are.
      reassembled_.push_back(std::move(*whole));
      packet = reassembled_.back();
    }
    packets_.push_back(packet);
  }
  return Burst{packets_, closed};
}

}  // namespace zandro::proxy
