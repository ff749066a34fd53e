#pragma once

// What a stack is built with: its MTU, the bounds of its queues and buffers,
// the memory budget it may share with other stacks, and the filters every
// packet from the client must pass.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api/build_values.h"
#include "net/ip_address.h"
#include "netstack/memory_budget.h"

namespace zandro::netstack {

// Decides from a packet's source and destination whether it may enter.
using PacketFilter = std::function<bool(const net::IpAddress& source, const net::IpAddress& destination)>;

struct Settings {
  uint16_t mtu = api::default_mtu;
  size_t output_queue = 1024;    // packets toward the client
  size_t udp_input_queue = 512;  // datagrams waiting for the UDP endpoint
  size_t tcp_input_queue = 512;  // segments waiting for the TCP side; also connections not yet accepted
  // Each TCP connection starts with these buffers and grows them toward
  // tcp_max_buffer with the path's bandwidth-delay product.
  size_t tcp_receive_buffer = 65536;
  size_t tcp_send_buffer = 65536;
  size_t tcp_max_buffer = 4 << 20;
  // Bounds what the connections of every stack sharing it hold beyond their
  // starting buffers; none: only tcp_max_buffer does.
  std::shared_ptr<MemoryBudget> budget;
  // Run in order after the stack's own filter, which refuses broadcast,
  // multicast and unspecified sources and destinations.
  std::vector<PacketFilter> filters;
};

}  // namespace zandro::netstack
