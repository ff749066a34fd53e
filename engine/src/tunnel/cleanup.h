#pragma once

// Removing the engine's routing: what a session recorded when it installed
// it, and at service start whatever an earlier run left. Only entries carrying
// the engine's own identifiers are ever deleted, so the machine's other
// routing is never touched.

#include <cstdint>
#include <span>

#include "async/asio.h"
#include "base/result.h"
#include "tunnel/netlink.h"

namespace zandro::tunnel {

// Deletes every recorded rule, newest first, then every recorded route, newest
// first. Every entry is tried whatever happened to the others; the record
// keeps exactly those whose deletion failed, so a later call tries them again,
// and the error "Route cleanup failed: ..." lists the failures.
Task<Result<void>> cleanup_routes(NetlinkRouting& routing);

// Whether the start-up clean-up deletes a dumped rule or route: only what
// carries the engine's identifying values (route protocol 242, a rule priority
// from 15550 to 15553 paired with the table it looks up, table 15555).
bool is_stale_rule(std::span<const uint8_t> rule);
bool is_stale_route(std::span<const uint8_t> route);

// The local service's start-up clean-up: removes the policy rules and routes
// an earlier run left behind, recognised only by the routing identifiers
// (table 15555, priorities 15550 to 15553, route protocol 242).
Task<Result<void>> cleanup_stale();

}  // namespace zandro::tunnel
