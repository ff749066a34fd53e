#include "runtime/client_session.h"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <utility>
#include <vector>

#include "api/broker_records.h"
#include "api/endpoints.h"
#include "apps/nft.h"
#include "async/first_of.h"
#include "async/task.h"
#include "diagnostics/log.h"
#include "ice/connect.h"
#include "ice/signalling.h"
#include "net/ip_address.h"
#include "packet/bytes.h"
#include "runtime/client_tunnel.h"
#include "tunnel/cleanup.h"
#include "tunnel/tun_device.h"

namespace zandro::runtime {

namespace {

constexpr std::string_view log_target = "zandro_engine::runtime";

using ConnResult = Result<std::shared_ptr<ice::IceConn>>;

Error connection_canceled() {
  return Error("Connection canceled");
}

// An IPv4-mapped IPv6 address is the IPv4 peer it carries: the broker may
// name one peer either way, and the tried list must see them as one.
std::optional<net::IpAddress> canonical_peer_ip(std::string_view text) {
  std::optional<net::IpAddress> parsed = net::parse_ip(text);
  if (!parsed || parsed->family != net::IpAddress::Family::v6) return parsed;
  const auto& b = parsed->bytes;
  bool mapped =
      std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
  if (!mapped) return parsed;
  return net::IpAddress::v4(packet::load32(b.data() + 12));
}

// One attempt with a fresh agent. `tried` and `agent` belong to the caller
// for the whole call.
Task<ConnResult> try_peer(api::Api broker, std::string country, std::vector<net::IpAddress>& tried, uint64_t attempt,
                          uint32_t tunnel_address, ice::IceAgent& agent, async::CancellationToken cancel) {
  auto asking = api::connect_init(broker, country, tried);
  Result<api::RemotePeer> chosen = co_await std::move(asking);
  if (!chosen) co_return std::move(chosen).error();
  api::RemotePeer peer = std::move(chosen).value();

  std::optional<net::IpAddress> address = canonical_peer_ip(peer.ip);
  if (!address) co_return api::invalid_peer_ip_error(Error("Not an IPv4 or IPv6 address"));
  std::string address_text = net::format_ip(*address);
  if (std::find(tried.begin(), tried.end(), *address) != tried.end()) {
    co_return Error("Broker returned a previously attempted peer: " + address_text);
  }
  tried.push_back(*address);
  LOG_INFO(log_target, "Connecting to peer", log::number("attempt", attempt), log::display("country", country),
           log::display("peer_ip", address_text));

  std::string description = ice::local_description(agent);
  auto handing =
      api::connect(broker, country, peer.uuid, boost::asio::ip::address_v4(tunnel_address), std::move(description));
  Result<void> handed = co_await std::move(handing);
  if (!handed) co_return std::move(handed).error();
  auto connecting = ice::connect(broker, agent, std::move(peer), cancel, false);
  co_return co_await std::move(connecting);
}

// The agent of one attempt, or the end of the search.
Task<Result<ice::IceAgent>> build_agent(const ConnectParams& p) {
  // Building the agent reports a cancelled lookup as an error; first_of must
  // see it as cut short, not as a failed agent.
  auto building = async::first_of(p.cancel.cancelled(), async::abortable(ice::new_agent(p.broker)));
  auto [cancelled, built] = co_await std::move(building);
  if (cancelled) {
    if (built && built->ok()) {
      auto closing = ice::close_agent(built->value());
      co_await std::move(closing);
    }
    co_return connection_canceled();
  }
  co_return std::move(*built);
}

}  // namespace

Task<Result<PeerConnection>> connect_peer(ConnectParams p) {
  std::vector<net::IpAddress> tried;
  for (uint64_t attempt = 1; attempt <= connection_attempt_limit; ++attempt) {
    if (p.cancel.is_cancelled()) co_return connection_canceled();
    p.status.modify([&](api::Status& s) {
      s.phase = attempt == 1 ? api::phase::connecting : api::phase::retrying;
      s.connectionAttempt = attempt;
      s.connectionAttemptLimit = connection_attempt_limit;
      s.message.clear();
    });

    auto building = build_agent(p);
    Result<ice::IceAgent> built = co_await std::move(building);
    // No agent means no attempt can do better: the servers' configuration
    // or the machine is at fault, not the peer.
    if (!built) co_return std::move(built).error();
    ice::IceAgent agent = std::move(built).value();

    auto trying = async::first_of(p.cancel.cancelled(), async::abortable(try_peer(p.broker, p.country, tried, attempt,
                                                                                  p.tunnel_address, agent, p.cancel)));
    auto [cancelled, tried_peer] = co_await std::move(trying);
    if (!cancelled && tried_peer->ok()) co_return PeerConnection{std::move(agent), std::move(tried_peer->value())};
    Error failure = cancelled ? connection_canceled() : std::move(*tried_peer).error();

    auto closing = ice::close_agent(agent);
    co_await std::move(closing);
    if (p.cancel.is_cancelled()) co_return connection_canceled();
    if (failure.is(ErrorKind::no_peers_available)) {
      co_return Error("No more peers available after trying " + std::to_string(tried.size()) + " peer(s)",
                      std::move(failure));
    }
    if (attempt == connection_attempt_limit) {
      co_return Error("Could not connect after " + std::to_string(connection_attempt_limit) + " attempts",
                      std::move(failure));
    }
    LOG_WARN(log_target, "Peer connection failed; finding a new peer", log::number("attempt", attempt),
             log::display("country", p.country), log::display("error", failure.chain()));
  }
  co_return connection_canceled();  // not reached: the last attempt returns above
}

Task<Result<void>> restore_client_session(RestoreParams p, Result<void> tunnel_result) {
  p.status.modify([](api::Status& s) { s.phase = api::phase::stopping; });
  // Each step runs whatever the one before it did, a thrown exception
  // included.
  Result<void> apps_removed;
  if (p.app_routing) {
    auto removing = async::caught(apps::remove(p.app_routing->context, p.nft));
    apps_removed = co_await std::move(removing);
  }
  auto cleaning = async::caught(tunnel::cleanup_routes(p.routing));
  Result<void> routes_removed = co_await std::move(cleaning);
  auto closing = ice::close_agent(p.agent);
  co_await std::move(closing);

  if (!apps_removed) co_return Error("Could not restore application routing", std::move(apps_removed).error());
  if (!routes_removed) co_return Error("Could not restore routing", std::move(routes_removed).error());
  if (p.cancel.is_cancelled()) co_return success();
  co_return tunnel_result;
}

Task<Result<void>> run_client_session(SessionContext session) {
  SessionParams& params = session.params;
  // Creating the interface and the netlink connection is not cut short by
  // cancellation: both are quick, and nothing is installed yet.
  Result<tunnel::CreatedTun> created = tunnel::create_tun(params.config.mtu);
  if (!created) co_return std::move(created).error();
  tunnel::CreatedTun tun = std::move(created).value();
  Result<tunnel::NetlinkRouting> opened = tunnel::netlink_handle();
  if (!opened) co_return std::move(opened).error();
  tunnel::NetlinkRouting routing = std::move(opened).value();

  std::string local_ip = boost::asio::ip::address_v4(tun.address).to_string();
  params.status.modify([&](api::Status& s) {
    s.phase = api::phase::connecting;
    s.localIp = local_ip;
  });

  auto connecting =
      connect_peer(ConnectParams{session.api, params.config.country, tun.address, params.cancel, params.status});
  Result<PeerConnection> connected = co_await std::move(connecting);
  if (!connected) {
    if (params.cancel.is_cancelled()) co_return success();
    co_return std::move(connected).error();
  }
  PeerConnection peer = std::move(connected).value();

  ClientTunnelParams tunnel{params.service,
                            params.app_routing,
                            tun.device,
                            tun.address,
                            routing,
                            params.config,
                            peer.agent.lost,
                            peer.agent.bypass_addresses,
                            peer.agent.ice_agent->progress(),
                            params.cancel,
                            params.status,
                            peer.conn,
                            session.counters};
  RestoreParams restore{params.status, params.app_routing, routing, peer.agent, params.cancel};
  auto running = run_tunnel_and_restore(std::move(tunnel), std::move(restore));
  co_return co_await std::move(running);
}

Task<Result<void>> run_tunnel_and_restore(ClientTunnelParams tunnel, RestoreParams restore) {
  // An exception is the tunnel's failure like any other: the routes are in.
  auto running = async::caught(run_client_tunnel(std::move(tunnel)));
  Result<void> ran = co_await std::move(running);
  // From here on nothing looks at cancellation: restoring always runs to its
  // end.
  auto restoring = restore_client_session(std::move(restore), std::move(ran));
  co_return co_await std::move(restoring);
}

}  // namespace zandro::runtime
