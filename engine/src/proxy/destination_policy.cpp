/*
 * Decides whether a client's packet may pass, from a pair of addresses or from a raw datagram.
 * Both entry points end in passes(), so the two paths apply one rule, and whatever cannot be read
 * as IPv4 is refused.
 */
#include "proxy/destination_policy.h"

#include "net/refused_destination.h"
#include "packet/ipv4.h"

namespace zandro::proxy {

namespace {

constexpr uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  // The first octet lands in the top byte: 10, 0, 0, 1 becomes 0x0a000001.
  return a << 24 | b << 16 | c << 8 | d;
}

std::optional<uint32_t> as_ipv4(const net::IpAddress& address) {
  if (address.family != net::IpAddress::Family::v4) return std::nullopt;
  const auto& b = address.bytes;
  return ipv4(b[0], b[1], b[2], b[3]);
}

bool passes(uint32_t client, uint32_t source, uint32_t destination, const LocalAddresses& local) {
  return source == client && !net::is_refused_destination(destination) && !local.contains(destination);
}

}  // namespace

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
