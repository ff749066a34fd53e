// The TCP flow relay between a real stack, fed as the client, and real
// destinations on the loopback interface: what each side receives, and what
// the journal records for every flow.

#include "proxy/tcp_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <tuple>

#include "proxy/counting_stream.h"
#include "proxy/flow_address.h"
#include "proxy/flow_fixture.h"
#include "support/captured_log.h"

namespace zandro::proxy {
namespace {

using namespace zandro::proxy::testing;
using tcp = boost::asio::ip::tcp;

// Drives the TCP relay from both ends at once: a ClientConnection speaks through the user-space
// stack, a TcpDestination accepts on loopback, and the relay under test joins the two. Most tests
// start the accept loop, let a flow run to a particular end, then compare what the client saw (FIN
// or reset), what the destination received and what the journal holds. Records are written by the
// relay's own tasks, so tests wait for an event before reading them. The idle test calls relay_tcp
// directly, and the last test checks the counting stream alone.
constexpr const char* log_filter = "zandro_engine::proxy=debug";

// The default argument is evaluated on every call, so each limit gets a shared pool of its own
// unless the caller passes one in to hold its permits.
FlowLimit session_limit(std::shared_ptr<async::Semaphore> shared = async::Semaphore::create(run_tcp_flows)) {
  return FlowLimit(session_tcp_flows, std::move(shared));
}

// One session's accept loop on the stack's listener.
struct AcceptLoop {
  AcceptLoop(ClientStack& client, SessionJournal& journal, FlowLimit limit)
      : task(async::spawn(tcp_accept_loop(client.stack.tcp, journal.session, cancel, std::move(limit)))) {}
  // Only signals, without waiting, so a test that leaves early through a failed ASSERT still tells
  // the loop to end. Tests that need the loop's result call stop() or join the task.
  ~AcceptLoop() { cancel.cancel(); }

  Result<void> stop() {
    cancel.cancel();
    return join(task);
  }

