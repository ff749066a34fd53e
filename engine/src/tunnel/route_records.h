#pragma once

// Adding routes and rules so that exactly what the kernel acknowledged is
// recorded, and listing what the kernel holds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "async/asio.h"
#include "base/result.h"
#include "tunnel/netlink.h"

namespace zandro::tunnel {

// The values that identify the engine's own routing.
inline constexpr uint32_t tunnel_table = 15555;
inline constexpr uint32_t main_table = 254;
inline constexpr uint8_t route_protocol = 242;
inline constexpr uint32_t first_rule_priority = 15550;  // the rules use 15550 to 15553

// Adds a route (or rule) that no identical one may already exist for, and
// appends it to the record once the kernel acknowledged it. A refusal records
// nothing.
Task<Result<void>> add_route(NetlinkRouting& routing, NetlinkMessage route);
Task<Result<void>> add_rule(NetlinkRouting& routing, NetlinkMessage rule);

// Deletes the recorded route `routing.routes[index]` and, once the kernel
// acknowledged that, drops it from the record. A refusal keeps it recorded,
// so that the session's clean-up tries again.
Task<Result<void>> remove_route(NetlinkRouting& routing, size_t index);

// Every IPv4 policy rule, and every IPv4 route of every table, in the kernel's
// order.
Task<Result<std::vector<NetlinkMessage>>> dump_rules(std::shared_ptr<NetlinkConnection> connection);
Task<Result<std::vector<NetlinkMessage>>> dump_routes(std::shared_ptr<NetlinkConnection> connection);

}  // namespace zandro::tunnel
