#pragma once

// Routing of a foreground client session: the two halves of the IPv4 space
// through the TUN interface in the main table, after /32 routes that keep the
// session's own transport on the current default route.

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "async/asio.h"
#include "base/result.h"
#include "tunnel/netlink.h"
#include "tunnel/tun_device.h"

namespace zandro::tunnel {

// Adds a bypass route for each usable address of `bypass`, then 0.0.0.0/1 and
// 128.0.0.0/1 through `tun`, recording each in `routing` once acknowledged.
Task<Result<void>> install_main_routes(const TunDevice& tun, NetlinkRouting& routing,
                                       const std::set<boost::asio::ip::address_v4>& bypass);

// Where the main table's default route leads.
struct DefaultRoute {
  uint32_t interface = 0;
  std::optional<uint32_t> gateway;  // IPv4, network order
};

// The default route of the main table with the lowest priority (none counts
// as 0; the earlier of equals), from a dump of every table: "No IPv4 default
// route found", "Default route has no interface", "Default route points to
// TUN" when it leads into the tunnel itself.
Result<DefaultRoute> choose_default_route(const std::vector<NetlinkMessage>& routes, uint32_t tun_index);

// Whether `address` may be pinned outside the tunnel: never 0.0.0.0 nor an
// address of the loopback, link-local, multicast or tunnel (10.155.0.0/16)
// range. Private and shared addresses may: a broker, STUN or TURN server or a
// peer behind a router can have one.
bool may_bypass(const boost::asio::ip::address_v4& address);

// The /32 routes that keep `bypass` on the default route, ascending: none for
// an address that may not bypass or that already has a /32 route in any table
// of the dump.
std::vector<NetlinkMessage> bypass_routes(const std::set<boost::asio::ip::address_v4>& bypass,
                                          const std::vector<NetlinkMessage>& routes, const DefaultRoute& route);

// 0.0.0.0/1 and 128.0.0.0/1 through the interface.
std::vector<NetlinkMessage> tunnel_routes(uint32_t tun_index);

// Follows ICE to another pair: pins `to` on the current default route, unless
// it is in `kept` (the servers' addresses, pinned for the whole session) or
// already has a host route, then removes the route this session added for
// `from`, unless `kept` still needs it. A route that cannot be removed stays
// recorded for the session's clean-up; it is not an error.
Task<Result<void>> move_bypass(const TunDevice& tun, NetlinkRouting& routing,
                               const std::set<boost::asio::ip::address_v4>& kept,
                               std::optional<boost::asio::ip::address_v4> from, boost::asio::ip::address_v4 to);

}  // namespace zandro::tunnel
