#pragma once

// Which of a client's packets the exit peer lets through: only packets from
// the client's own tunnel address, to public IPv4 destinations that are not
// the exit host itself.

#include <cstdint>
#include <span>

#include "net/ip_address.h"
#include "proxy/local_addresses.h"

namespace zandro::proxy {

// A packet passes when its source is the client's tunnel address and its
// destination is an IPv4 address outside the refused ranges
// (net::is_refused_destination) and outside the exit host's own networks. Any
// IPv6 address fails.
bool is_allowed_packet(uint32_t client, const net::IpAddress& source, const net::IpAddress& destination,
                       const LocalAddresses& local);

// Whether a datagram from the client is exactly one well-formed IPv4 packet
// (or fragment) that passes the policy: length at least 20, version 4, header
// length at least 20, total length at least the header and equal to the
// datagram's length, then is_allowed_packet on its addresses.
bool accepts_datagram(std::span<const uint8_t> datagram, uint32_t client, const LocalAddresses& local);

}  // namespace zandro::proxy
