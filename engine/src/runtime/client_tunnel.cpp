#include "runtime/client_tunnel.h"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <utility>
#include <vector>

#include "apps/nft.h"
#include "async/first_of.h"
#include "async/task.h"
#include "ice/ice_agent.h"
#include "net/refused_destination.h"
#include "packet/ipv4.h"
#include "tunnel/main_routes.h"
#include "tunnel/policy_routing.h"

namespace zandro::runtime {

namespace {

// Up to this many packets go each way for one wait: one ICE send for many
// packets read from the interface, one wake for many received.
constexpr size_t burst_packets = 64;
// Packets read from the interface in one burst share this space; each read is
// offered room for the largest packet.
constexpr size_t burst_space = 4 * tunnel_buffer_size;

std::optional<std::string> peer_text(const ice::IceConn& conn) {
  std::optional<ice::Endpoint> remote = conn.remote_addr();
  if (!remote) return std::nullopt;
  const boost::asio::ip::address& address = remote->address();
  std::string host = address.is_v4() ? address.to_string() : "[" + address.to_string() + "]";
  return host + ":" + std::to_string(remote->port());
}

// Each direction is a loop of its own, and one race among the two loops, the
// cancellation and the loss lasts the whole session: abandoning a read or
// receive on every packet costs an unwinding each time, which once took more
// of the client's CPU than the packets did.
class Pump {
 public:
  explicit Pump(PumpParams params) : p_(std::move(params)), from_tun_(burst_space) {}

  Task<Result<void>> run() {
    // The loops report a read or receive cut short by the race as an error
    // result; first_of must see it as cut short, not as a failure.
    auto waiting = async::first_of(p_.cancel.cancelled(), ice::wait_connection_lost(p_.lost),
                                   async::abortable(to_peer()), async::abortable(to_tun()));
    auto [cancelled, lost, sent, written] = co_await std::move(waiting);
    // A failure says more than the cancellation that came with it.
    if (lost) co_return std::move(*lost);
    if (sent && !*sent) co_return std::move(*sent);
    if (written && !*written) co_return std::move(*written);
    co_return success();
  }

 private:
  // Fails or runs until the race ends it.
  Task<Result<void>> to_peer() {
    std::vector<std::span<const uint8_t>> burst;
    burst.reserve(burst_packets);
    while (true) {
      burst.clear();
      size_t used = 0;
      auto reading = p_.tun.read(room(used));
      Result<size_t> read = co_await std::move(reading);
      while (true) {
        if (!read) co_return std::move(read).error();
        std::span<const uint8_t> packet(from_tun_.data() + used, *read);
        if (passes_tunnel_rule(packet, p_.tunnel_address, PacketDirection::outbound)) {
          burst.push_back(packet);
          used += packet.size();
        }
        if (burst.size() == burst_packets || from_tun_.size() - used < tunnel_buffer_size) break;
        std::optional<Result<size_t>> more = p_.tun.try_read(room(used));
        if (!more) break;
        read = std::move(*more);
      }
      if (burst.empty()) continue;
      auto sending = p_.conn->send_batch(burst);
      Result<void> sent = co_await std::move(sending);
      if (!sent) co_return sent;
      p_.counters->sent.fetch_add(used, std::memory_order_relaxed);
    }
  }

  std::span<uint8_t> room(size_t used) { return std::span(from_tun_).subspan(used, tunnel_buffer_size); }

  Task<Result<void>> to_tun() {
    std::vector<ice::Datagram> burst;
    while (true) {
      auto receiving = p_.conn->recv_batch(burst, burst_packets);
      Result<void> received = co_await std::move(receiving);
      if (!received) co_return received;
      for (const ice::Datagram& packet : burst) {
        if (packet.empty()) co_return Error("Peer disconnected");
        if (!passes_tunnel_rule(packet, p_.tunnel_address, PacketDirection::inbound)) continue;
        auto writing = p_.tun.write(packet);
        Result<size_t> written = co_await std::move(writing);
        if (!written) co_return std::move(written).error();
        if (*written != packet.size()) co_return Error("Short TUN write");
        p_.counters->received.fetch_add(packet.size(), std::memory_order_relaxed);
      }
    }
  }

