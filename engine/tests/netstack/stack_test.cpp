// The asynchronous shell: accepting, streams with back-pressure, the end of
// the stack.

#include "netstack/stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "async/timeout.h"
#include "netstack/tcp_segment.h"
#include "packet/ipv4.h"
#include "scripted_peer.h"
#include "support/next_packet.h"

namespace zandro::netstack {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Runs the whole stack in memory: a hand-made client puts raw IPv4 packets into its input half and
// reads the answers from its output half, while the test plays the application on the tcp and udp
// halves. Tests that open a connection through AsyncClient first spawn the runner, then connect,
// then accept, and keep the stack alive in the test's coroutine while other tasks refer to it. The
// client counts its own sequence numbers, but a test must move the client's ack itself. The UDP
// and burst tests work without the runner, and the last test checks the shared memory budget
// alone.
std::optional<TcpSegment> parse_packet(const std::vector<uint8_t>& p) {
  auto ip = packet::parse_ipv4(p);
  if (!ip || ip->protocol != packet::protocol_tcp) return std::nullopt;
  return parse_tcp(std::span<const uint8_t>(p).subspan(ip->header_length), ip->source, ip->destination);
}

// The client side of one connection, speaking through the stack's halves.
class AsyncClient {
 public:
  AsyncClient(Stack& stack) : stack_(stack) {}

  // Sends at the current seq and then moves it past what was sent. SYN and FIN take one sequence
  // number each: the SYN goes out at 5000, the handshake's ACK at 5001, and after 100 bytes the
  // next segment starts at 5101.
  Result<void> put(uint8_t flags, std::span<const uint8_t> payload = {}, const TcpOptions& options = {}) {
    TcpHeader h{client_ip, server_ip, client_port, server_port, seq, ack, flags, 65535};
    auto p = build_tcp_packet(h, options, payload, 1);
    seq += static_cast<uint32_t>(payload.size()) + ((flags & (tcp_flag::syn | tcp_flag::fin)) ? 1 : 0);
    return stack_.input.put(p);
  }

  // The next segment from the stack that carries data or a flag besides
  // ACK (the stack acknowledges the client's first segments one by one),
  // with its payload copied to `data`.
  Task<std::optional<TcpSegment>> next(std::vector<uint8_t>& data) {
    while (true) {
      auto s = co_await next_packet(data);
      // The flags are compared whole, so an empty segment with ACK and another flag, such as FIN,
      // is returned. An absent segment ends the loop too, or a silent stack would keep it going.
      if (!s || !s->payload.empty() || s->flags != tcp_flag::ack) co_return s;
    }
  }

  // Returns nothing in three cases: the deadline passed, the output ended, or the packet did not
  // parse as TCP. The returned segment's payload is a view into last_ and holds until the next
  // call; `data` is a copy that outlasts it.
  Task<std::optional<TcpSegment>> next_packet(std::vector<uint8_t>& data) {
    auto packet = co_await with_deadline(test_support::next_packet(stack_.output));
    if (!packet) co_return std::nullopt;
    last_ = std::move(*packet);
    auto s = parse_packet(last_);
    if (s) data.assign(s->payload.begin(), s->payload.end());
    co_return s;
  }

  // Turns a stack that stays silent into a failed expectation instead of a test that hangs. The
  // caller can't tell a timeout from the end of the output, as both come back as nothing.
  static Task<std::optional<std::vector<uint8_t>>> with_deadline(Task<std::optional<std::vector<uint8_t>>> t) {
    auto wrapped =
        [](Task<std::optional<std::vector<uint8_t>>> inner) -> Task<Result<std::optional<std::vector<uint8_t>>>> {
      // with_timeout works on a task that yields a Result, so the optional is wrapped in one. The
      // inner task is a parameter, not a capture, and so lives in this coroutine's own frame while
      // it is suspended.
      co_return co_await std::move(inner);
    };
    auto r = co_await async::with_timeout(5s, wrapped(std::move(t)));
    if (!r.ok()) co_return std::nullopt;
    co_return std::move(r.value());
  }

  // Does the three-way handshake and leaves seq and ack ready for data. The SYN offers no SACK,
  // and its MSS of 1310 bounds the segments the stack sends back.
  Task<bool> connect() {
    TcpOptions options;
    options.add_mss(1310);
    options.add_window_scale(7);
    if (!put(tcp_flag::syn, {}, options).ok()) co_return false;
    std::vector<uint8_t> data;
    auto syn_ack = co_await next(data);
    if (!syn_ack || !syn_ack->has(tcp_flag::syn)) co_return false;
    // The stack's SYN takes one sequence number, so its first data byte is one further on.
    ack = syn_ack->seq + 1;
    co_return put(tcp_flag::ack).ok();
  }

