// The UDP flow relay between a real stack, fed as the client, real
// destinations on the loopback interface and the client's end of the ICE
// connection: what each side receives, how replies are framed, and what the
// journal records for every flow.

#include "proxy/udp_relay.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <set>
#include <thread>

#include "ice/socket_pair_conn.h"
#include "proxy/flow_fixture.h"
#include "support/captured_log.h"
#include "support/recv_one.h"

namespace zandro::proxy {
namespace {

using namespace zandro::proxy::testing;

constexpr netstack::SocketAddress remote{0xcb007105, 53};   // 203.0.113.5:53
constexpr netstack::SocketAddress client{client_ip, 5353};  // 10.155.0.8:5353

// Every field of a reply packet as the client must see it.
void expect_reply(std::span<const uint8_t> p, netstack::SocketAddress from, netstack::SocketAddress to,
                  std::span<const uint8_t> payload) {
  ASSERT_EQ(p.size(), 28 + payload.size());
  auto ip = packet::parse_ipv4(p);
  ASSERT_TRUE(ip);
  EXPECT_EQ(p[0], 0x45);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(ip->total_length, p.size());
  EXPECT_EQ(ip->identification, 0);
  EXPECT_EQ(ip->flags_and_offset, packet::flag_dont_fragment);
  EXPECT_EQ(ip->ttl, 64);
  EXPECT_EQ(ip->protocol, packet::protocol_udp);
  EXPECT_TRUE(packet::header_checksum_ok(p, *ip));
  EXPECT_EQ(ip->source, from.address);
  EXPECT_EQ(ip->destination, to.address);
  EXPECT_EQ(packet::load16(&p[20]), from.port);
  EXPECT_EQ(packet::load16(&p[22]), to.port);
  EXPECT_EQ(packet::load16(&p[24]), 8 + payload.size());
  EXPECT_NE(packet::load16(&p[26]), 0) << "a zero checksum tells the client there is none";
  EXPECT_EQ(packet::transport_checksum(ip->source, ip->destination, packet::protocol_udp, p.subspan(20)), 0);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), p.begin() + 28, p.end()));
}

