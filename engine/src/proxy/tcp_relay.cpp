#include "proxy/tcp_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "async/first_of.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/timeout.h"
#include "diagnostics/log.h"
#include "proxy/counting_stream.h"
#include "proxy/flow_address.h"
#include "proxy/log_target.h"

namespace zandro::proxy {

namespace {

using tcp = asio::ip::tcp;

constexpr size_t copy_buffer_size = 8192;

Task<Result<void>> connect_to(tcp::socket& socket, tcp::endpoint destination) {
  auto [ec] = co_await socket.async_connect(destination, asio::as_tuple(use_task));
  if (ec) co_return to_error(ec);
  co_return success();
}

// A flow holds its copy buffer only while bytes are waiting: most flows are
// idle most of the time, and an exit peer carries thousands of them.
class CopyBuffer {
 public:
  std::span<uint8_t> get() {
    if (!bytes_) bytes_ = std::make_unique_for_overwrite<uint8_t[]>(copy_buffer_size);
    return {bytes_.get(), copy_buffer_size};
  }
  void release() { bytes_.reset(); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

// The client's bytes toward the destination; the client's FIN becomes ours.
Task<Result<void>> copy_to_destination(netstack::TcpStream& client, CountingStream& destination) {
  CopyBuffer buffer;
  while (true) {
    if (!client.readable()) {
      buffer.release();
      co_await client.wait_readable();
    }
    std::span<uint8_t> space = buffer.get();
    auto reading = client.read(space);
    Result<size_t> n = co_await std::move(reading);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return destination.shutdown_write();
    auto writing = destination.write_all(space.first(*n));
    Result<void> written = co_await std::move(writing);
    if (!written) co_return written;
  }
}

// The destination's bytes toward the client; the destination's FIN too.
Task<Result<void>> copy_to_client(CountingStream& destination, netstack::TcpStream& client) {
  CopyBuffer buffer;
  while (true) {
    if (!destination.readable()) {
      buffer.release();
      auto waiting = destination.wait_readable();
      Result<void> ready = co_await std::move(waiting);
      if (!ready) co_return ready;
    }
    std::span<uint8_t> space = buffer.get();
    auto reading = destination.read_some(space);
    Result<size_t> n = co_await std::move(reading);
    if (!n) co_return std::move(n).error();
    if (*n == 0) {
      client.shutdown_write();
      co_return success();
    }
    auto writing = client.write_all(space.first(*n));
    Result<void> written = co_await std::move(writing);
    if (!written) co_return written;
  }
}

// A direction that fails ends the other one; a direction that finishes leaves
// the other running, which is what keeps a half-closed connection going.
struct StopAtFirstFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& thrown, const Result<void>& result) const {
    return thrown || !result.ok() ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

// Both directions at once: success once both have finished, otherwise the
// first failure.
Task<Result<void>> copy_both_ways(netstack::TcpStream& client, CountingStream& destination) {
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, copy_to_destination(client, destination), asio::deferred),
      asio::co_spawn(executor, copy_to_client(destination, client), asio::deferred));
  auto waiting = group.async_wait(StopAtFirstFailure{}, use_task);
  auto [order, up_thrown, up, down_thrown, down] = co_await std::move(waiting);
  const std::exception_ptr thrown[] = {up_thrown, down_thrown};
  Result<void>* results[] = {&up, &down};
  std::exception_ptr cut_short;
  for (size_t i : order) {
    if (thrown[i]) {
      if (!async::detail::is_cut_short(thrown[i])) std::rethrow_exception(thrown[i]);
      cut_short = thrown[i];
    } else if (!results[i]->ok()) {
      co_return std::move(*results[i]);
    }
  }
  // Nothing failed, yet a direction was stopped: the copy itself was cancelled.
  if (cut_short) std::rethrow_exception(cut_short);
  co_return success();
}

// Activity does not touch the timer; the timer looks at the activity when it
// fires, so a busy flow costs one wake-up per idle period, not one per byte.
Task<Result<void>> expire_when_idle(const LastActivity& activity, std::chrono::steady_clock::duration idle_timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_at(activity.get() + idle_timeout);
    co_await timer.async_wait(use_task);
    if (std::chrono::steady_clock::now() - activity.get() >= idle_timeout) {
      co_return Error("TCP relay idle timeout", ErrorKind::timed_out);
    }
  }
}

// The client's connection ends as the destination's did: FIN when it closed
// cleanly, RST for anything else (a reset, a failed connect, a time-out, the
// relay stopping the flow), so that a transfer over a protocol that ends at
// the close never reads as complete when it was cut short.
class ClientEnd {
 public:
  explicit ClientEnd(netstack::TcpStream& stream) : stream_(stream) {}
  ClientEnd(const ClientEnd&) = delete;
  ClientEnd& operator=(const ClientEnd&) = delete;
  ~ClientEnd() {
    if (!clean_) stream_.abort();
  }
  void closed_cleanly() { clean_ = true; }