  uint32_t seq = 5000;
  // The next byte expected from the stack. Each put() carries it, so a test that raises it
  // acknowledges data with the next segment it sends.
  uint32_t ack = 0;

 private:
  Stack& stack_;
  // Owns the bytes behind the segment returned last.
  std::vector<uint8_t> last_;
};

class StackTest : public ::testing::Test {
 protected:
  async::Runtime runtime;

  static Stack make(Settings settings = {}) {
    auto built = build(std::move(settings));
    EXPECT_TRUE(built.ok());
    return std::move(built.value());
  }
};

TEST_F(StackTest, AcceptsEchoesAndCloses) {
  runtime.block_on([]() -> Task<void> {
    Stack stack = make();
    auto runner = async::spawn(async::Runtime::current().worker_executor(), stack.runner.run());
    AsyncClient client(stack);
    EXPECT_TRUE(co_await client.connect());
    auto accepted = co_await stack.tcp.accept();
    if (!accepted) {
      // The ASSERT macros use a plain return, which a coroutine can't contain, so a fatal failure
      // is written out: record it, stop the runner, co_return.
      ADD_FAILURE() << "the stack accepted no connection";
      runner.abort();
      co_return;
    }
    EXPECT_EQ(accepted->source, (SocketAddress{client_ip, client_port}));
    EXPECT_EQ(accepted->destination, (SocketAddress{server_ip, server_port}));

    auto hello = pattern(100);
    EXPECT_TRUE(client.put(tcp_flag::ack | tcp_flag::psh, hello).ok());
    std::vector<uint8_t> buffer(1000);
    auto n = co_await accepted->stream.read(buffer);
    EXPECT_EQ(n.value(), 100u);
    auto written = co_await accepted->stream.write_all(std::span<const uint8_t>(buffer).first(100));
    EXPECT_TRUE(written.ok());
    std::vector<uint8_t> data;
    auto echo = co_await client.next(data);
    EXPECT_TRUE(echo.has_value());
    EXPECT_EQ(data, hello);
    // Nothing is sent yet; the FIN below carries this acknowledgement of the echo.
    client.ack += static_cast<uint32_t>(data.size());

    EXPECT_TRUE(client.put(tcp_flag::ack | tcp_flag::fin).ok());
    auto end = co_await accepted->stream.read(buffer);
    // A read of zero bytes without an error is how the stream reports the client's FIN.
    EXPECT_EQ(end.value(), 0u);
    accepted.reset();  // dropping the stream sends FIN
    bool fin = false;
    // Data sent again may come ahead of the FIN, so a few segments are looked at before giving up.
    for (int i = 0; i < 3 && !fin; ++i) {
      auto s = co_await client.next(data);
      if (!s) break;
      fin = s->has(tcp_flag::fin);
    }
    EXPECT_TRUE(fin);
    // The input half is still open, so the runner is stopped here rather than left to end by
    // itself.
    runner.abort();
  }());
}

TEST_F(StackTest, WriteWaitsForTheClientToAcknowledge) {
  runtime.block_on([]() -> Task<void> {
    // The send buffer keeps its starting size, so that how far the writer
    // gets shows whether it waited.
    Settings fixed;
    // With the maximum equal to the starting size, the buffer has no room to grow.
    fixed.tcp_max_buffer = fixed.tcp_send_buffer;
    Stack stack = make(std::move(fixed));
    auto runner = async::spawn(async::Runtime::current().worker_executor(), stack.runner.run());
    AsyncClient client(stack);
    EXPECT_TRUE(co_await client.connect());
    auto accepted = co_await stack.tcp.accept();
    if (!accepted) {
      ADD_FAILURE() << "the stack accepted no connection";
      runner.abort();
      co_return;
    }
    // The writer's coroutine holds references to this and to the stream, so both must outlive it;
    // the join below sees to that.
    const auto payload = pattern(300000);
    auto writer = async::spawn(async::Runtime::current().worker_executor(),
                               [](TcpStream& stream, const std::vector<uint8_t>& bytes) -> Task<Result<void>> {
                                 co_return co_await stream.write_all(bytes);
                               }(accepted->stream, payload));
    std::vector<uint8_t> received;
    std::vector<uint8_t> data;
    // Set if the writer is done while more than 65536 bytes are still to be received, that is,
    // before 234464 of the 300000 have arrived.
    bool finished_early = false;
    while (received.size() < payload.size()) {
      auto s = co_await client.next(data);
      EXPECT_TRUE(s.has_value());
      if (!s) break;
      // Only the next expected segment is taken. One sent again carries an older number and is
      // skipped, so no byte is counted twice.
      if (s->seq == client.ack) {
        received.insert(received.end(), data.begin(), data.end());
        client.ack += static_cast<uint32_t>(data.size());
      }
      // The writer can only be done once the rest fits the send buffer.
      if (writer.is_finished() && received.size() + 65536 < payload.size()) finished_early = true;
      // Acknowledges when a segment crosses a multiple of 10480 bytes, which is every eighth full
      // segment: at 10480 the remainder 0 is below 1310, at 11790 the remainder 1310 is not. The
      // last bytes are acknowledged as well, whatever the remainder.
      if (received.size() % (size_t{8} * 1310) < data.size() || received.size() == payload.size()) {
        EXPECT_TRUE(client.put(tcp_flag::ack).ok());
      }
    }
    EXPECT_FALSE(finished_early);
    EXPECT_TRUE(received == payload);
    auto done = co_await writer.join();
    // The outer result tells whether the task ran to its end, the inner one whether write_all
    // succeeded.
    EXPECT_TRUE(done.ok() && done->ok());
    runner.abort();
  }());
}

// A reader that waits for readability before it takes a buffer wakes for
// whatever a read would then return: data, the client's FIN, a reset.
TEST_F(StackTest, WaitReadableWakesForWhateverAReadReturns) {
  struct Case {
    const char* name;
    uint8_t flags;
    size_t payload;
    // Whether the read succeeds. A FIN and a reset both bring no bytes, and this is what tells
    // them apart.
    bool read_ok;
    size_t bytes;
  };
  const Case cases[] = {
      {"data", tcp_flag::ack | tcp_flag::psh, 10, true, 10},
      {"FIN", tcp_flag::ack | tcp_flag::fin, 0, true, 0},
      {"reset", tcp_flag::rst, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new stack, since a FIN or a reset ends the connection's input for good. `c`
    // may be passed by reference because block_on returns before the loop moves on.
    runtime.block_on([](const Case& c) -> Task<void> {
      Stack stack = make();
      auto executor = async::Runtime::current().worker_executor();
      auto runner = async::spawn(executor, stack.runner.run());
      AsyncClient client(stack);
      EXPECT_TRUE(co_await client.connect());
      auto accepted = co_await stack.tcp.accept();
      if (!accepted) {
        ADD_FAILURE() << "the stack accepted no connection";
        runner.abort();
        co_return;
      }
      // Nothing has arrived yet, so what ends the wait below is the case's own packet.
      EXPECT_FALSE(accepted->stream.readable());
      // The waiter may begin before or after the packet is put in, and must end in either order.
      // Its own deadline turns a missed wake-up into an error from the join.
      auto waiter = async::spawn(executor, [](TcpStream& stream) -> Task<Result<void>> {
        co_return co_await async::with_timeout(5s, [](TcpStream& s) -> Task<Result<void>> {
          co_await s.wait_readable();
          co_return success();
        }(stream));
      }(accepted->stream));
      EXPECT_TRUE(client.put(c.flags, pattern(c.payload)).ok());
      auto woke = co_await waiter.join();
      EXPECT_TRUE(woke.ok() && woke->ok()) << "the wait did not end";
      EXPECT_TRUE(accepted->stream.readable());
      std::vector<uint8_t> buffer(100);
      auto n = co_await accepted->stream.read(buffer);
      EXPECT_EQ(n.ok(), c.read_ok);
      // A failed read has no value to look at, as in the reset case.
      if (n.ok()) {
        EXPECT_EQ(*n, c.bytes);
      }
      runner.abort();
    }(c));
  }
}

TEST_F(StackTest, EverythingEndsWhenTheInputIsDropped) {
  runtime.block_on([]() -> Task<void> {
    Stack stack = make();
    auto runner = async::spawn(async::Runtime::current().worker_executor(), stack.runner.run());
    AsyncClient client(stack);
    EXPECT_TRUE(co_await client.connect());
    auto accepted = co_await stack.tcp.accept();
    if (!accepted) {
      ADD_FAILURE() << "the stack accepted no connection";
      runner.abort();
      co_return;
    }
    // Leaves a read pending or just served when the input goes away. The buffer lives in the
    // reader's own frame, so it stays valid however long the read takes.
    auto reader =
        async::spawn(async::Runtime::current().worker_executor(), [](TcpStream& stream) -> Task<Result<size_t>> {
          std::vector<uint8_t> buffer(100);
          co_return co_await stream.read(buffer);
        }(accepted->stream));
    EXPECT_TRUE(client.put(tcp_flag::ack | tcp_flag::psh, pattern(10)).ok());
    { StackInput gone = std::move(stack.input); }
    // Packets already queued still come out; then the output ends.
    int drained = 0;
    while (true) {
      auto p = co_await test_support::next_packet(stack.output);
      if (!p) break;
      ++drained;
    }
    // The SYN-ACK was taken during connect(). An acknowledgement of the ten bytes may or may not
    // have been queued before the end, so both none and one pass.
    EXPECT_LE(drained, 1);
    EXPECT_FALSE((co_await stack.tcp.accept()).has_value());
    EXPECT_FALSE((co_await stack.udp.receive()).has_value());
    auto read = co_await reader.join();
    // Only the end of the task is checked: whether the read got the ten bytes or the stack's end
    // depends on which came first.
    EXPECT_TRUE(read.ok());
    std::vector<uint8_t> buffer(10);
    auto after = co_await accepted->stream.read(buffer);
    // An error and not zero bytes, so the application does not take the stack's end for a FIN from
    // the client.
    EXPECT_FALSE(after.ok());
    // No abort here: the runner has to return by itself, and without an error, once the input is
    // gone.
    auto ran = co_await runner.join();
    EXPECT_TRUE(ran.ok() && ran->ok());
  }());
}

TEST_F(StackTest, RunnerDrivesTheTimers) {
  runtime.block_on([]() -> Task<void> {
    Stack stack = make();
    auto runner = async::spawn(async::Runtime::current().worker_executor(), stack.runner.run());
    AsyncClient client(stack);
    EXPECT_TRUE(co_await client.connect());
    auto accepted = co_await stack.tcp.accept();
    if (!accepted) {
      ADD_FAILURE() << "the stack accepted no connection";
      runner.abort();
      co_return;
    }
    std::vector<uint8_t> data;
    // Unacknowledged data is sent again when the timer runs out.
    EXPECT_TRUE((co_await accepted->stream.write_all(pattern(100))).ok());
    auto first = co_await client.next(data);
    // The client never acknowledges the first segment, so the same sequence number must come
    // again, within the five seconds next_packet() waits.
    auto again = co_await client.next(data);
    EXPECT_TRUE(first.has_value() && again.has_value() && first->seq == again->seq);
    runner.abort();
  }());
}

TEST_F(StackTest, UdpBothWays) {
  runtime.block_on([]() -> Task<void> {
    Stack stack = make();
    auto payload = pattern(3000);
    EXPECT_TRUE(stack.udp.send(payload, {server_ip, 53}, {client_ip, 5353}).ok());
    auto packet = co_await test_support::next_packet(stack.output);
    // 3000 bytes of payload, 8 of UDP header and 20 of IPv4 header. A missing packet counts as an
    // empty one and fails on its size.
    EXPECT_EQ(packet.value_or(std::vector<uint8_t>()).size(), 3028u);  // whole: fragmenting is the relay's job
    // The same packet, put back in, arrives at the endpoint.
    EXPECT_TRUE(stack.input.put(packet.value_or(std::vector<uint8_t>())).ok());
    auto datagram = co_await stack.udp.receive();
    EXPECT_TRUE(datagram.has_value());
    if (datagram) {
      EXPECT_EQ(datagram->payload, payload);
      EXPECT_EQ(datagram->source, (SocketAddress{server_ip, 53}));
      EXPECT_EQ(datagram->destination, (SocketAddress{client_ip, 5353}));
    }
    // More than the 16-bit length fields of UDP and IPv4 can express, so send must refuse it.
    std::vector<uint8_t> too_big(70000);
    EXPECT_FALSE(stack.udp.send(too_big, {server_ip, 53}, {client_ip, 5353}).ok());
  }());
}

// A burst in takes what the queue toward the client has room for, waits for
// the rest, and loses nothing.
TEST_F(StackTest, ABurstInWaitsForRoomAndKeepsItsOrder) {
  runtime.block_on([]() -> Task<void> {
    Settings settings;
    // Fewer places than the eight answers to come, so the burst can't go through in one piece.
    settings.output_queue = 3;
    Stack stack = make(std::move(settings));
    // Each SYN is answered at once, so each takes one place in the queue.
    std::vector<std::vector<uint8_t>> syns;
    // The client port numbers the SYNs; it comes back as the destination port of each answer and
    // so shows the order.
    for (uint16_t port = 1; port <= 8; ++port) {
      TcpHeader h{client_ip, server_ip, port, server_port, 1000, 0, tcp_flag::syn, 65535};
      syns.push_back(build_tcp_packet(h, {}, {}, port));
    }
    // The spans point into syns, which must stay unchanged until put_all has been joined.
    std::vector<std::span<const uint8_t>> burst(syns.begin(), syns.end());
    // Spawned and not awaited here: it can't finish until the loop below makes room in the output
    // queue.
    auto putting = async::spawn(async::Runtime::current().worker_executor(), stack.input.put_all(burst));
    std::vector<uint16_t> ports;
    std::vector<std::vector<uint8_t>> out;
    while (ports.size() < syns.size()) {
      auto taking = stack.output.next_batch(out, 64);
      // A batch may hold fewer packets than asked for, so the loop counts answers, not batches.
      // `out` is refilled by each call and does not accumulate.
      if (!co_await std::move(taking)) break;
      for (const auto& p : out) ports.push_back(parse_packet(p).value().destination_port);
    }
    EXPECT_EQ(ports, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    auto put = co_await putting.join();
    EXPECT_TRUE(put.ok() && put->ok());
  }());
}

TEST_F(StackTest, BurstsOutKeepTheOrderAndEndWithTheStack) {
  runtime.block_on([]() -> Task<void> {
    Settings settings;
    settings.output_queue = 3;
    Stack stack = make(std::move(settings));
    // Each SYN is answered at once, so each takes one place in the queue.
    std::vector<std::vector<uint8_t>> syns;
    for (uint16_t port = 1; port <= 5; ++port) {
      TcpHeader h{client_ip, server_ip, port, server_port, 1000, 0, tcp_flag::syn, 65535};
      syns.push_back(build_tcp_packet(h, {}, {}, port));
    }
    std::vector<std::vector<uint8_t>> out;
    // Reads whatever batch `out` holds at the time of the call.
    auto answered = [&out] {
      std::vector<uint16_t> ports;
      ports.reserve(out.size());
      for (const auto& p : out) ports.push_back(parse_packet(p).value().destination_port);
      return ports;
    };

    // Three answers fill the queue. The batch of two leaves one behind, so the next two SYNs fit
    // again: 1 + 2 = 3.
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(stack.input.put(syns[i]).ok());
    EXPECT_TRUE(co_await stack.output.next_batch(out, 2));
    EXPECT_EQ(answered(), (std::vector<uint16_t>{1, 2}));
    for (size_t i = 3; i < 5; ++i) EXPECT_TRUE(stack.input.put(syns[i]).ok());
    // Asking for 64 does not wait for 64; the three queued answers come at once, the one left over
    // first.
    EXPECT_TRUE(co_await stack.output.next_batch(out, 64));
    EXPECT_EQ(answered(), (std::vector<uint16_t>{3, 4, 5}));
    { StackInput gone = std::move(stack.input); }
    EXPECT_FALSE(co_await stack.output.next_batch(out, 64));
    // The ended output also clears the batch, which still held three packets from the call before.
    EXPECT_TRUE(out.empty());
  }());
}

TEST(MemoryBudgetTest, AdmitsOnlyWithinItsLimitFromManyThreadsAndCountsBackToZero) {
  MemoryBudget budget(size_t{64} * 4096);
  // Bytes a connection may always hold count even past the limit, and
  // nothing more is admitted until the count is back below it.
  budget.take(size_t{63} * 4096);
  // Reaching the limit exactly, 64 units of 4096 bytes, is allowed; one byte more is not.
  EXPECT_TRUE(budget.try_take(4096));
  EXPECT_FALSE(budget.try_take(1));
  budget.take(4096);
  // The count stands at 65 units of 64, and the room is reported as zero instead of wrapping below
  // it.
  EXPECT_EQ(budget.room(), 0u);
  EXPECT_FALSE(budget.try_take(1));
  // Back to 63 units, so one more fits. That makes 64, which the next give returns in full.
  budget.give(size_t{2} * 4096);
  EXPECT_TRUE(budget.try_take(4096));
  budget.give(size_t{64} * 4096);
  EXPECT_EQ(budget.used(), 0u);

  // Stacks on other threads draw on it at once.
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // A refused take has added nothing to the count, so it must not be given back.
        if (!budget.try_take(size_t{4096} * 3)) continue;
        if (budget.used() > budget.limit()) over = true;
        budget.give(size_t{4096} * 3);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over);
  // Each thread gave back what it took, so the count is zero only if no concurrent update was
  // lost.
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace zandro::netstack
