// The relay's packet path and supervisor, with the client at the other end of
// a socket pair.

#include "proxy/relay.h"

#include <gtest/gtest.h>

#include <boost/asio/prefer.hpp>
#include <chrono>
#include <functional>

#include "async/runtime.h"
#include "async/task.h"
#include "async/timeout.h"
#include "audit/journal_fixture.h"
#include "client_packet.h"
#include "ice/socket_pair_conn.h"
#include "netstack/tcp_segment.h"
#include "packet/fragment.h"
#include "packet/reassembler.h"
#include "scripted_conn.h"
#include "support/recv_one.h"

namespace zandro::proxy {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Drives the relay from both ends: packets go in as a client would send them, and the tests check
// what reaches the network stack, what comes back, what is counted and how the relay ends. Some
// tests run the whole relay over a socket pair, others run one forwarding direction alone against
// a stack they build themselves. Tests that depend on where a burst begins and ends use a scripted
// connection instead. A zero-length datagram stands for the peer's close throughout, and the
// fixture's counters and cancellation token are shared with the code under test.
const ice::Endpoint exit_address(boost::asio::ip::make_address("198.51.100.1"), 40000);
const ice::Endpoint client_address(boost::asio::ip::make_address("203.0.113.9"), 50000);

// Turns both outcomes into text, so that one comparison checks success or the exact error and a
// mismatch prints the whole error chain.
std::string outcome(const Result<void>& r) {
  return r ? "success" : r.error().chain();
}

class RelayTest : public ::testing::Test, public audit::testing::JournalTest {
 protected:
  void SetUp() override {
    auto pair = ice::SocketPairConn::make_pair(runtime.worker_executor(), exit_address, client_address);
    ASSERT_TRUE(pair.ok()) << pair.error().chain();
    std::tie(exit_conn, client_conn) = std::move(pair).value();
  }

  RelayParams params(uint16_t mtu = 1350) { return params_with(open(), mtu); }

  // If the session cannot be started, the test is marked failed and the relay gets a null session.
  // Counters, local networks and cancellation token are the fixture's own, so a test can watch or
  // cancel the relay it started; the flow limits are new for each call.
  RelayParams params_with(const std::shared_ptr<audit::AuditJournal>& journal, uint16_t mtu = 1350) {
    auto session = audit::AuditJournal::begin_session(journal, audit::testing::client());
    EXPECT_TRUE(session.ok()) << session.error().chain();
    return RelayParams{exit_conn, client_ip, mtu,   FlowLimits::create(), session.ok() ? *session : nullptr,
                       counters,  local,     cancel};
  }

  // Sends each datagram from the client, in order.
  Task<Result<void>> send_all(std::vector<std::vector<uint8_t>> datagrams) {
    // The datagrams were taken by value, so their bytes live in this coroutine's frame while a
    // send is suspended. The first failed send ends the loop.
    for (const auto& datagram : datagrams) {
      auto sending = client_conn->send(datagram);
      Result<size_t> sent = co_await std::move(sending);
      if (!sent) co_return std::move(sent).error();
    }
    co_return success();
  }