  PumpParams p_;
  std::vector<uint8_t> from_tun_;
};

// The remote address of the selected pair, where the session's datagrams go
// (by way of the TURN server, pinned with the other servers, when the local
// candidate is relayed).
std::optional<boost::asio::ip::address_v4> selected_remote(const ice::IceConn& conn) {
  std::optional<ice::Endpoint> remote = conn.remote_addr();
  if (!remote || !remote->address().is_v4()) return std::nullopt;
  return remote->address().to_v4();
}

// Moves the selected pair's bypass route along with the pair, starting from
// `pinned`, until `tunnel_done` is cancelled. A move is never cut short, so
// the record always holds what the kernel holds. When a new route cannot be
// added, the transport would enter the tunnel: it stops the pump and fails.
// `p` belongs to the caller's frame for the whole call.
Task<Result<void>> follow_selected_pair(ClientTunnelParams& p, std::optional<boost::asio::ip::address_v4> pinned,
                                        async::CancellationToken tunnel_done, async::CancellationToken stop_pump) {
  while (!tunnel_done.is_cancelled()) {
    std::optional<boost::asio::ip::address_v4> now = selected_remote(*p.conn);
    if (now && now != pinned) {
      auto moving = tunnel::move_bypass(p.tun, p.routing, p.bypass_addresses, pinned, *now);
      Result<void> moved = co_await std::move(moving);
      if (!moved) {
        stop_pump.cancel();
        co_return moved;
      }
      pinned = now;
    }
    auto ended = tunnel_done.cancelled();
    if (p.ice_progress.is_closed()) {
      // Without its agent nothing moves any more, and the lost flag ends the
      // tunnel.
      co_await std::move(ended);
      break;
    }
    auto changed = p.ice_progress.changed();
    auto waiting = async::first_of(std::move(ended), std::move(changed));
    co_await std::move(waiting);
    (void)p.ice_progress.borrow_and_update();
  }
  co_return success();
}

Task<Result<void>> serve_then_end(Task<Result<void>> serving, async::CancellationToken tunnel_done) {
  Result<void> served = co_await std::move(serving);
  tunnel_done.cancel();
  co_return served;
}

// `p` belongs to the caller's frame for the whole call.
Task<Result<void>> install_routing(ClientTunnelParams& p, std::optional<boost::asio::ip::address_v4> remote) {
  if (!p.service) {
    std::set<boost::asio::ip::address_v4> pinned = p.bypass_addresses;
    if (remote) pinned.insert(*remote);
    auto installing = tunnel::install_main_routes(p.tun, p.routing, pinned);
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
  return header->destination == tunnel_address && !net::is_refused_destination(header->source);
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
  using namespace asio::experimental::awaitable_operators;
  // Pair changes from here on are the follower's to act on.
  (void)params.ice_progress.borrow_and_update();
  std::optional<boost::asio::ip::address_v4> remote = selected_remote(*params.conn);
  auto installing = install_routing(params, remote);
  Result<void> installed = co_await std::move(installing);
  if (!installed) co_return installed;
  if (params.service) {
    PumpParams pump{params.tun, params.tunnel_address, params.lost, params.cancel, params.conn, params.counters};
    auto serving = serve_tunnel(std::move(pump), params.status);
    co_return co_await std::move(serving);
  }
  async::CancellationToken stop_pump = params.cancel.child();
  PumpParams pump{params.tun, params.tunnel_address, params.lost, stop_pump, params.conn, params.counters};
  async::CancellationToken tunnel_done;
  // Never thrown through: the follower then ends as after any other end of
  // the pump, with its last move complete.
  auto serving = serve_then_end(async::caught(serve_tunnel(std::move(pump), params.status)), tunnel_done);
  auto following = follow_selected_pair(params, remote, tunnel_done, stop_pump);
  auto both = std::move(serving) && std::move(following);
  auto [served, followed] = co_await std::move(both);
  // A stopped pump says nothing; the follower's failure says why it stopped.
  if (!followed) co_return std::move(followed);
  co_return std::move(served);
}

}  // namespace zandro::runtime
