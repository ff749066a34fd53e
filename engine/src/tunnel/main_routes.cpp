#include "tunnel/main_routes.h"

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "tunnel/route_records.h"

namespace zandro::tunnel {

namespace {

using boost::asio::ip::address_v4;

struct Network {
  uint32_t address;  // host order
  uint8_t prefix;

  bool contains(uint32_t host_order) const {
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (host_order & mask) == address;
  }
};

// Ranges that never get a bypass route: none of them is reached through a
// gateway, and a route for the tunnel's own network would take it out of the
// tunnel. A private or shared address (a TURN server on the LAN, a broker
// behind a router) does get one: the exit peer refuses those destinations
// anyway, so pinning one of the transport's addresses pulls nothing private
// out of the tunnel, and without it the transport would enter the tunnel.
constexpr Network never_bypassed[] = {
    {0x00000000, 32},  // 0.0.0.0
    {0x7f000000, 8},   // 127.0.0.0/8
    {0xa9fe0000, 16},  // 169.254.0.0/16
    {0xe0000000, 4},   // 224.0.0.0/4
    {0x0a9b0000, 16},  // 10.155.0.0/16
};

NetlinkMessage main_table_route(uint32_t destination, uint8_t prefix, uint32_t interface,
                                std::optional<uint32_t> gateway) {
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_dst_len = prefix;
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_protocol = RTPROT_STATIC;
  header.rtm_scope = RT_SCOPE_UNIVERSE;
  header.rtm_type = RTN_UNICAST;
  MessageBuilder message(header);
  uint32_t network_order = htonl(destination);
  message.attribute(RTA_DST, &network_order, sizeof network_order);
  message.u32(RTA_OIF, interface);
  if (gateway) message.attribute(RTA_GATEWAY, &*gateway, sizeof *gateway);
  return message.take();
}

bool has_host_route(const std::vector<NetlinkMessage>& routes, const address_v4& address) {
  auto bytes = address.to_bytes();
  for (const auto& route : routes) {
    auto header = message_header<rtmsg>(route);
    if (!header || header->rtm_dst_len != 32) continue;
    auto destination = find_attribute(route, sizeof(rtmsg), RTA_DST);
    if (destination && destination->size() == bytes.size() &&
        std::memcmp(destination->data(), bytes.data(), bytes.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<DefaultRoute> choose_default_route(const std::vector<NetlinkMessage>& routes, uint32_t tun_index) {
  const NetlinkMessage* chosen = nullptr;
  uint32_t chosen_priority = 0;
  for (const auto& route : routes) {
    auto header = message_header<rtmsg>(route);
    if (!header || header->rtm_dst_len != 0 || header->rtm_table != RT_TABLE_MAIN) continue;
    uint32_t priority = find_u32(route, sizeof(rtmsg), RTA_PRIORITY).value_or(0);
    if (chosen == nullptr || priority < chosen_priority) {
      chosen = &route;
      chosen_priority = priority;
    }
  }
  if (chosen == nullptr) return Error("No IPv4 default route found");

  DefaultRoute route;
  // A gateway of another family (through RTA_VIA, say) cannot serve an IPv4
  // host route; the interface alone then has to.
  if (auto gateway = find_attribute(*chosen, sizeof(rtmsg), RTA_GATEWAY); gateway && gateway->size() == 4) {
    uint32_t address;
    std::memcpy(&address, gateway->data(), sizeof address);
    route.gateway = address;
  }
  auto interface = find_u32(*chosen, sizeof(rtmsg), RTA_OIF);
  if (!interface) return Error("Default route has no interface");
  if (*interface == tun_index) return Error("Default route points to TUN");
  route.interface = *interface;
  return route;
}

bool may_bypass(const address_v4& address) {
  uint32_t host_order = address.to_uint();
  for (const Network& network : never_bypassed) {
    if (network.contains(host_order)) return false;
  }
  return true;
}

std::vector<NetlinkMessage> bypass_routes(const std::set<address_v4>& bypass, const std::vector<NetlinkMessage>& routes,
                                          const DefaultRoute& route) {
  std::vector<NetlinkMessage> out;
  for (const address_v4& address : bypass) {
    // An address with a host route of its own (one of the machine's, in the
    // local table) already bypasses the tunnel, and adding ours would fail.
    if (!may_bypass(address) || has_host_route(routes, address)) continue;
    out.push_back(main_table_route(address.to_uint(), 32, route.interface, route.gateway));
  }
  return out;
}

std::vector<NetlinkMessage> tunnel_routes(uint32_t tun_index) {
  // Two halves are more specific than any default route, so they win over it
  // without replacing it.
  return {main_table_route(0x00000000, 1, tun_index, std::nullopt),
          main_table_route(0x80000000, 1, tun_index, std::nullopt)};
}

namespace {

// The default route as it is now, and the dump it was chosen from.
Task<Result<DefaultRoute>> current_default_route(const TunDevice& tun, NetlinkRouting& routing,
                                                 std::vector<NetlinkMessage>& routes) {
  Result<uint32_t> tun_index = tun.index();
  if (!tun_index) co_return std::move(tun_index).error();
  auto dumping = dump_routes(routing.handle);
  Result<std::vector<NetlinkMessage>> dumped = co_await std::move(dumping);
  if (!dumped) co_return std::move(dumped).error();
  routes = std::move(dumped).value();
  co_return choose_default_route(routes, *tun_index);
}

// The index in the record of the bypass route this session added for
// `address`.
std::optional<size_t> recorded_bypass(const NetlinkRouting& routing, const address_v4& address) {
  for (size_t i = 0; i < routing.routes.size(); ++i) {
    auto header = message_header<rtmsg>(routing.routes[i]);
    if (!header || header->rtm_dst_len != 32 || header->rtm_table != RT_TABLE_MAIN) continue;
    auto destination = find_attribute(routing.routes[i], sizeof(rtmsg), RTA_DST);
    auto bytes = address.to_bytes();
    if (destination && destination->size() == bytes.size() &&
        std::memcmp(destination->data(), bytes.data(), bytes.size()) == 0) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

Task<Result<void>> install_main_routes(const TunDevice& tun, NetlinkRouting& routing,
                                       const std::set<address_v4>& bypass) {
  Result<uint32_t> tun_index = tun.index();
  if (!tun_index) co_return std::move(tun_index).error();
  std::vector<NetlinkMessage> routes;
  auto choosing = current_default_route(tun, routing, routes);
  Result<DefaultRoute> default_route = co_await std::move(choosing);
  if (!default_route) co_return std::move(default_route).error();

  std::vector<NetlinkMessage> pinned = bypass_routes(bypass, routes, *default_route);
  for (NetlinkMessage& route : pinned) {
    auto adding = add_route(routing, std::move(route));
    Result<void> added = co_await std::move(adding);
    if (!added) co_return std::move(added).error().context("Cannot add peer bypass route");
  }
  std::vector<NetlinkMessage> halves = tunnel_routes(*tun_index);
  for (NetlinkMessage& route : halves) {
    auto adding = add_route(routing, std::move(route));
    Result<void> added = co_await std::move(adding);
    if (!added) co_return std::move(added).error().context("Cannot add VPN route");
  }
  co_return success();
}

Task<Result<void>> move_bypass(const TunDevice& tun, NetlinkRouting& routing, const std::set<address_v4>& kept,
                               std::optional<address_v4> from, address_v4 to) {
  if (from == to) co_return success();
  if (!kept.contains(to) && may_bypass(to)) {
    std::vector<NetlinkMessage> routes;
    auto choosing = current_default_route(tun, routing, routes);
    Result<DefaultRoute> default_route = co_await std::move(choosing);
    if (!default_route) co_return std::move(default_route).error().context("Cannot add peer bypass route");
    std::vector<NetlinkMessage> pinned = bypass_routes({to}, routes, *default_route);
    for (NetlinkMessage& route : pinned) {
      auto adding = add_route(routing, std::move(route));
      Result<void> added = co_await std::move(adding);
      if (!added) co_return std::move(added).error().context("Cannot add peer bypass route");
    }
  }
  if (!from || kept.contains(*from)) co_return success();
  if (std::optional<size_t> index = recorded_bypass(routing, *from)) {
    auto removing = remove_route(routing, *index);
    // A route that stays behind only keeps an address the session no longer
    // uses outside the tunnel, until the clean-up at its end.
    (void)co_await std::move(removing);
  }
  co_return success();
}

}  // namespace zandro::tunnel