 private:
  netstack::TcpStream& stream_;
  bool clean_ = false;
};

// Connect, record and copy: everything of a flow that can fail and still
// leaves its end to be recorded.
Task<Result<void>> carry(audit::AuditFlow& flow, tcp::socket& socket, netstack::SocketAddress destination,
                         netstack::TcpStream& client, std::chrono::steady_clock::duration idle_timeout) {
  auto connecting =
      async::with_timeout(tcp_connect_timeout, async::abortable(connect_to(socket, host_endpoint<tcp>(destination))));
  Result<void> connected = co_await std::move(connecting);
  if (!connected) co_return connected;
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return to_error(ec);
  tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) co_return to_error(ec);
  flow.set_egress_local(audit_address(local));
  auto recording = flow.async_record("flow_connected", "connected");
  Result<void> recorded = co_await std::move(recording);
  if (!recorded) co_return recorded;

  LastActivity activity;
  activity.touch();
  CountingStream counted(socket, flow.counters(), activity);
  auto copying = copy_both_ways(client, counted);
  auto idling = expire_when_idle(activity, idle_timeout);
  auto racing = async::first_of(std::move(copying), std::move(idling));
  auto [copied, idled] = co_await std::move(racing);
  // The copy's outcome counts first: bytes that moved as the timer fired
  // mean the flow was not idle.
  if (copied) co_return std::move(*copied);
  co_return std::move(*idled);
}

// One accepted connection, recorded and either refused or handed to a relay.
// Only a journal failure is returned; it ends the loop.
Task<Result<void>> admit(netstack::TcpConnection connection, audit::AuditSession& session, FlowLimit& limit,
                         async::TaskSet& relays) {
  auto starting =
      session.async_start_flow("TCP", audit_address(connection.source), audit_address(connection.destination));
  Result<audit::AuditFlow> started = co_await std::move(starting);
  if (!started) co_return std::move(started).error();
  audit::AuditFlow flow = std::move(*started);
  std::optional<PermitPair> permits = limit.try_acquire();
  // The refused connection closes as the flow and its stream are dropped.
  if (!permits) {
    auto refusing = flow.async_finish("limit_rejected");
    co_return co_await std::move(refusing);
  }
  relays.spawn(relay_tcp(std::move(flow), connection.destination, std::move(connection.stream), std::move(*permits)));
  co_return success();
}

// Resolves when a relay has ended; never while there is none.
Task<void> relay_ended(async::TaskSet& relays) {
  if (relays.empty()) {
    async::CancellationToken never;
    co_await never.cancelled();
  }
  // Relays report their ends only through the journal.
  co_await relays.join_next();
  co_return;
}

Task<Result<void>> accept_until_stopped(netstack::TcpListener& listener, audit::AuditSession& session,
                                        const async::CancellationToken& cancel, FlowLimit& limit,
                                        async::TaskSet& relays) {
  while (true) {
    auto stopping = cancel.cancelled();
    auto accepting = listener.accept();
    auto ending = relay_ended(relays);
    auto waiting = async::first_of(std::move(stopping), std::move(accepting), std::move(ending));
    auto [stopped, accepted, ended] = co_await std::move(waiting);
    // A connection taken off the listener in the same moment as the
    // cancellation is still recorded; its relay is then interrupted.
    if (accepted) {
      if (!*accepted) co_return success();
      auto admitting = admit(std::move(**accepted), session, limit, relays);
      Result<void> admitted = co_await std::move(admitting);
      if (!admitted) co_return admitted;
    }
    if (stopped) co_return success();
  }
}

}  // namespace

Task<Result<void>> tcp_accept_loop(netstack::TcpListener listener, std::shared_ptr<audit::AuditSession> session,
                                   async::CancellationToken cancel, FlowLimit limit) {
  async::TaskSet relays(async::Runtime::current().worker_executor());
  auto accepting = accept_until_stopped(listener, *session, cancel, limit, relays);
  Result<void> result = co_await std::move(accepting);
  // Aborted relays leave their flows unfinished, which records them as
  // interrupted.
  relays.abort_all();
  while (true) {
    auto joining = relays.join_next();
    std::optional<Result<void>> joined = co_await std::move(joining);
    if (!joined) break;
  }
  auto recording = session->records_written();
  co_await std::move(recording);
  co_return result;
}

Task<Result<void>> relay_tcp(audit::AuditFlow flow, netstack::SocketAddress destination, netstack::TcpStream stream,
                             [[maybe_unused]] PermitPair permits, std::chrono::steady_clock::duration idle_timeout) {
  ClientEnd client_end(stream);
  tcp::socket socket(co_await asio::this_coro::executor);
  auto carrying = carry(flow, socket, destination, stream, idle_timeout);
  Result<void> carried = co_await std::move(carrying);
  if (carried) client_end.closed_cleanly();
  error_code ignored;
  socket.close(ignored);
  // The counters are final now that the socket is closed.
  auto finishing = flow.async_finish(carried ? "closed" : "error_or_timeout");
  Result<void> finished = co_await std::move(finishing);
  if (!finished) co_return finished;
  if (!carried) LOG_DEBUG(log_target, "TCP flow ended: " + carried.error().message());
  // The permits go back, and the client's connection ends, as the frame
  // goes: after the end is recorded.
  co_return success();
}

}  // namespace zandro::proxy