TEST(FrameUdpReply, SizesAndTheChecksumThatComputesToZero) {
  // A two-byte payload that cancels out everything else the checksum covers.
  std::vector<uint8_t> cancelling(2);
  {
    uint8_t segment[10] = {};
    packet::store16(segment, remote.port);
    packet::store16(segment + 2, client.port);
    packet::store16(segment + 4, 10);
    packet::store16(segment + 8, packet::transport_checksum(remote.address, client.address, packet::protocol_udp,
                                                            std::span<const uint8_t>(segment)));
    cancelling.assign(segment + 8, segment + 10);
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::optional<size_t> size;  // of the packet; nothing when framing must fail
  };
  const std::vector<Case> cases = {
      {"empty", {}, 28},
      {"small", bytes("answer"), 34},
      {"checksum of zero", cancelling, 30},
      {"largest", pattern(largest_udp_reply), 65535},
      {"one byte too large", pattern(largest_udp_reply + 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto framed = frame_udp_reply(c.payload, remote, client);
    ASSERT_EQ(framed.ok(), c.size.has_value());
    if (!framed) continue;
    EXPECT_EQ(framed->size(), *c.size);
    expect_reply(*framed, remote, client, c.payload);
  }
  auto zero = frame_udp_reply(cancelling, remote, client);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(packet::load16(&(*zero)[26]), 0xffff);
}

// The UDP loop on a thread of its own, so that a test can hold the runtime's
// worker threads, and with them every flow task, while the loop goes on.
class LoopThread {
 public:
  LoopThread() : thread_([this] { context_.run(); }) {}
  ~LoopThread() {
    context_.stop();
    thread_.join();
  }
  Executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::thread thread_;
};

// Occupies every worker thread until released.
class WorkersHeld {
 public:
  WorkersHeld() {
    std::shared_future<void> released = released_.get_future().share();
    for (int i = 0; i < async::Runtime::worker_threads; ++i) {
      asio::post(async::Runtime::current().worker_executor(), [released, held = held_] {
        ++*held;
        released.wait();
      });
    }
    EXPECT_TRUE(eventually([&] { return *held_ == async::Runtime::worker_threads; }));
  }
  ~WorkersHeld() { release(); }
  void release() {
    if (!released_done_) released_.set_value();
    released_done_ = true;
  }

 private:
  std::promise<void> released_;
  bool released_done_ = false;
  std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
};

struct Options {
  std::chrono::steady_clock::duration idle = udp_idle_timeout;
  uint64_t journal_bytes = audit::default_max_bytes;
  int session_permits = session_udp_flows;
  std::shared_ptr<async::Semaphore> shared = async::Semaphore::create(run_udp_flows);
};

std::pair<std::shared_ptr<ice::IceConn>, std::shared_ptr<ice::IceConn>> ice_pair() {
  auto pair = ice::SocketPairConn::make_pair(async::Runtime::current().worker_executor(),
                                             ice::Endpoint(asio::ip::make_address("192.0.2.1"), 3478),
                                             ice::Endpoint(asio::ip::make_address("198.51.100.2"), 40000));
  if (!pair) throw std::runtime_error(pair.error().chain());
  return *pair;
}

// One session's UDP loop, its stack fed by the test as the client, its
// replies read from the client's end of the ICE connection.
class UdpRun {
 public:
  explicit UdpRun(const Executor& loop_executor, const Options& options = {})
      : journal(options.journal_bytes),
        limit(options.session_permits, options.shared),
        ice_(ice_pair()),
        loop(async::spawn(loop_executor, udp_loop({client.stack.udp, ice_.first, counters, journal.session, cancel,
                                                   limit, 1350, options.idle}))) {}
  ~UdpRun() { cancel.cancel(); }

  void send(uint16_t port, netstack::SocketAddress destination, std::span<const uint8_t> payload) {
    client.put(client_datagram({client_ip, port}, destination, payload));
  }

  // The next packet the client receives over ICE; nothing once the guard has
  // run out.
  std::optional<std::vector<uint8_t>> next_packet() {
    std::vector<uint8_t> buffer(65536);
    auto received =
        async::Runtime::current().block_on(async::with_timeout(guard, test_support::recv_one(*ice_.second, buffer)));
    if (!received) return std::nullopt;
    buffer.resize(*received);
    return buffer;
  }

  Result<void> stop() {
    cancel.cancel();
    return join(loop);
  }

  SessionJournal journal;
  ClientStack client;
  FlowLimit limit;
  std::shared_ptr<ice::TrafficCounters> counters = std::make_shared<ice::TrafficCounters>();
  async::CancellationToken cancel;

 private:
  std::pair<std::shared_ptr<ice::IceConn>, std::shared_ptr<ice::IceConn>> ice_;

 public:
  async::JoinHandle<Result<void>> loop;
};

class UdpRelayTest : public ::testing::Test {
 protected:
  // Made before the runtime and so gone only after it: a worker can still be
  // waking one of the loop's waits, as the last flow's end is announced,
  // when the loop has already returned.
  LoopThread loop_thread;
  async::Runtime runtime;
};

TEST_F(UdpRelayTest, RepliesReachTheClientFramedAsFromTheDestination) {
  for (const std::string_view request : {"", "ping"}) {
    SCOPED_TRACE(request.empty() ? "empty" : "not empty");
    const std::vector<uint8_t> reply = request.empty() ? std::vector<uint8_t>() : bytes("pong!");
    UdpRun run(loop_thread.executor());
    UdpDestination destination;
    run.send(5353, destination.address(), bytes(request));
    auto arrived = destination.receive();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->payload, bytes(request));
    destination.send_to(arrived->from_port, reply);

    auto packet = run.next_packet();
    ASSERT_TRUE(packet);
    expect_reply(*packet, destination.address(), {client_ip, 5353}, reply);
    // Counted once the send has returned, which can be after the client has it.
    EXPECT_TRUE(eventually([&] { return run.counters->sent == packet->size(); }));
    EXPECT_TRUE(run.stop().ok());
  }
}

TEST_F(UdpRelayTest, AFlowCarriesDatagramsInOrderAndOnlyItsDestinationsReplies) {
  UdpRun run(loop_thread.executor());
  UdpDestination destination;
  UdpDestination stranger;
  for (uint8_t i = 0; i < 3; ++i) run.send(5353, destination.address(), pattern(100, i));
  uint16_t egress_port = 0;
  for (uint8_t i = 0; i < 3; ++i) {
    auto arrived = destination.receive();
    ASSERT_TRUE(arrived);
    // The datagram that created the flow is its first.
    EXPECT_EQ(arrived->payload, pattern(100, i));
    egress_port = arrived->from_port;
  }
  // The flow's socket is connected: a datagram from another port of the
  // destination's host never reaches it, so the first reply to arrive is
  // the destination's own, though sent second.
  stranger.send_to(egress_port, bytes("not for you"));
  destination.send_to(egress_port, pattern(50, 9));
  auto packet = run.next_packet();
  ASSERT_TRUE(packet);
  expect_reply(*packet, destination.address(), {client_ip, 5353}, pattern(50, 9));

  EXPECT_TRUE(run.stop().ok());
  auto records = run.journal.flows();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].event, "flow_start");
  EXPECT_EQ(records[0].protocol, "UDP");
  EXPECT_EQ(records[0].source, "10.155.0.8:5353");
  EXPECT_EQ(records[1].event, "flow_connected");
  EXPECT_EQ(records[1].egress_local, "127.0.0.1:" + std::to_string(egress_port));
  // Payload bytes only, headers not counted.
  EXPECT_EQ(records[2].event, "flow_end");
  EXPECT_EQ(records[2].outcome, "interrupted");
  EXPECT_EQ(records[2].bytes_sent, 300u);
  EXPECT_EQ(records[2].bytes_received, 50u);
}

