#include "runtime/client_tunnel.h"

#include <array>
#include <atomic>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "apps/nft.h"
#include "async/first_of.h"
#include "ice/ice_agent.h"
#include "packet/ipv4.h"
#include "proxy/destination_policy.h"
#include "tunnel/main_routes.h"
#include "tunnel/policy_routing.h"

namespace zandro::runtime {

namespace {

// The events one wait of the pump may find, in the order of first_of's
// branches.
enum Event : size_t { cancelled_event, lost_event, tun_event, peer_event, event_count };

size_t random_event() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, event_count - 1)(engine);
}

std::optional<std::string> peer_text(const ice::IceConn& conn) {
  std::optional<ice::Endpoint> remote = conn.remote_addr();
  if (!remote) return std::nullopt;
  const boost::asio::ip::address& address = remote->address();
  std::string host = address.is_v4() ? address.to_string() : "[" + address.to_string() + "]";
  return host + ":" + std::to_string(remote->port());
}

class Pump {
 public:
  explicit Pump(PumpParams params)
      : p_(std::move(params)), from_tun_(tunnel_buffer_size), from_peer_(tunnel_buffer_size) {}

  Task<Result<void>> run() {
    while (true) {
      // Reads and receives report their own cancellation as an error result;
      // first_of must see them as cut short, not as failed.
      auto waiting =
          async::first_of(p_.cancel.cancelled(), ice::wait_connection_lost(p_.lost),
                          async::abortable(p_.tun.read(from_tun_)), async::abortable(p_.conn->recv(from_peer_)));
      auto [cancelled, lost, read, received] = co_await std::move(waiting);
      // A packet already read is forwarded even when another event came with
      // it: dropping it would lose it for nothing. The order among events
      // that came together starts at a random one, so that under load
      // neither direction always goes first.
      size_t start = random_event();
      for (size_t i = 0; i < event_count; ++i) {
        size_t event = (start + i) % event_count;
        if (event == cancelled_event && cancelled) co_return success();
        if (event == lost_event && lost) co_return std::move(*lost);
        if (event == tun_event && read) {
          auto forwarding = to_peer(std::move(*read));
          Result<void> forwarded = co_await std::move(forwarding);
          if (!forwarded) co_return forwarded;
        }
        if (event == peer_event && received) {
          auto forwarding = to_tun(std::move(*received));
          Result<void> forwarded = co_await std::move(forwarding);
          if (!forwarded) co_return forwarded;
        }
      }
    }
  }

 private:
  Task<Result<void>> to_peer(Result<size_t> read) {
    if (!read) co_return std::move(read).error();
    std::span<const uint8_t> packet(from_tun_.data(), *read);
    if (!passes_tunnel_rule(packet, p_.tunnel_address, PacketDirection::outbound)) co_return success();
    auto sending = p_.conn->send(packet);
    Result<size_t> sent = co_await std::move(sending);
    if (!sent) co_return std::move(sent).error();
    if (*sent != packet.size()) co_return Error("Short ICE write");
    p_.counters->sent.fetch_add(packet.size(), std::memory_order_relaxed);
    co_return success();
  }

  Task<Result<void>> to_tun(Result<size_t> received) {
    if (!received) co_return std::move(received).error();
    if (*received == 0) co_return Error("Peer disconnected");
    std::span<const uint8_t> packet(from_peer_.data(), *received);
    if (!passes_tunnel_rule(packet, p_.tunnel_address, PacketDirection::inbound)) co_return success();
    auto writing = p_.tun.write(packet);
    Result<size_t> written = co_await std::move(writing);
    if (!written) co_return std::move(written).error();
    if (*written != packet.size()) co_return Error("Short TUN write");
    p_.counters->received.fetch_add(packet.size(), std::memory_order_relaxed);
    co_return success();
  }

  PumpParams p_;
  std::vector<uint8_t> from_tun_;
  std::vector<uint8_t> from_peer_;
};

// `p` belongs to the caller's frame for the whole call.
Task<Result<void>> install_routing(ClientTunnelParams& p) {
  if (!p.service) {
    auto installing = tunnel::install_main_routes(p.tun, p.routing, p.bypass_addresses);
    co_return co_await std::move(installing);
  }
  if (p.app_routing) {
    Result<std::string> name = p.tun.name();
    if (!name) co_return std::move(name).error();
    auto marking = apps::install(p.app_routing->context, p.app_routing->uid, std::move(name).value());
    Result<void> marked = co_await std::move(marking);
    if (!marked) co_return marked;
  }
  auto installing = tunnel::install_policy_routing(p.tun, p.routing, p.config.routing);
  co_return co_await std::move(installing);
}

}  // namespace

bool passes_tunnel_rule(std::span<const uint8_t> packet, uint32_t tunnel_address, PacketDirection direction) {
  std::optional<packet::Ipv4Header> header = packet::parse_ipv4(packet);
  if (!header) return false;
  if (direction == PacketDirection::outbound) return header->source == tunnel_address;
  return header->destination == tunnel_address && !proxy::is_refused_destination(header->source);
}

Task<Result<void>> serve_tunnel(PumpParams pump, StatusSender status) {
  // Routing was installed meanwhile; the caller removes it.
  if (pump.cancel.is_cancelled()) co_return success();
  std::optional<std::string> peer = peer_text(*pump.conn);
  status.modify([&](api::Status& s) {
    s.phase = api::phase::connected;
    s.peer = peer;
    s.peers = 1;
  });
  Pump pumping(std::move(pump));
  auto running = pumping.run();
  co_return co_await std::move(running);
}

Task<Result<void>> run_client_tunnel(ClientTunnelParams params) {
  auto installing = install_routing(params);
  Result<void> installed = co_await std::move(installing);
  if (!installed) co_return installed;
  PumpParams pump{params.tun, params.tunnel_address, params.lost, params.cancel, params.conn, params.counters};
  auto serving = serve_tunnel(std::move(pump), params.status);
  co_return co_await std::move(serving);
}

}  // namespace zandro::runtime