  // Declared first, so that it outlives the connections that use it.
  async::Runtime runtime;
  std::shared_ptr<ice::IceConn> exit_conn;
  std::shared_ptr<ice::IceConn> client_conn;
  std::shared_ptr<ice::TrafficCounters> counters = std::make_shared<ice::TrafficCounters>();
  std::shared_ptr<LocalAddresses> local = LocalAddresses::fixed({{ipv4(198, 51, 100, 0), 24}});
  async::CancellationToken cancel;
};

// Waits for exactly `count` datagrams and has no deadline of its own, so callers wrap it in
// with_timeout. An empty result from the endpoint means that no more can come.
Task<Result<std::vector<netstack::UdpDatagram>>> receive_datagrams(netstack::UdpEndpoint endpoint, size_t count) {
  std::vector<netstack::UdpDatagram> received;
  while (received.size() < count) {
    auto receiving = endpoint.receive();
    std::optional<netstack::UdpDatagram> datagram = co_await std::move(receiving);
    if (!datagram) co_return Error("the stack is gone");
    received.push_back(std::move(*datagram));
  }
  co_return received;
}

TEST_F(RelayTest, OnlyAcceptedPacketsReachTheStackAndAreCounted) {
  auto built = netstack::build(netstack::Settings{});
  ASSERT_TRUE(built.ok()) << built.error().chain();
  netstack::Stack stack = std::move(built).value();
  // The test keeps its own reference to the input. The stack ends when its input goes away, and
  // the datagrams are read only after forwarding has finished.
  auto input = std::make_shared<netstack::StackInput>(std::move(stack.input));
  auto forwarding = async::spawn(forward_from_peer(exit_conn, client_ip, counters, local, input));

  const auto first = udp_packet(client_ip, public_ip);
  const auto last = udp_packet(client_ip, ipv4(203, 0, 113, 5));
  auto truncated = first;
  // One byte short of the smallest IPv4 header, which has 20.
  truncated.resize(19);
  auto version6 = first;
  // Version 6 with the usual header length of 5 words, so only the version is wrong.
  version6[0] = 0x65;
  auto header_of_16 = first;
  // Version 4 with a header length of 4 words, 16 bytes, which is below the minimum of 20.
  header_of_16[0] = 0x44;
  // A packet of 100 bytes, 28 of them IP and UDP headers. The byte appended next makes the
  // datagram longer than the length in its header.
  auto one_byte_extra = udp_packet(client_ip, public_ip, 100 - 28);
  one_byte_extra.push_back(0);
  // Held for a rest that never comes, and refused by the reassembler (a
  // non-final fragment must carry a multiple of 8 bytes).
  auto held = udp_packet(client_ip, public_ip, 100 - 28);
  // Carries 80 bytes after the IP header, a multiple of 8, so it is a valid first fragment. The
  // next one carries 81 and is not.
  packet::set_length_and_fragment(held, held.size(), packet::flag_more_fragments);
  auto refused = udp_packet(client_ip, public_ip, 101 - 28);
  packet::set_length_and_fragment(refused, refused.size(), packet::flag_more_fragments);
  const auto split = udp_packet(client_ip, ipv4(192, 0, 2, 1), 100);
  // With 68 bytes per fragment, 48 are left for data after a 20-byte header, so the 108 bytes of
  // UDP header and payload split into 48, 48 and 12.
  const auto pieces = packet::fragment(split, 68);
  ASSERT_GT(pieces.size(), 1u);

  std::vector<std::vector<uint8_t>> datagrams{first,
                                              truncated,
                                              version6,
                                              header_of_16,
                                              one_byte_extra,
                                              udp_packet(ipv4(10, 155, 0, 7), public_ip),
                                              udp_packet(client_ip, ipv4(10, 0, 0, 1)),
                                              udp_packet(client_ip, ipv4(100, 64, 0, 1)),
                                              udp_packet(client_ip, ipv4(198, 51, 100, 9)),
                                              udp_packet(client_ip, ipv4(224, 0, 0, 1)),
                                              udp_packet(client_ip, ipv4(255, 255, 255, 255)),
                                              held,
                                              refused};
  datagrams.insert(datagrams.end(), pieces.begin(), pieces.end());
  datagrams.push_back(last);
  datagrams.push_back({});
  ASSERT_TRUE(runtime.block_on(send_all(datagrams)).ok());

  auto ended = runtime.block_on(async::with_timeout(10s, forwarding.join()));
  ASSERT_TRUE(ended.ok()) << ended.error().chain();
  EXPECT_EQ(outcome(*ended), "Peer closed");
  // Counting comes before reassembly: the held and the refused fragment count although neither
  // reaches the stack. Packets turned away for their header, source or destination do not count.
  uint64_t expected = first.size() + held.size() + refused.size() + last.size();
  for (const auto& piece : pieces) expected += piece.size();
  EXPECT_EQ(counters->received.load(), expected);
  EXPECT_EQ(counters->sent.load(), 0u);

  // Everything that got through was put in before the end: the accepted
  // packets, in order, and nothing in between.
  auto received = runtime.block_on(async::with_timeout(10s, receive_datagrams(std::move(stack.udp), 3)));
  ASSERT_TRUE(received.ok()) << received.error().chain();
  EXPECT_EQ((*received)[0].destination.address, public_ip);
  EXPECT_EQ((*received)[1].destination.address, ipv4(192, 0, 2, 1));
  EXPECT_EQ((*received)[1].payload.size(), 100u);
  EXPECT_EQ((*received)[2].destination.address, ipv4(203, 0, 113, 5));
}

TEST_F(RelayTest, ARelayWhoseStackCannotBeBuiltFails) {
  auto ended = runtime.block_on(run(params(10)));
  EXPECT_EQ(outcome(ended), "MTU too small for the network stack");
}

TEST_F(RelayTest, AZeroLengthDatagramEndsTheRelay) {
  auto relay = async::spawn(run(params()));
  // The count constructor makes a list of one empty vector, which is sent as a single zero-length
  // datagram.
  ASSERT_TRUE(runtime.block_on(send_all(std::vector<std::vector<uint8_t>>(1))).ok());
  auto ended = runtime.block_on(async::with_timeout(10s, relay.join()));
  ASSERT_TRUE(ended.ok()) << ended.error().chain();
  EXPECT_EQ(outcome(*ended), "Peer closed");
  // The relay ends by itself and leaves the caller's token alone.
  EXPECT_FALSE(cancel.is_cancelled());
}

// Waits until `done` holds; the deadline only keeps a broken build from
// hanging.
Task<Result<void>> eventually(std::function<bool()> done) {
  // As a parameter, the predicate lives in the polling coroutine's frame. What it refers to must
  // outlive the wait, which holds when the caller blocks on it.
  auto polling = [](std::function<bool()> done) -> Task<Result<void>> {
    while (!done()) co_await async::sleep_for(1ms);
    co_return success();
  };
  auto polled = polling(std::move(done));
  co_return co_await async::with_timeout(10s, std::move(polled));
}

Task<Result<std::vector<uint8_t>>> receive_one(std::shared_ptr<ice::IceConn> conn) {
  // Larger than the greatest IPv4 packet, 65535 bytes, so no datagram is cut short.
  std::vector<uint8_t> buffer(65536);
  auto receiving = test_support::recv_one(*conn, buffer);
  Result<size_t> received = co_await std::move(receiving);
  if (!received) co_return std::move(received).error();
  buffer.resize(*received);
  co_return buffer;
}

struct Answer {
  std::vector<uint8_t> packet;
  packet::Ipv4Header ip;
  netstack::TcpSegment tcp;
};

// A packet that does not parse marks the test failed and leaves the remaining headers at their
// defaults, so the caller's own checks still run.
Answer parse_answer(std::vector<uint8_t> packet) {
  Answer answer{std::move(packet), {}, {}};
  auto ip = packet::parse_ipv4(answer.packet);
  EXPECT_TRUE(ip.has_value());
  if (!ip) return answer;
  answer.ip = *ip;
  // The segment starts after the IP header, whose length is read from the packet. The addresses go
  // along because TCP's checksum covers them and the segment does not hold them.
  auto tcp = netstack::parse_tcp(std::span<const uint8_t>(answer.packet).subspan(ip->header_length), ip->source,
                                 ip->destination);
  EXPECT_TRUE(tcp.has_value());
  if (tcp) answer.tcp = *tcp;
  return answer;
}

const netstack::TcpHeader syn_header{client_ip, public_ip, 40000, 80, 1000, 0, netstack::tcp_flag::syn, 65535};

TEST_F(RelayTest, AnswersTheClientUntilCancelled) {
  auto relay = async::spawn(run(params()));
  const auto syn = netstack::build_tcp_packet(syn_header, {}, {}, 1);
  ASSERT_TRUE(runtime.block_on(send_all({syn})).ok());

  auto received = runtime.block_on(async::with_timeout(10s, receive_one(client_conn)));
  ASSERT_TRUE(received.ok()) << received.error().chain();
  Answer answer = parse_answer(std::move(received).value());
  EXPECT_EQ(answer.ip.source, public_ip);
  EXPECT_EQ(answer.ip.destination, client_ip);
  EXPECT_TRUE(answer.tcp.has(netstack::tcp_flag::syn) && answer.tcp.has(netstack::tcp_flag::ack));
  // A SYN uses up one sequence number, so the answer to sequence 1000 acknowledges 1001.
  EXPECT_EQ(answer.tcp.ack, 1001u);
  EXPECT_EQ(counters->received.load(), syn.size());
  // The sender counts a datagram once its send has returned, which can be
  // after the client has it.
  ASSERT_TRUE(runtime.block_on(eventually([this] { return counters->sent.load() > 0; })).ok());
  EXPECT_EQ(counters->sent.load(), answer.packet.size());

  cancel.cancel();
  auto ended = runtime.block_on(async::with_timeout(10s, relay.join()));
  ASSERT_TRUE(ended.ok()) << ended.error().chain();
  // Cancellation is an orderly end and gives success, while a peer that closes gives an error.
  EXPECT_EQ(outcome(*ended), "success");
}

TEST_F(RelayTest, AJournalThatCannotRecordAFlowEndsTheRelayWithItsError) {
  // Room for two session starts (one to measure, one for the relay's
  // session) and not for a flow.
  audit::AuditJournal::begin_session(open(), audit::testing::client()).value();
  uint64_t session_start = open()->used();
  // The measured session start is already in the journal and params_with adds a second. If one
  // took 200 bytes, the limit would be 410 and 10 would be left, too few for a flow's record.
  auto relay = async::spawn(run(params_with(open(365, 2 * session_start + 10))));

  const auto syn = netstack::build_tcp_packet(syn_header, {}, {}, 1);
  ASSERT_TRUE(runtime.block_on(send_all({syn})).ok());
  auto received = runtime.block_on(async::with_timeout(10s, receive_one(client_conn)));
  ASSERT_TRUE(received.ok()) << received.error().chain();
  Answer syn_ack = parse_answer(std::move(received).value());
  // Completes the handshake: the client's sequence has moved from 1000 to 1001 past its SYN, and
  // the relay's SYN is acknowledged by its sequence number plus one.
  netstack::TcpHeader ack{client_ip, public_ip, 40000, 80, 1001, syn_ack.tcp.seq + 1, netstack::tcp_flag::ack, 65535};
  ASSERT_TRUE(runtime.block_on(send_all({netstack::build_tcp_packet(ack, {}, {}, 2)})).ok());

  auto ended = runtime.block_on(async::with_timeout(10s, relay.join()));
  ASSERT_TRUE(ended.ok()) << ended.error().chain();
  // The failure happens in a single flow but must come out as the result of the whole relay, since
  // traffic may not go on unrecorded.
  EXPECT_EQ(outcome(*ended), "Audit storage limit reached; sharing stopped to avoid unrecorded traffic");
  EXPECT_FALSE(cancel.is_cancelled());
}

netstack::Stack build_stack(netstack::Settings settings = {}) {
  auto built = netstack::build(std::move(settings));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(built.ok()) << built.error().chain();
  return std::move(built).value();
}

// The bursts below are scripted, so that their edges fall where a fault
// would show.

TEST_F(RelayTest, BurstsGoInWholeAndInOrderWhereverTheirEdgesFall) {
  netstack::Stack stack = build_stack();
  auto input = std::make_shared<netstack::StackInput>(std::move(stack.input));
  // The destination port serves as a label, so that the order of arrival can be read from the
  // ports at the end.
  auto to = [](uint16_t port, size_t size = 12) {
    std::vector<uint8_t> payload(size, 0x5a);
    return udp_packet(client_ip, public_ip, payload, port);
  };
  // A packet split over three bursts, completed between whole packets; one
  // refused and one unfinished on the way; the end in the middle of a burst.
  const auto split = packet::fragment(to(1, 150), 68);
  ASSERT_EQ(split.size(), 4u);
  const auto held = packet::fragment(to(9, 150), 68);
  const auto refused = udp_packet(client_ip, ipv4(10, 0, 0, 1));
  // Packet 2 goes in from the first burst and 3 from the second. The last piece of packet 1
  // arrives in the third burst, so 1 follows 3 and comes before 4. In the fourth burst 5 still
  // goes in, the empty datagram ends the relay, and 6 is never looked at.
  std::deque<std::vector<ice::Datagram>> bursts{
      {split[0], to(2), held[0], split[1]},
      {to(3), split[2]},
      {refused, split[3], to(4)},
      {to(5), {}, to(6)},
  };
  auto conn = std::make_shared<ScriptedConn>();
  conn->incoming = bursts;
  auto ended = runtime.block_on(forward_from_peer(conn, client_ip, counters, local, input));
  EXPECT_EQ(outcome(ended), "Peer closed");
  // The held fragment counts although its packet stays unfinished. The refused packet and packet 6
  // do not.
  uint64_t expected = held[0].size() + to(2).size() + to(3).size() + to(4).size() + to(5).size();
  for (const auto& piece : split) expected += piece.size();
  EXPECT_EQ(counters->received.load(), expected);

  // Nothing after the end went in: the next datagram is one put in now.
  ASSERT_TRUE(input->put(to(7)).ok());
  auto received = runtime.block_on(async::with_timeout(10s, receive_datagrams(std::move(stack.udp), 6)));
  ASSERT_TRUE(received.ok()) << received.error().chain();
  std::vector<uint16_t> ports;
  for (const auto& d : *received) ports.push_back(d.destination.port);
  EXPECT_EQ(ports, (std::vector<uint16_t>{2, 3, 1, 4, 5, 7}));
}

TEST_F(RelayTest, ABurstWaitsForRoomTowardTheClientInsteadOfLosingAnswers) {
  // Room for two answers, and no timers to send a lost one again.
  netstack::Settings settings;
  settings.output_queue = 2;
  netstack::Stack stack = build_stack(std::move(settings));
  auto input = std::make_shared<netstack::StackInput>(std::move(stack.input));
  std::vector<ice::Datagram> syns;
  for (uint16_t port = 1; port <= 5; ++port) {
    netstack::TcpHeader syn = syn_header;
    // Each SYN has its own source port, which comes back as the destination port of its answer and
    // tells the answers apart.
    syn.source_port = port;
    syns.push_back(netstack::build_tcp_packet(syn, {}, {}, port));
  }
  auto conn = std::make_shared<ScriptedConn>();
  conn->incoming = {syns, {ice::Datagram{}}};
  // Spawned rather than awaited: five answers do not fit a queue of two, so forwarding can finish
  // only while the reader below makes room.
  auto forwarding = async::spawn(forward_from_peer(conn, client_ip, counters, local, input));

  auto take_answers = [](netstack::StackOutput output) -> Task<Result<std::vector<uint16_t>>> {
    std::vector<uint16_t> ports;
    std::vector<std::vector<uint8_t>> packets;
    while (ports.size() < 5) {
      // Takes at most one packet at a time, so room is freed in the smallest steps and the burst
      // has to wait repeatedly.
      auto taking = output.next_batch(packets, 1);
      bool taken = co_await std::move(taking);
      if (!taken) co_return Error("the stack is gone");
      for (auto& p : packets) ports.push_back(parse_answer(std::move(p)).tcp.destination_port);
    }
    co_return ports;
  };
  auto answers = runtime.block_on(async::with_timeout(10s, take_answers(std::move(stack.output))));
  ASSERT_TRUE(answers.ok()) << answers.error().chain();
  EXPECT_EQ(*answers, (std::vector<uint16_t>{1, 2, 3, 4, 5}));
  auto ended = runtime.block_on(async::with_timeout(10s, forwarding.join()));
  ASSERT_TRUE(ended.ok()) << ended.error().chain();
  EXPECT_EQ(outcome(*ended), "Peer closed");
}

TEST_F(RelayTest, PacketsTowardTheClientLeaveInBurstsOfTheLimitInOrder) {
  netstack::Stack stack = build_stack();
  // More than one burst, a few too large for the MTU among them.
  const size_t count = burst_limit + 10;
  auto source_port = [](size_t i) { return static_cast<uint16_t>(1000 + i); };
  // With 28 bytes of headers, 2000 bytes of payload exceed the MTU of 1350 and need two fragments,
  // while 40 bytes fit in one packet.
  auto payload_size = [](size_t i) -> size_t { return i % 16 == 5 ? 2000 : 40; };
  size_t first_burst = 0;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> payload(payload_size(i), static_cast<uint8_t>(i));
    ASSERT_TRUE(stack.udp.send(payload, {public_ip, source_port(i)}, {client_ip, 5353}).ok());
    // The limit counts packets before they are fragmented, so a burst can hold more datagrams than
    // burst_limit. With a limit of 64, say, packets 5, 21, 37 and 53 would be split and the first
    // burst would hold 68.
    if (i < burst_limit) first_burst += payload_size(i) > 1350 - 28 ? 2 : 1;
  }
  // Without its input the stack is gone: the output ends once drained.
  { auto gone = std::move(stack.input); }
  auto conn = std::make_shared<ScriptedConn>();
  auto ended = runtime.block_on(forward_to_peer(conn, counters, 1350, std::move(stack.output)));
  EXPECT_EQ(outcome(ended), "success");