TEST_F(UdpRelayTest, AnIdleFlowEndsAndTheNextDatagramStartsANewOne) {
  UdpRun run(loop_thread.executor(), {.idle = std::chrono::milliseconds(200)});
  UdpDestination destination;
  run.send(5353, destination.address(), bytes("one"));
  ASSERT_TRUE(destination.receive());
  ASSERT_TRUE(run.journal.wait_for(1, "flow_end"));
  auto first = run.journal.with("flow_end");
  EXPECT_EQ(first[0].outcome, "idle_or_closed");

  // Until the loop has seen the flow's task end, the key still names the
  // ended flow and its datagrams are dropped; so keep sending until one
  // starts a flow of its own.
  EXPECT_TRUE(eventually([&] {
    run.send(5353, destination.address(), bytes("two"));
    return run.journal.with("flow_start").size() == 2;
  }));
  auto arrived = destination.receive();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->payload, bytes("two"));
  auto starts = run.journal.with("flow_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1].flow_id, starts[0].flow_id);
  EXPECT_TRUE(run.stop().ok());
}

TEST_F(UdpRelayTest, AFlowThatFallsBehindLosesWhatItsQueueCannotHold) {
  UdpRun run(loop_thread.executor());
  UdpDestination destination;
  UdpDestination marker;
  run.send(5353, destination.address(), bytes("0"));
  ASSERT_TRUE(destination.receive());

  {
    // With no worker thread free the flow takes nothing off its queue, while
    // the loop, on its own thread, goes on handing datagrams to it.
    WorkersHeld held;
    for (int i = 1; i <= 40; ++i) run.send(5353, destination.address(), bytes(std::to_string(i)));
    // The loop takes datagrams in order: once it has recorded the next
    // flow, it has handed all forty to the first.
    run.send(5354, marker.address(), bytes("marker"));
    ASSERT_TRUE(run.journal.wait_for(2, "flow_start"));
  }
  for (int i = 1; i <= 32; ++i) {
    auto arrived = destination.receive();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(arrived->payload, bytes(std::to_string(i)));
  }
  // The eight that found the queue full are gone: the next to arrive is one
  // sent after them.
  run.send(5353, destination.address(), bytes("41"));
  auto arrived = destination.receive();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->payload, bytes("41"));
  EXPECT_TRUE(marker.receive());
  EXPECT_TRUE(run.stop().ok());
  EXPECT_TRUE(run.journal.with("flow_end", "limit_rejected").empty());
}