  // Must stay above task: members are initialised in the order of declaration, and the initialiser
  // of task already passes this token to the loop.
  async::CancellationToken cancel;
  async::JoinHandle<Result<void>> task;
};

std::vector<std::pair<std::string, std::string>> events_of(const std::vector<FlowRecord>& records) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(records.size());
  for (const auto& r : records) out.emplace_back(r.event, r.outcome);
  return out;
}

using Events = std::vector<std::pair<std::string, std::string>>;

class TcpRelayTest : public ::testing::Test {
 protected:
  // Belongs to the fixture, so it exists before the test body spawns anything and outlives the
  // body's locals.
  async::Runtime runtime;
};

TEST_F(TcpRelayTest, AHalfClosedRequestStillGetsTheWholeAnswer) {
  SessionJournal journal;
  ClientStack client;
  TcpDestination destination;
  AcceptLoop loop(client, journal, session_limit());
  const auto request = pattern(5000, 1);
  const auto answer = pattern(200000, 2);

  // The destination answers only once the request has ended: the answer
  // arrives only if the client's FIN was passed on and the other direction
  // was kept open.
  auto served = std::async(std::launch::async, [&] {
    Fd connection = destination.accept();
    auto received = read_to_eof(connection.get());
    bool answered = received && write_all(connection.get(), answer);
    // The port the relay connected from, as the destination sees it; compared below with the
    // egress address in the journal.
    return std::tuple{received, answered, peer_port(connection.get())};
  });
  ClientConnection connection(client, 40000, destination.address());
  ASSERT_TRUE(connection.open());
  connection.send(request);
  connection.close();
  auto got = connection.read_to_end();
  auto [received, answered, egress_port] = served.get();
  EXPECT_TRUE(received == request);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(got.fin);
  EXPECT_EQ(got.data.size(), answer.size());
  EXPECT_TRUE(got.data == answer);

  // The client can see the end of the answer before the relay has written its last record, so the
  // records are read only after this wait.
  ASSERT_TRUE(journal.wait_for(1, "flow_end"));
  auto records = journal.flows();
  ASSERT_EQ(events_of(records),
            (Events{{"flow_start", "attempting"}, {"flow_connected", "connected"}, {"flow_end", "closed"}}));
  for (const auto& r : records) {
    EXPECT_EQ(r.flow_id, records[0].flow_id);
    EXPECT_EQ(r.protocol, "TCP");
    EXPECT_EQ(r.source, "10.155.0.8:40000");
    EXPECT_EQ(r.destination, "127.0.0.1:" + std::to_string(destination.address().port));
  }
  // No outbound socket exists yet when the flow starts, so its local address is known only from
  // the flow_connected record on.
  EXPECT_EQ(records[0].egress_local, "null");
  EXPECT_EQ(records[1].egress_local, "127.0.0.1:" + std::to_string(egress_port));
  // Counted on the outbound socket: written to the destination, read from it.
  EXPECT_EQ(records[2].bytes_sent, request.size());
  EXPECT_EQ(records[2].bytes_received, answer.size());
  EXPECT_TRUE(loop.stop().ok());
}

// Makes the next close of `fd` a reset (RST) rather than an orderly FIN.
void reset_on_close(int fd) {
  // Lingering switched on with a time of zero makes close() drop the connection with a reset
  // instead of the usual FIN.
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

TEST_F(TcpRelayTest, AFailedFlowEndsAsErrorOrTimeoutWithItsBytesCounted) {
  struct Case {
    const char* name;
    // Whether a flow_connected record is expected between the start and the end.
    bool connects;
    // Plays the destination; returns its address and what it does once the
    // relay is there.
    std::function<std::pair<netstack::SocketAddress, std::function<void()>>(TcpDestination&)> destination;
    size_t sent;      // the request bytes the destination takes before it fails
    size_t answered;  // the answer bytes it sends before it fails
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"refused", false,
       [](TcpDestination&) {
         return std::pair{netstack::SocketAddress{loopback_ip, closed_port(SOCK_STREAM)}, std::function<void()>()};
       },
       0, 0, "DEBUG zandro_engine::proxy: TCP flow ended: Connection refused"},
      {"reset after the request", true,
       [](TcpDestination& d) {
         // The parameter refers to the test's own TcpDestination, so this capture stays valid
         // after the factory lambda has returned.
         return std::pair{d.address(), std::function<void()>([&d] {
                            Fd connection = d.accept();
                            std::vector<uint8_t> request(100);
                            // MSG_WAITALL holds the reset back until all 100 bytes have been read.
                            // Resetting earlier could leave the relay with fewer bytes written
                            // than the case expects in bytes_sent.
                            ASSERT_EQ(::recv(connection.get(), request.data(), request.size(), MSG_WAITALL), 100);
                            reset_on_close(connection.get());
                          })};
       },
       100, 0, "DEBUG zandro_engine::proxy: TCP flow ended: Connection reset by peer"},
      // Half a download, then the server goes: over a protocol that ends
      // at the close, only the reset tells the client it is incomplete.
      {"reset halfway through the answer", true,
       [](TcpDestination& d) {
         return std::pair{d.address(), std::function<void()>([&d] {
                            Fd connection = d.accept();
                            std::vector<uint8_t> request(100);
                            ASSERT_EQ(::recv(connection.get(), request.data(), request.size(), MSG_WAITALL), 100);
                            ASSERT_TRUE(write_all(connection.get(), pattern(3000)));
                            reset_on_close(connection.get());
                          })};
       },
       100, 3000, "DEBUG zandro_engine::proxy: TCP flow ended: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log(log_filter);
    SessionJournal journal;
    ClientStack client;
    TcpDestination destination;
    AcceptLoop loop(client, journal, session_limit());
    auto [address, play] = c.destination(destination);
    std::future<void> played;
    // The refused case has an empty function, as there is nobody to play. The others need a
    // thread, because accept and recv block while this thread acts as the client. The future is
    // declared after destination, so on an early return its destructor waits for that thread
    // before the destination goes away.
    if (play) played = std::async(std::launch::async, play);

    ClientConnection connection(client, 40001, address);
    // Succeeds even when the destination refuses: the stack completes the client's handshake by
    // itself, and the failure reaches the client only later, as a reset.
    ASSERT_TRUE(connection.open());
    connection.send(pattern(c.sent));
    // The client's connection is reset as the flow ends: a FIN would tell
    // it that the destination had closed cleanly.
    auto got = connection.read_to_end();
    EXPECT_TRUE(got.reset);
    EXPECT_FALSE(got.fin);
    if (played.valid()) played.get();

    ASSERT_TRUE(journal.wait_for(1, "flow_end"));
    auto records = journal.flows();
    Events expected{{"flow_start", "attempting"}, {"flow_end", "error_or_timeout"}};
    // Placed at index 1, between start and end, since the comparison below depends on order.
    if (c.connects) expected.insert(expected.begin() + 1, {"flow_connected", "connected"});
    EXPECT_EQ(events_of(records), expected);
    EXPECT_EQ(records.back().bytes_sent, c.sent);
    EXPECT_EQ(records.back().bytes_received, c.answered);
    EXPECT_EQ(log.lines_with("TCP flow ended"), std::vector<std::string>{c.logged});
    EXPECT_TRUE(loop.stop().ok());
  }
}

TEST_F(TcpRelayTest, AFlowBeyondThePermitsIsRefusedWithoutAConnection) {
  struct Case {
    const char* name;
    bool hold_shared;  // all of the run's permits, rather than all of the session's
  };
  for (const Case c : {Case{"session pool", false}, Case{"shared pool", true}}) {
    SCOPED_TRACE(c.name);
    SessionJournal journal;
    ClientStack client;
    TcpDestination destination;
    auto shared = async::Semaphore::create(run_tcp_flows);
    FlowLimit limit = session_limit(shared);
    std::vector<PermitPair> session_held;
    std::vector<async::Semaphore::Permit> shared_held;
    if (c.hold_shared) {
      while (auto p = shared->try_acquire()) shared_held.push_back(std::move(*p));
    } else {
      // A copy of a FlowLimit draws on the same pools, so permits taken through it are missing
      // from the limit given to the loop.
      FlowLimit same_pools = limit;
      while (auto p = same_pools.try_acquire()) session_held.push_back(std::move(*p));
      // Shows that the session's pool is the one that sets the bound: had the shared pool run dry
      // sooner, fewer pairs would be held.
      ASSERT_EQ(session_held.size(), static_cast<size_t>(session_tcp_flows));
    }
    AcceptLoop loop(client, journal, limit);

    ClientConnection refused(client, 41000, destination.address());
    ASSERT_TRUE(refused.open());
    auto got = refused.read_to_end();
    // A refused flow is closed with a FIN, unlike a flow that fails or is interrupted, which the
    // client sees as a reset.
    EXPECT_TRUE(got.fin);
    ASSERT_TRUE(journal.wait_for(1, "flow_end"));
    EXPECT_EQ(events_of(journal.flows()), (Events{{"flow_start", "attempting"}, {"flow_end", "limit_rejected"}}));
    // The refusal happens before any relay exists, so no connection can
    // still be on its way.
    EXPECT_FALSE(destination.has_pending());

    // One permit back, and the next connection is carried.
    if (c.hold_shared) {
      shared_held.pop_back();
    } else {
      // Destroying the pair returns its permits, which frees exactly one place for the next
      // connection.
      session_held.pop_back();
    }
    ClientConnection admitted(client, 41001, destination.address());
    ASSERT_TRUE(admitted.open());
    Fd outbound = destination.accept();
    EXPECT_GE(outbound.get(), 0);
    EXPECT_TRUE(journal.wait_for(1, "flow_connected"));
    EXPECT_TRUE(loop.stop().ok());
  }
}

TEST_F(TcpRelayTest, CancellingTheSessionInterruptsOpenFlowsAndClosesTheirSockets) {
  SessionJournal journal;
  ClientStack client;
  TcpDestination destination;
  AcceptLoop loop(client, journal, session_limit());
  ClientConnection first(client, 42000, destination.address());
  ClientConnection second(client, 42001, destination.address());
  ASSERT_TRUE(first.open());
  ASSERT_TRUE(second.open());
  Fd a = destination.accept();
  Fd b = destination.accept();
  // Both flows must have recorded their connection before the cancel, or one could be cut while
  // still connecting and leave different records.
  ASSERT_TRUE(journal.wait_for(2, "flow_connected"));

  // The records are read straight after this without a wait, so the loop has to return only once
  // its flows have recorded their ends.
  EXPECT_TRUE(loop.stop().ok());
  EXPECT_EQ(journal.with("flow_end", "interrupted").size(), 2u);
  // Counting without the outcome as well rules out a flow that ended twice or in another way.
  EXPECT_EQ(journal.with("flow_end").size(), 2u);
  // An empty result is an orderly end with no data, so the relay's outbound socket was closed and
  // sent nothing.
  EXPECT_EQ(read_to_eof(a.get()), std::vector<uint8_t>());
  EXPECT_EQ(read_to_eof(b.get()), std::vector<uint8_t>());
  // The clients learn that their connections were cut, not closed.
  EXPECT_TRUE(first.read_to_end().reset);
  EXPECT_TRUE(second.read_to_end().reset);
}

TEST_F(TcpRelayTest, AFlowWithNothingToCarryEndsAfterTheIdleTime) {
  SessionJournal journal;
  ClientStack client;
  TcpDestination destination;
  ClientConnection connection(client, 43000, destination.address());
  ASSERT_TRUE(connection.open());
  // Takes over the accept loop's part, because relay_tcp must be called directly to give it a
  // short idle time. The listener is passed by value and so lives in the coroutine's own frame
  // across the wait.
  auto accepting = [](netstack::TcpListener listener) -> Task<Result<netstack::TcpConnection>> {
    auto accepted = co_await listener.accept();
    if (!accepted) co_return Error("the stack is gone");
    co_return std::move(*accepted);
  };
  auto accepted = runtime.block_on(async::with_timeout(guard, accepting(client.stack.tcp)));
  ASSERT_TRUE(accepted.ok());
  // The relay expects a flow that is already started, so the flow_start record is written here,
  // before any connection is made.
  auto flow = journal.session->start_flow("TCP", audit_address(accepted->source), audit_address(accepted->destination));
  ASSERT_TRUE(flow.ok());
  auto permits = session_limit().try_acquire();
  ASSERT_TRUE(permits);
  test_support::CapturedLog log(log_filter);
  // The flow, the client's stream and the permits are moved into the relay, which owns them from
  // here on; only the destination address is still read from accepted. The 300 milliseconds are
  // the idle time under test.
  auto relay = async::spawn(relay_tcp(std::move(*flow), accepted->destination, std::move(accepted->stream),
                                      std::move(*permits), std::chrono::milliseconds(300)));

  // A byte each way, then silence.
  Fd outbound = destination.accept();
  connection.send(bytes("ping"));
  std::vector<uint8_t> ping(4);
  ASSERT_EQ(::recv(outbound.get(), ping.data(), ping.size(), MSG_WAITALL), 4);
  ASSERT_TRUE(write_all(outbound.get(), bytes("pong")));
  // A flow given up for silence is cut short, not closed by the destination.
  auto got = connection.read_to_end();
  EXPECT_EQ(got.data, bytes("pong"));
  EXPECT_TRUE(got.reset);
  EXPECT_EQ(read_to_eof(outbound.get()), std::vector<uint8_t>());
  // Running idle is not a failure of the task: it returns success, and the timeout shows only in
  // the journal's outcome and in the log.
  EXPECT_TRUE(join(relay).ok());

  auto ends = journal.with("flow_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].outcome, "error_or_timeout");
  EXPECT_EQ(ends[0].bytes_sent, 4u);
  EXPECT_EQ(ends[0].bytes_received, 4u);
  EXPECT_EQ(log.lines_with("TCP flow ended"),
            std::vector<std::string>{"DEBUG zandro_engine::proxy: TCP flow ended: TCP relay idle timeout"});
}

TEST_F(TcpRelayTest, AJournalThatCannotRecordEndsTheLoopBeforeAnyConnection) {
  // Leaves 200 bytes beyond the size of the session's start, so that recording the first flow is
  // expected to exceed the limit.
  SessionJournal journal(session_start_size() + 200);
  ClientStack client;
  TcpDestination destination;
  AcceptLoop loop(client, journal, session_limit());
  ClientConnection connection(client, 44000, destination.address());
  ASSERT_TRUE(connection.open());
  // Joins the task without cancelling it, since the loop has to end by itself because of the
  // journal.
  auto ended = join(loop.task);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().chain(), "Audit storage limit reached; sharing stopped to avoid unrecorded traffic");
  // The record comes before the connection: a flow that cannot be written down must never reach
  // its destination.
  EXPECT_FALSE(destination.has_pending());
}

TEST_F(TcpRelayTest, TheCountingStreamCountsMovedBytesAndMarksActivity) {
  runtime.block_on([]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(executor);
    // Completes before accept is called, because the kernel finishes the handshake for a listening
    // socket. Awaiting the two in turn therefore does not deadlock.
    co_await ours.async_connect(acceptor.local_endpoint(), use_task);
    tcp::socket theirs = co_await acceptor.async_accept(use_task);
    auto counters = std::make_shared<audit::FlowCounters>();
    LastActivity activity;
    CountingStream stream(ours, counters, activity);

    const auto request = pattern(3000);
    auto before_write = std::chrono::steady_clock::now();
    auto writing = stream.write_all(request);
    auto written = co_await std::move(writing);
    EXPECT_TRUE(written.ok());
    EXPECT_EQ(counters->bytes_sent.load(), 3000u);
    EXPECT_GE(activity.get(), before_write);
    std::vector<uint8_t> arrived(3000);
    auto arrived_buffer = asio::buffer(arrived);
    co_await asio::async_read(theirs, arrived_buffer, use_task);
    EXPECT_TRUE(arrived == request);

    const std::string answer = "0123456789";
    auto answer_buffer = asio::buffer(answer);
    co_await asio::async_write(theirs, answer_buffer, use_task);
    auto before_read = std::chrono::steady_clock::now();
    std::vector<uint8_t> buffer(100);
    size_t read = 0;
    // One read may return only part of the ten bytes, so reads go on, each into the space after
    // the last. An error or an early end leaves the loop, and the count below then fails instead
    // of the test hanging.
    while (read < 10) {
      auto reading = stream.read_some(std::span<uint8_t>(buffer).subspan(read));
      auto n = co_await std::move(reading);
      if (!n.ok() || *n == 0) break;
      read += *n;
    }
    EXPECT_EQ(read, 10u);
    EXPECT_EQ(counters->bytes_received.load(), 10u);
    EXPECT_GE(activity.get(), before_read);

    // The end of the stream moves nothing: no bytes, no activity.
    auto last = activity.get();
    // Closes only the sending side of the peer, which the stream must report as a successful read
    // of 0 bytes and not as an error.
    theirs.shutdown(tcp::socket::shutdown_send);
    auto reading_end = stream.read_some(buffer);
    auto end = co_await std::move(reading_end);
    EXPECT_TRUE(end.ok() && *end == 0);
    EXPECT_EQ(activity.get(), last);
    EXPECT_EQ(counters->bytes_received.load(), 10u);
    EXPECT_TRUE(stream.shutdown_write().ok());

    // A socket that is not connected has no sending side left to shut down.
    tcp::socket lone(executor);
    // Opened but never connected, so the system answers a shutdown with a "not connected" error,
    // which shutdown_write has to treat as success.
    lone.open(tcp::v4());
    CountingStream unconnected(lone, counters, activity);
    EXPECT_TRUE(unconnected.shutdown_write().ok());
  }());
}

}  // namespace
}  // namespace zandro::proxy
