#pragma once

// Policy routing for sessions of the local service: table 15555 through the
// TUN interface and the rules at 15550 to 15553 that choose which traffic
// consults it, leaving the main table and the service account's own traffic
// alone.

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/config.h"
#include "async/asio.h"
#include "base/result.h"
#include "tunnel/netlink.h"
#include "tunnel/tun_device.h"

namespace zandro::tunnel {

// Installs the routes and rules of `config`'s mode, recording each in
// `routing` once acknowledged; what was recorded before a failure stays for
// the caller's clean-up.
Task<Result<void>> install_policy_routing(const TunDevice& tun, NetlinkRouting& routing,
                                          const api::RoutingConfig& config);

// The firewall mark of launched applications' traffic, matched in full.
inline constexpr uint32_t app_traffic_mark = 0x7a610001;

// The routes of the tunnel table for `mode` and its ranges, in the order they
// are installed: one per range (throw routes in mode exclude), then the
// default route through the interface where the mode wants one.
std::vector<NetlinkMessage> policy_routes(api::RoutingMode mode, const std::vector<api::Ipv4Network>& ranges,
                                          uint32_t tun_index);

// The four rules at 15550 to 15553, in the order they are installed: the
// service account `uid` keeps the main table, then the main table without its
// default route and the tunnel table for local traffic (in that order, swapped
// in mode include), then the tunnel table for traffic from the interface.
std::vector<NetlinkMessage> policy_rules(api::RoutingMode mode, uint32_t uid, std::string_view tun_name);

}  // namespace zandro::tunnel
