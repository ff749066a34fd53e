#pragma once

// What the stack hands to its users, shared by the core and its asynchronous
// shell.

#include <cstdint>
#include <vector>

namespace zandro::netstack {

struct SocketAddress {
  uint32_t address = 0;  // IPv4, host order
  uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

struct UdpDatagram {
  std::vector<uint8_t> payload;
  SocketAddress source;
  SocketAddress destination;
};

}  // namespace zandro::netstack
