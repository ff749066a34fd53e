#pragma once

// The client branch of a session: a TUN interface, an exit peer found through
// the broker and reached over ICE (up to ten peers, each tried once), the
// client tunnel, and the restore steps that run on every way out once the
// tunnel has started. Cancellation is never an error here: a session stopped
// while connecting or connected ends with success, unless restoring failed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/api.h"
#include "apps/app_routing_context.h"
#include "apps/system.h"
#include "async/cancellation.h"
#include "base/result.h"
#include "ice/ice_agent.h"
#include "ice/ice_conn.h"
#include "runtime/client_tunnel.h"
#include "runtime/session.h"
#include "runtime/session_bodies.h"
#include "tunnel/netlink.h"

namespace zandro::runtime {

inline constexpr uint64_t connection_attempt_limit = 10;

// The agent of the attempt that connected, and its connection.
struct PeerConnection {
  ice::IceAgent agent;
  std::shared_ptr<ice::IceConn> conn;
};

struct ConnectParams {
  api::Api broker;
  std::string country;
  uint32_t tunnel_address;  // host order
  async::CancellationToken cancel;
  StatusSender status;
};

// Tries up to ten peers the broker picks, each new agent for a peer not yet
// tried, publishing each attempt. A failed attempt is logged and the next
// starts at once; an agent that cannot be built, a broker with no untried
// peer, the tenth failure and cancellation ("Connection canceled") end the
// search.
Task<Result<PeerConnection>> connect_peer(ConnectParams params);

// What the restore steps act on; the references belong to the caller.
struct RestoreParams {
  StatusSender status;
  std::optional<apps::AppRouting> app_routing;
  tunnel::NetlinkRouting& routing;
  ice::IceAgent& agent;
  async::CancellationToken cancel;
  // Where application routing runs `nft`; tests point it at a stand-in.
  apps::System nft = {};
};

// After the client tunnel returned `tunnel_result`: reports "stopping",
// removes application routing, then routes and rules (whatever the first
// gave), closes the agent, and gives the session's result. A failed removal
// outranks everything, since the user's routing may now be broken; then a
// cancelled session succeeds whatever the tunnel said.
Task<Result<void>> restore_client_session(RestoreParams params, Result<void> tunnel_result);

// The client tunnel, then the restore steps, however the tunnel ended: with
// its result or with an exception, which counts as its failure.
Task<Result<void>> run_tunnel_and_restore(ClientTunnelParams tunnel, RestoreParams restore);

// The whole client branch; run_client hands its session here.
Task<Result<void>> run_client_session(SessionContext session);

}  // namespace zandro::runtime
