#include "proxy/destination_policy.h"

#include <array>

#include "packet/ipv4.h"

namespace zandro::proxy {

namespace {

struct Range {
  uint32_t network;
  int prefix;
};

constexpr uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Nothing a client may reach through the exit host: its own networks, the
// tunnel range, addresses that only mean something on one link, and
// multicast. Everything else, documentation ranges included, is public.
constexpr std::array<Range, 9> refused_ranges = {{
    {ipv4(0, 0, 0, 0), 8},
    {ipv4(10, 0, 0, 0), 8},
    {ipv4(100, 64, 0, 0), 10},
    {ipv4(127, 0, 0, 0), 8},
    {ipv4(169, 254, 0, 0), 16},
    {ipv4(172, 16, 0, 0), 12},
    {ipv4(192, 168, 0, 0), 16},
    {ipv4(224, 0, 0, 0), 4},
    {ipv4(240, 0, 0, 0), 4},
}};

std::optional<uint32_t> as_ipv4(const net::IpAddress& address) {
  if (address.family != net::IpAddress::Family::v4) return std::nullopt;
  const auto& b = address.bytes;
  return ipv4(b[0], b[1], b[2], b[3]);
}

bool passes(uint32_t client, uint32_t source, uint32_t destination, const LocalAddresses& local) {
  return source == client && !is_refused_destination(destination) && !local.contains(destination);
}

}  // namespace

bool is_refused_destination(uint32_t destination) {
  for (const Range& range : refused_ranges) {
    uint32_t mask = ~uint32_t{0} << (32 - range.prefix);
    if ((destination & mask) == range.network) return true;
  }
  return false;
}

bool is_allowed_packet(uint32_t client, const net::IpAddress& source, const net::IpAddress& destination,
                       const LocalAddresses& local) {
  auto from = as_ipv4(source);
  auto to = as_ipv4(destination);
  return from && to && passes(client, *from, *to, local);
}

bool accepts_datagram(std::span<const uint8_t> datagram, uint32_t client, const LocalAddresses& local) {
  auto header = packet::parse_ipv4(datagram);
  return header && passes(client, header->source, header->destination, local);
}

}  // namespace zandro::proxy
