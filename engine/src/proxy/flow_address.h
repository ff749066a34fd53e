#pragma once

// One flow's socket addresses in the three forms the relays meet: as the
// stack reports them, as host sockets take them and as the journal records
// them.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/basic_endpoint.hpp>

#include "audit/session.h"
#include "net/ip_address.h"
#include "netstack/records.h"

namespace zandro::proxy {

inline audit::SocketAddress audit_address(netstack::SocketAddress address) {
  return {net::IpAddress::v4(address.address), address.port};
}

template <class Protocol>
audit::SocketAddress audit_address(const boost::asio::ip::basic_endpoint<Protocol>& endpoint) {
  const boost::asio::ip::address ip = endpoint.address();
  if (ip.is_v4()) return {net::IpAddress::v4(ip.to_v4().to_uint()), endpoint.port()};
  return {net::IpAddress::v6(ip.to_v6().to_bytes()), endpoint.port()};
}

template <class Protocol>
boost::asio::ip::basic_endpoint<Protocol> host_endpoint(netstack::SocketAddress address) {
  return {boost::asio::ip::address_v4(address.address), address.port};
}

}  // namespace zandro::proxy
