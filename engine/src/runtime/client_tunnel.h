#pragma once

// The client side of a session once an ICE connection to an exit peer exists:
// the session's routing, the "connected" report, then the packet pump between
// the TUN interface and the connection until the session is cancelled or the
// connection fails. Nothing here restores routing: whatever is installed is
// recorded in the NetlinkRouting and the application-routing context, and the
// session removes it after the run, however the run ended.

#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "api/config.h"
#include "apps/app_routing_context.h"
#include "async/cancellation.h"
#include "async/watch.h"
#include "base/result.h"
#include "ice/ice_conn.h"
#include "ice/nice_agent.h"
#include "runtime/session.h"
#include "tunnel/netlink.h"
#include "tunnel/tun_device.h"

namespace zandro::runtime {

// The largest IPv4 packet.
inline constexpr size_t tunnel_buffer_size = 65536;

enum class PacketDirection { outbound, inbound };

// Whether a packet may cross the tunnel: exactly one well-formed IPv4 packet
// (version 4, header length at least 20, total length at least the header and
// equal to the packet's size). Outbound packets must come from the tunnel
// address. Inbound ones must be addressed to it and come from an address the
// exit relay would let the client reach: nothing else can be a genuine reply,
// and a peer must not speak for the user's own networks.
bool passes_tunnel_rule(std::span<const uint8_t> packet, uint32_t tunnel_address, PacketDirection direction);

// The pump's inputs; the references belong to the caller for the whole run.
struct PumpParams {
  tunnel::TunDevice& tun;
  uint32_t tunnel_address;  // host order
  async::WatchReceiver<bool>& lost;
  async::CancellationToken cancel;
  std::shared_ptr<ice::IceConn> conn;
  std::shared_ptr<TrafficCounters> counters;
};

// Reports the session as connected, unless it was cancelled meanwhile, and
// pumps packets in bursts each way until it is cancelled (success), the connection
// is lost, the peer sends an empty datagram ("Peer disconnected"), or a read,
// write or send fails or a write comes up short.
Task<Result<void>> serve_tunnel(PumpParams pump, StatusSender status);

struct ClientTunnelParams {
  bool service = false;
  std::optional<apps::AppRouting> app_routing;
  tunnel::TunDevice& tun;
  uint32_t tunnel_address;  // host order
  tunnel::NetlinkRouting& routing;
  api::EngineConfig config;
  // The agent's lost flag, the servers its transport must reach outside the
  // tunnel, and its progress, which changes whenever ICE selects a pair.
  async::WatchReceiver<bool>& lost;
  const std::set<boost::asio::ip::address_v4>& bypass_addresses;
  async::WatchReceiver<ice::ConnectionProgress> ice_progress;
  async::CancellationToken cancel;
  StatusSender status;
  std::shared_ptr<ice::IceConn> conn;
  std::shared_ptr<TrafficCounters> counters;
};

// Installs the session's routing (main-table routes for a foreground run;
// application routing if requested, then policy routing, for the local
// service), then serve_tunnel. Success means the session was cancelled.
// A foreground run keeps the remote address of the selected pair outside the
// tunnel as ICE moves from pair to pair; under the local service the policy
// rules keep all of the service's own traffic there.
Task<Result<void>> run_client_tunnel(ClientTunnelParams params);

}  // namespace zandro::runtime
