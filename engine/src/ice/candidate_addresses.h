#pragma once

// The local addresses an ICE agent may gather host candidates from.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <vector>

namespace zandro::ice {

// False for the tunnel's own network, 10.155.0.0/16, so that the tunnel never
// carries its own transport; true for every other address, IPv6 included.
bool accept_candidate_ip(const boost::asio::ip::address& address);

// The IPv4 addresses of the interfaces that are up, without loopback and
// without the addresses accept_candidate_ip refuses, each once.
std::vector<boost::asio::ip::address_v4> candidate_addresses();

}  // namespace zandro::ice
