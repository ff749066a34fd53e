#include "runtime/serve_client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "async/first_of.h"
#include "diagnostics/log.h"
#include "ice/connect.h"
#include "net/ip_address.h"
#include "proxy/relay.h"

namespace zandro::runtime {

namespace {

constexpr std::string_view log_target = "zandro_engine::runtime";

std::optional<audit::SocketAddress> transport_peer(const ice::IceConn& conn) {
  std::optional<ice::Endpoint> remote = conn.remote_addr();
  if (!remote) return std::nullopt;
  const boost::asio::ip::address& address = remote->address();
  net::IpAddress ip =
      address.is_v4() ? net::IpAddress::v4(address.to_v4().to_uint()) : net::IpAddress::v6(address.to_v6().to_bytes());
  return audit::SocketAddress{ip, remote->port()};
}

// The first tick is due at once. Ticks are kept on a fixed grid, so one that
// fell due while the session was busy comes as soon as it waits again: a
// slow journal delays heartbeats but never loses one.
Task<Error> write_heartbeats(std::shared_ptr<audit::AuditSession> audit, std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  while (true) {
    timer.expires_at(due);
    co_await timer.async_wait(use_task);
    due += period;
    auto writing = audit->async_heartbeat();
    Result<void> written = co_await std::move(writing);
    if (!written) co_return std::move(written).error();
  }
}

// The relay is the one source that ends the wait. The other events stop it
// through its token, as the end of sharing does, so that its flows wind down
// and are recorded as after a cancellation rather than being cut off; the
// first such event's error becomes the session's result. `stop` lives in the
// caller's frame, which outlives this branch.
Task<void> stop_relay_on(Task<Error> event, async::CancellationToken relay, std::optional<Error>& stop) {
  Error stopped = co_await std::move(event);
  if (!stop) stop = std::move(stopped);
  relay.cancel();
  async::CancellationToken never_cancelled;
  auto parked = never_cancelled.cancelled();
  co_await std::move(parked);
}

// `session` belongs to the caller's frame for the whole call.
Task<Result<void>> relay_connection(ClientSession& session, std::shared_ptr<ice::IceConn> conn) {
  // Without its connected record no flow of the client may be relayed.
  auto recording = session.audit->async_connected(transport_peer(*conn));
  Result<void> recorded = co_await std::move(recording);
  if (!recorded) co_return recorded;
  session.status.modify([](api::Status& s) { s.message.clear(); });

  async::CancellationToken relay_token = session.sharing.child();
  proxy::RelayParams params{conn,          session.tunnel_address, session.mtu,   session.limits,
                            session.audit, session.counters,       session.local, relay_token,
                            session.budget};
  std::optional<Error> stop;
  auto relaying = proxy::run(std::move(params));
  auto losing = stop_relay_on(ice::wait_connection_lost(session.agent.lost), relay_token, stop);
  auto beating = stop_relay_on(write_heartbeats(session.audit, session.heartbeat_period), relay_token, stop);
  auto waiting = async::first_of(std::move(relaying), std::move(losing), std::move(beating));
  auto [relayed, lost, beaten] = co_await std::move(waiting);
  // Once stopped, the relay ends with success; that result says nothing.
  if (stop) co_return std::move(*stop);
  co_return std::move(*relayed);
}

}  // namespace

std::string_view session_outcome(bool sharing_cancelled, const Result<void>& result) {
  if (sharing_cancelled) return "canceled";
  return result ? "closed" : "error";
}

Task<Result<void>> serve_client(ClientSession session) {
  auto connecting = ice::connect(session.broker, session.agent, session.client, session.sharing, true);
  Result<std::shared_ptr<ice::IceConn>> connected = co_await std::move(connecting);
  auto serving = serve_connected_client(std::move(session), std::move(connected));
  co_return co_await std::move(serving);
}

Task<Result<void>> serve_connected_client(ClientSession session, Result<std::shared_ptr<ice::IceConn>> connected) {
  Result<void> result;
  if (connected) {
    auto relaying = relay_connection(session, std::move(connected).value());
    result = co_await std::move(relaying);
  } else {
    result = std::move(connected).error();
  }

  auto closing = ice::close_agent(session.agent);
  co_await std::move(closing);
  // Tested only now, so that a run stopped while the agent closed still
  // counts as stopped.
  auto ending = session.audit->async_end(std::string(session_outcome(session.sharing.is_cancelled(), result)));
  Result<void> ended = co_await std::move(ending);
  if (!ended) {
    LOG_ERROR(log_target, "Could not persist session end", log::display("error", ended.error().message()));
  }
  // Also for "canceled": a session stopped while connecting still says how
  // far it got.
  if (!result) LOG_WARN(log_target, "Peer session ended: " + result.error().chain());
  co_return success();
}

}  // namespace zandro::runtime