  // The first batch takes burst_limit packets and the second the remaining 10.
  ASSERT_EQ(conn->batch_sizes.size(), 2u);
  EXPECT_EQ(conn->batch_sizes[0], first_burst);
  packet::Reassembler reassembler;
  std::vector<uint16_t> ports;
  uint64_t bytes = 0;
  for (const auto& datagram : conn->sent) {
    bytes += datagram.size();
    std::optional<std::vector<uint8_t>> whole;
    // Bytes 6 and 7 hold the flags and the fragment offset. Both must be tested: the first
    // fragment has offset zero and the last has no more-fragments flag.
    if ((packet::load16(&datagram[6]) & (packet::flag_more_fragments | packet::offset_mask)) != 0) {
      whole = reassembler.push(datagram);
      if (!whole) continue;
    } else {
      whole = datagram;
    }
    // The number of ports collected so far is also the index of this packet, so its size is
    // checked against the one sent at that position.
    EXPECT_EQ(whole->size(), 28 + payload_size(ports.size()));
    // The UDP source port comes right after the 20-byte IP header.
    ports.push_back(packet::load16(&(*whole)[20]));
  }
  std::vector<uint16_t> expected;
  for (size_t i = 0; i < count; ++i) expected.push_back(source_port(i));
  EXPECT_EQ(ports, expected);
  // The bytes were summed per datagram, so the extra IP header of each further fragment is part of
  // the count.
  EXPECT_EQ(counters->sent.load(), bytes);
}

}  // namespace
}  // namespace zandro::proxy
