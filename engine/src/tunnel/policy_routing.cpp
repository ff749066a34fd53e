#include "tunnel/policy_routing.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tunnel/route_records.h"

namespace zandro::tunnel {

namespace {

constexpr uint32_t last_rule_priority = first_rule_priority + 3;
constexpr const char* loopback_interface = "lo";

NetlinkMessage tunnel_table_route(api::Ipv4Network range, std::optional<uint32_t> tun_index) {
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_dst_len = range.prefix;
  // The header's table field holds only eight bits; the attribute carries the
  // real one.
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_protocol = route_protocol;
  header.rtm_scope = tun_index ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  header.rtm_type = tun_index ? RTN_UNICAST : RTN_THROW;
  MessageBuilder message(header);
  message.u32(RTA_TABLE, tunnel_table);
  uint32_t destination = htonl(range.address);
  message.attribute(RTA_DST, &destination, sizeof destination);
  if (tun_index) message.u32(RTA_OIF, *tun_index);
  return message.take();
}

enum class RuleKind { service_account, main_without_default, local_traffic, from_tunnel };

NetlinkMessage rule(RuleKind kind, uint32_t priority, api::RoutingMode mode, uint32_t uid, std::string_view tun_name) {
  fib_rule_hdr header{};
  header.family = AF_INET;
  header.table = RT_TABLE_MAIN;
  header.action = FR_ACT_TO_TBL;
  MessageBuilder message(header);
  message.u32(FRA_PRIORITY, priority);
  if (kind == RuleKind::local_traffic || kind == RuleKind::from_tunnel) message.u32(FRA_TABLE, tunnel_table);
  message.u8(FRA_PROTOCOL, route_protocol);
  switch (kind) {
    case RuleKind::service_account: {
      fib_rule_uid_range range{uid, uid};
      message.attribute(FRA_UID_RANGE, &range, sizeof range);
      break;
    }
    case RuleKind::main_without_default: message.u32(FRA_SUPPRESS_PREFIXLEN, 0); break;
    case RuleKind::local_traffic:
      // The kernel gives locally generated traffic the loopback interface as
      // its input interface.
      message.string(FRA_IFNAME, loopback_interface);
      if (mode == api::RoutingMode::apps) {
        message.u32(FRA_FWMARK, app_traffic_mark);
        message.u32(FRA_FWMASK, 0xffffffff);
      }
      break;
    case RuleKind::from_tunnel: message.string(FRA_IFNAME, tun_name); break;
  }
  return message.take();
}

template <class Check>
bool any_of(const std::vector<NetlinkMessage>& messages, Check check) {
  for (const auto& message : messages) {
    if (check(message)) return true;
  }
  return false;
}

}  // namespace

std::vector<NetlinkMessage> policy_routes(api::RoutingMode mode, const std::vector<api::Ipv4Network>& ranges,
                                          uint32_t tun_index) {
  bool exclude = mode == api::RoutingMode::exclude;
  std::vector<NetlinkMessage> routes;
  bool covers_everything = false;
  for (const auto& range : ranges) {
    routes.push_back(tunnel_table_route(range, exclude ? std::nullopt : std::optional(tun_index)));
    covers_everything = covers_everything || range.prefix == 0;
  }
  // Excluding 0.0.0.0/0 already is the throw route a default route would
  // collide with.
  bool default_route = mode != api::RoutingMode::include && !(exclude && covers_everything);
  if (default_route) routes.push_back(tunnel_table_route(api::Ipv4Network{0, 0}, tun_index));
  return routes;
}

std::vector<NetlinkMessage> policy_rules(api::RoutingMode mode, uint32_t uid, std::string_view tun_name) {
  RuleKind kinds[] = {RuleKind::service_account, RuleKind::main_without_default, RuleKind::local_traffic,
                      RuleKind::from_tunnel};
  // The listed ranges of mode include go into the tunnel even where the main
  // table has a more specific route for them (a LAN, say); the tunnel table
  // can be asked first because it holds nothing but those ranges.
  if (mode == api::RoutingMode::include) std::swap(kinds[1], kinds[2]);
  std::vector<NetlinkMessage> rules;
  for (uint32_t i = 0; i < 4; ++i) rules.push_back(rule(kinds[i], first_rule_priority + i, mode, uid, tun_name));
  return rules;
}

Task<Result<void>> install_policy_routing(const TunDevice& tun, NetlinkRouting& routing,
                                          const api::RoutingConfig& config) {
  Result<std::vector<api::Ipv4Network>> ranges = config.ranges();
  if (!ranges) co_return std::move(ranges).error();
  // Root's own traffic would be exempted by the service-account rule, and
  // with it everything the machine's administrator runs.
  uid_t uid = ::geteuid();
  if (uid == 0) co_return Error("Concurrent VPN requires the dedicated zandro service account");

  auto rule_dump = dump_rules(routing.handle);
  Result<std::vector<NetlinkMessage>> rules = co_await std::move(rule_dump);
  if (!rules) co_return std::move(rules).error();
  bool priorities_taken = any_of(*rules, [](const NetlinkMessage& rule) {
    auto priority = find_u32(rule, sizeof(fib_rule_hdr), FRA_PRIORITY);
    return priority && *priority >= first_rule_priority && *priority <= last_rule_priority;
  });
  if (priorities_taken) co_return Error("Zandro routing rule priorities are already in use");

  auto route_dump = dump_routes(routing.handle);
  Result<std::vector<NetlinkMessage>> routes = co_await std::move(route_dump);
  if (!routes) co_return std::move(routes).error();
  bool table_taken = any_of(
      *routes, [](const NetlinkMessage& route) { return find_u32(route, sizeof(rtmsg), RTA_TABLE) == tunnel_table; });
  if (table_taken) co_return Error("Zandro routing table is already in use");

  Result<uint32_t> tun_index = tun.index();
  if (!tun_index) co_return std::move(tun_index).error();
  Result<std::string> tun_name = tun.name();
  if (!tun_name) co_return std::move(tun_name).error();

  std::vector<NetlinkMessage> wanted_routes = policy_routes(config.mode, *ranges, *tun_index);
  std::vector<NetlinkMessage> wanted_rules = policy_rules(config.mode, uid, *tun_name);
  for (NetlinkMessage& route : wanted_routes) {
    auto adding = add_route(routing, std::move(route));
    Result<void> added = co_await std::move(adding);
    if (!added) co_return std::move(added).error();
  }
  for (NetlinkMessage& rule : wanted_rules) {
    auto adding = add_rule(routing, std::move(rule));
    Result<void> added = co_await std::move(adding);
    if (!added) co_return std::move(added).error();
  }
  co_return success();
}

}  // namespace zandro::tunnel
