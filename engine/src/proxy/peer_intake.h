#pragma once

// The relay's side of a client's datagrams before they meet the stack,
// without the waiting: which datagrams enter (the destination policy), what
// they count, and the whole packets they make once fragments are reassembled,
// in the order they came. forward_from_peer is the shell that waits around it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ice/ice_conn.h"
#include "ice/traffic_counters.h"
#include "packet/reassembler.h"
#include "proxy/local_addresses.h"

namespace zandro::proxy {

class PeerIntake {
 public:
  struct Burst {
    // Whole packets for the stack, in order; valid until the next take()
    // and as long as the datagrams taken.
    std::span<const std::span<const uint8_t>> packets;
    // A zero-length datagram came: the client closed. The datagrams after
    // it are ignored; the packets before it are still here.
    bool closed = false;
  };

  PeerIntake(uint32_t client, std::shared_ptr<const LocalAddresses> local,
             std::shared_ptr<ice::TrafficCounters> counters);

  Burst take(std::span<const ice::Datagram> datagrams);

 private:
  uint32_t client_;
  std::shared_ptr<const LocalAddresses> local_;
  std::shared_ptr<ice::TrafficCounters> counters_;
  packet::Reassembler reassembler_;
  // Whole packets go in straight from their datagrams; only the reassembled
  // ones need a home until the burst is in.
  std::vector<std::vector<uint8_t>> reassembled_;
  std::vector<std::span<const uint8_t>> packets_;
};

}  // namespace zandro::proxy