TEST_F(UdpRelayTest, ANewFlowIsRefusedOnceTheTableIsFull) {
  // Permits to spare, so that only the table can refuse.
  UdpRun run(loop_thread.executor(), {.session_permits = 1000});
  UdpDestination destination;
  for (uint16_t port = 7000; port <= 7000 + udp_flow_table_size; ++port) {
    run.send(port, destination.address(), bytes(std::to_string(port)));
  }
  ASSERT_TRUE(run.journal.wait_for(1, "flow_end", "limit_rejected"));
  auto refused = run.journal.with("flow_end", "limit_rejected");
  EXPECT_EQ(refused[0].source, "10.155.0.8:" + std::to_string(7000 + udp_flow_table_size));
  EXPECT_EQ(run.journal.with("flow_start").size(), udp_flow_table_size + 1);

  std::set<std::vector<uint8_t>> arrived;
  for (size_t i = 0; i < udp_flow_table_size; ++i) {
    auto datagram = destination.receive();
    ASSERT_TRUE(datagram);
    arrived.insert(datagram->payload);
  }
  EXPECT_EQ(arrived.size(), udp_flow_table_size);
  EXPECT_FALSE(arrived.contains(bytes(std::to_string(7000 + udp_flow_table_size))));
  EXPECT_TRUE(run.stop().ok());
  EXPECT_EQ(run.journal.with("flow_end", "interrupted").size(), udp_flow_table_size);
}

TEST_F(UdpRelayTest, ANewFlowIsRefusedWhenNoPermitIsFree) {
  struct Case {
    const char* name;
    bool hold_shared;  // all of the run's permits, rather than all of the session's
  };
  for (const Case c : {Case{"session pool", false}, Case{"shared pool", true}}) {
    SCOPED_TRACE(c.name);
    auto shared = async::Semaphore::create(run_udp_flows);
    std::vector<async::Semaphore::Permit> shared_held;
    if (c.hold_shared) {
      while (auto p = shared->try_acquire()) shared_held.push_back(std::move(*p));
    }
    UdpRun run(loop_thread.executor(), {.shared = shared});
    std::vector<PermitPair> session_held;
    if (!c.hold_shared) {
      FlowLimit same_pools = run.limit;
      while (auto p = same_pools.try_acquire()) session_held.push_back(std::move(*p));
    }
    UdpDestination destination;
    run.send(5353, destination.address(), bytes("refused"));
    ASSERT_TRUE(run.journal.wait_for(1, "flow_end"));
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& r : run.journal.flows()) events.emplace_back(r.event, r.outcome);
    EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{"flow_start", "attempting"},
                                                                        {"flow_end", "limit_rejected"}}));
    // Dropped by the loop itself: there is no flow that could still send it.
    EXPECT_FALSE(destination.has_pending());
    EXPECT_TRUE(run.stop().ok());
  }
}

TEST_F(UdpRelayTest, ASocketErrorEndsTheFlowWithError) {
  test_support::CapturedLog log("zandro_engine::proxy=debug");
  UdpRun run(loop_thread.executor());
  // Nothing listens there: the host's ICMP answer fails the flow's next
  // receive.
  run.send(5353, {loopback_ip, closed_port(SOCK_DGRAM)}, bytes("anyone?"));
  ASSERT_TRUE(run.journal.wait_for(1, "flow_end"));
  auto ends = run.journal.with("flow_end");
  EXPECT_EQ(ends[0].outcome, "error");
  EXPECT_EQ(ends[0].bytes_sent, 7u);
  EXPECT_EQ(run.journal.with("flow_connected").size(), 1u);
  // Logged just after the end is recorded.
  EXPECT_TRUE(eventually([&] { return !log.lines_with("UDP flow ended").empty(); }));
  EXPECT_EQ(log.lines_with("UDP flow ended"),
            std::vector<std::string>{"DEBUG zandro_engine::proxy: UDP flow ended: Connection refused"});
  EXPECT_TRUE(log.lines_with("Could not persist").empty());
  EXPECT_TRUE(run.stop().ok());
}

TEST_F(UdpRelayTest, AJournalThatCannotRecordEndsTheLoop) {
  UdpRun run(loop_thread.executor(), {.journal_bytes = session_start_size() + 200});
  UdpDestination destination;
  run.send(5353, destination.address(), bytes("unrecorded"));
  auto ended = join(run.loop);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().chain(), "Audit storage limit reached; sharing stopped to avoid unrecorded traffic");
  EXPECT_FALSE(destination.has_pending());
}

}  // namespace
}  // namespace zandro::proxy
