// TCP through the stack's core, driven by a scripted client on a fake clock.

#include <gtest/gtest.h>

#include "netstack/core.h"
#include "packet/bytes.h"
#include "scripted_peer.h"

namespace zandro::netstack {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr auto round_trip = 40ms;
constexpr size_t base_buffer = 65536;
constexpr size_t max_buffer = size_t{4} << 20;

class TcpTest : public ::testing::Test {
 protected:
  explicit TcpTest(Settings settings = test_settings()) : core(std::move(settings)) {}

  Core core;
  ScriptedPeer peer{core};

  uint32_t open(const SynOptions& options = {}, Clock::duration round_trip = {}) {
    auto id = peer.connect(options, round_trip);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }

  std::vector<uint8_t> read_all(uint32_t id) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(4096);
    while (true) {
      auto r = core.read(id, buffer, peer.now);
      if (r.status != IoStatus::done || r.bytes == 0) break;
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(r.bytes));
    }
    return out;
  }

  const Connection& conn(uint32_t id) { return *core.connection(id); }

  // The writer fills the send buffer while the link takes what the stack
  // sends (or, when the link does not keep up, only once the buffer is
  // full); the bytes written. The segments sent go to `sent`.
  size_t fill_send_buffer(uint32_t id, std::vector<Sent>& sent, bool link_keeps_up = true) {
    static const auto block = pattern(size_t{1} << 20);
    auto take = [&] {
      for (auto& s : data_segments(peer.take())) sent.push_back(std::move(s));
    };
    size_t written = 0;
    if (link_keeps_up) take();
    for (IoResult r; (r = core.write(id, block, peer.now)).status == IoStatus::done;) {
      written += r.bytes;
      if (link_keeps_up) take();
    }
    take();
    return written;
  }

  // `delay` later the client acknowledges every second segment of `sent`;
  // each acknowledgement lets more out.
  void acknowledge_every_second(const std::vector<Sent>& sent, Clock::duration delay = round_trip) {
    peer.advance(delay);
    for (size_t k = 1; k < sent.size() + 1; k += 2) {
      const auto& s = sent[std::min(k, sent.size() - 1)];
      peer.ack = s.tcp.seq + static_cast<uint32_t>(s.tcp.payload.size());
      peer.send_ack();
    }
  }

  static std::vector<Sent> data_segments(const std::vector<Sent>& sent) {
    std::vector<Sent> out;
    for (const auto& s : sent) {
      if (!s.tcp.payload.empty()) out.push_back(s);
    }
    return out;
  }
};

// ---- Handshake ----------------------------------------------------------------

struct HandshakeCase {
  const char* name;
  SynOptions syn;
  uint32_t send_mss;
  bool window_scale;
  bool sack;
  size_t max_buffer = size_t{4} << 20;
  uint8_t shift = 7;  // what the largest buffer needs
};

Settings with_max_buffer(size_t max_buffer) {
  auto settings = test_settings();
  settings.tcp_max_buffer = max_buffer;
  return settings;
}

// Buffers that keep their starting size.
class FixedBufferTest : public TcpTest {
 protected:
  FixedBufferTest() : TcpTest(with_max_buffer(65536)) {}
};

class HandshakeTest : public TcpTest, public ::testing::WithParamInterface<HandshakeCase> {
 protected:
  HandshakeTest() : TcpTest(with_max_buffer(GetParam().max_buffer)) {}
};

TEST_P(HandshakeTest, AnswersWithOptionsItCanHonour) {
  const auto& c = GetParam();
  uint32_t id = open(c.syn);
  const auto& syn_ack = peer.syn_ack.tcp;
  EXPECT_EQ(syn_ack.ack, 1001u);
  EXPECT_EQ(syn_ack.mss, 1310);  // the MTU of 1350 less 40
  EXPECT_EQ(syn_ack.window_scale.has_value(), c.window_scale);
  if (c.window_scale) {
    EXPECT_EQ(*syn_ack.window_scale, c.shift);
  }
  EXPECT_EQ(syn_ack.sack_permitted, c.sack);
  EXPECT_EQ(syn_ack.window, 65535);  // never scaled in a SYN
  EXPECT_EQ(conn(id).send_mss(), c.send_mss);
  EXPECT_EQ(conn(id).state(), TcpState::established);
  const uint8_t shift = c.window_scale ? c.shift : 0;

  // Data goes out in segments of the negotiated size, offering the starting
  // buffer, however far it may grow.
  ASSERT_EQ(core.write(id, pattern(5000), peer.now).status, IoStatus::done);
  auto sent = data_segments(peer.take());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(uint32_t{sent[0].tcp.window} << shift, c.window_scale ? 65536u : 65535u);
  for (const auto& s : sent) {
    EXPECT_LE(s.tcp.payload.size(), c.send_mss);
    EXPECT_LE(s.packet.size(), 1350u);
  }
  // The full receive buffer is on offer once scaling is agreed, to a unit
  // of the scale.
  peer.ack_all(sent);
  peer.take();
  peer.send_data(pattern(10));
  peer.advance(50ms);
  auto ack = peer.take();
  ASSERT_EQ(ack.size(), 1u);
  uint32_t offered = uint32_t{ack[0].tcp.window} << shift;
  EXPECT_GE(offered + 10 + (1u << shift), 65536u);
  EXPECT_LE(offered + 10, 65536u);
  if (c.window_scale) {
    EXPECT_LT(ack[0].tcp.window, 32769);
  }
}

INSTANTIATE_TEST_SUITE_P(Options, HandshakeTest,
                         ::testing::Values(HandshakeCase{"all", {1460, 7, true}, 1310, true, true},
                                           HandshakeCase{
                                               "none", {std::nullopt, std::nullopt, false}, 536, false, false},
                                           HandshakeCase{"small_mss", {1200, 2, false}, 1200, true, false},
                                           // Without growth, 65,536 bytes need one shift.
                                           HandshakeCase{"fixed_buffer", {1460, 7, true}, 1310, true, true, 65536, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpTest, AClientAskingForTinySegmentsGetsTheSmallestTheStackSends) {
  // One byte a segment would multiply the packets sent per byte forty-fold.
  uint32_t id = open({1, 7, true});
  EXPECT_EQ(conn(id).send_mss(), 48u);
  ASSERT_EQ(core.write(id, pattern(480), peer.now).status, IoStatus::done);
  auto sent = data_segments(peer.take());
  ASSERT_FALSE(sent.empty());
  for (const auto& s : sent) EXPECT_EQ(s.tcp.payload.size(), 48u);
}

TEST_F(TcpTest, RepeatsTheSynAckForARepeatedSynAndGivesUp) {
  TcpOptions options;
  options.add_mss(1460);
  peer.send(tcp_flag::syn, {}, options);
  auto first = peer.take();
  ASSERT_EQ(first.size(), 1u);
  peer.send(tcp_flag::syn, {}, options);
  auto again = peer.take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].tcp.seq, first[0].tcp.seq);
  // Unanswered, it is sent again with back-off, then forgotten.
  int resent = 0;
  for (int i = 0; i < 100 && core.connection_count() > 0; ++i) {
    peer.advance(1s);
    resent += static_cast<int>(peer.take().size());
  }
  EXPECT_EQ(resent, tcp_timing::max_syn_ack_retransmissions);
  EXPECT_EQ(core.pending_count(), 0u);
}

TEST_F(TcpTest, InitialSequenceNumbersDifferPerConnectionAndKey) {
  auto isn = [](std::array<uint64_t, 2> key, uint16_t port) {
    Core c(test_settings(), key);
    ScriptedPeer p(c, port);
    p.connect();
    return p.syn_ack.tcp.seq;
  };
  EXPECT_NE(isn({1, 2}, 1000), isn({1, 2}, 1001));
  EXPECT_NE(isn({1, 2}, 1000), isn({3, 4}, 1000));
}

TEST_F(TcpTest, ASynBeyondThePendingBoundIsLeftForTheClientsRetry) {
  auto settings = test_settings();
  settings.tcp_input_queue = 4;
  Core small(settings);
  std::vector<uint32_t> syn_acks;
  for (uint16_t port = 1; port <= 4; ++port) {
    ScriptedPeer p(small, port);
    p.send(tcp_flag::syn);
    auto reply = p.take();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_TRUE(reply[0].has(tcp_flag::syn) && reply[0].has(tcp_flag::ack)) << port;
    syn_acks.push_back(reply[0].tcp.seq);
  }
  ScriptedPeer late(small, 5);
  late.send(tcp_flag::syn);
  EXPECT_TRUE(late.take().empty()) << "refused instead of left for the client's retry";
  EXPECT_EQ(small.pending_count(), 4u);
  EXPECT_EQ(small.connection_count(), 4u);

  // Once the application takes a connection, the retried SYN gets one.
  ScriptedPeer first(small, 1);
  first.seq += 1;
  first.ack = syn_acks[0] + 1;
  first.send_ack();
  ASSERT_TRUE(small.pop_accepted());
  EXPECT_TRUE(late.connect());
}

TEST_F(TcpTest, SegmentsForNoConnectionAreReset) {
  peer.seq = 777;
  peer.ack = 888;
  peer.send(tcp_flag::ack, pattern(10));
  auto reply = peer.take();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_TRUE(reply[0].has(tcp_flag::rst));
  EXPECT_EQ(reply[0].tcp.seq, 888u);
  peer.send(tcp_flag::rst);
  EXPECT_TRUE(peer.take().empty());
}

// ---- Receiving ----------------------------------------------------------------

TEST_F(TcpTest, AcknowledgesEverySecondSegmentOrAfterTheDelay) {
  uint32_t id = open();
  // The first segments are acknowledged one by one: the client's start
  // waits on them.
  for (int i = 0; i < tcp_timing::quick_acks; ++i) {
    peer.send_data(pattern(100));
    auto ack = peer.take();
    ASSERT_EQ(ack.size(), 1u) << i;
    EXPECT_EQ(ack[0].tcp.ack, peer.seq);
  }
  peer.send_data(pattern(1000));
  EXPECT_TRUE(peer.take().empty());
  peer.advance(39ms);
  EXPECT_TRUE(peer.take().empty());
  peer.advance(2ms);
  auto delayed = peer.take();
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_EQ(delayed[0].tcp.ack, peer.seq);
  peer.send_data(pattern(1000));
  peer.send_data(pattern(1000));
  auto immediate = peer.take();
  ASSERT_EQ(immediate.size(), 1u);
  EXPECT_EQ(immediate[0].tcp.ack, peer.seq);
  EXPECT_EQ(read_all(id).size(), 3000u + tcp_timing::quick_acks * 100);
}

TEST_F(TcpTest, WakesTheReaderAtAPushAQuarterBufferOrAfterAShortWait) {
  uint32_t id = open();
  Events events;
  auto reader_woken = [&] {
    core.take_events(events);
    return std::find(events.streams.begin(), events.streams.end(), id) != events.streams.end();
  };
  reader_woken();
  peer.send_data(pattern(1000));
  EXPECT_FALSE(reader_woken());
  peer.advance(tcp_timing::reader_batch);
  EXPECT_TRUE(reader_woken());
  peer.send_data(pattern(1000), tcp_flag::psh);
  EXPECT_TRUE(reader_woken());
  read_all(id);
  for (int i = 0; i < 12; ++i) peer.send_data(pattern(1310));
  EXPECT_FALSE(reader_woken());
  for (int i = 0; i < 2; ++i) peer.send_data(pattern(1310));  // past 16 KiB
  EXPECT_TRUE(reader_woken());
}

TEST_F(TcpTest, HoldsOutOfOrderDataReportsItAndDeliversInOrder) {
  uint32_t id = open();
  auto data = pattern(4000);
  auto part = [&](size_t from, size_t n) { return std::span<const uint8_t>(data).subspan(from, n); };
  uint32_t base = peer.seq;
  peer.send(tcp_flag::ack, part(2000, 1000), {}, base + 2000);
  peer.send(tcp_flag::ack, part(1000, 500), {}, base + 1000);
  auto dup = peer.take();
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[1].tcp.ack, base);
  // The SACK option reports the held ranges, the one touched last first.
  const auto& p = dup[1].packet;
  auto options = std::span<const uint8_t>(p).subspan(40, dup[1].tcp.payload.data() - p.data() - 40);
  std::vector<uint8_t> expected_sack = {5, 18};
  auto found = std::search(options.begin(), options.end(), expected_sack.begin(), expected_sack.end());
  ASSERT_NE(found, options.end());
  EXPECT_EQ(packet::load32(&*(found + 2)), base + 1000);
  EXPECT_EQ(packet::load32(&*(found + 6)), base + 1500);
  EXPECT_EQ(packet::load32(&*(found + 10)), base + 2000);
  EXPECT_EQ(packet::load32(&*(found + 14)), base + 3000);
  EXPECT_TRUE(read_all(id).empty());

  // Duplicates and overlaps change nothing; the hole's data releases it all.
  peer.send(tcp_flag::ack, part(2500, 1500), {}, base + 2500);
  peer.send(tcp_flag::ack, part(0, 1200), {}, base);
  peer.send(tcp_flag::ack, part(0, 1200), {}, base);
  auto acks = peer.take();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().tcp.ack, base + 1500);
  peer.send(tcp_flag::ack, part(1400, 700), {}, base + 1400);
  acks = peer.take();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().tcp.ack, base + 4000);
  EXPECT_EQ(read_all(id), data);
}

// RFC 2018: the block holding the latest segment first, then those touched
// most recently; RFC 2883: a segment that came twice is reported first.
TEST_F(TcpTest, ReportsADuplicateFirstThenTheRangesTouchedLatest) {
  open();
  uint32_t base = peer.seq;
  auto blocks_of = [&](const std::vector<Sent>& acks) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const auto& last = acks.back().tcp;
    for (const SackBlock& b : last.sack_blocks()) out.emplace_back(b.left - base, b.right - base);
    return out;
  };
  using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;
  auto data = pattern(100);
  for (uint32_t at : {2000u, 3000u, 4000u, 5000u, 6000u}) peer.send(tcp_flag::ack, data, {}, base + at);
  EXPECT_EQ(blocks_of(peer.take()), (Blocks{{6000, 6100}, {5000, 5100}, {4000, 4100}, {3000, 3100}}));
  peer.send(tcp_flag::ack, data, {}, base + 3100);
  EXPECT_EQ(blocks_of(peer.take()), (Blocks{{3000, 3200}, {6000, 6100}, {5000, 5100}, {4000, 4100}}));
  peer.send(tcp_flag::ack, data, {}, base + 4000);
  EXPECT_EQ(blocks_of(peer.take()), (Blocks{{4000, 4100}, {4000, 4100}, {3000, 3200}, {6000, 6100}}));
  // Below the next expected byte too; the report goes once.
  peer.send(tcp_flag::ack, pattern(1000), {}, base);
  peer.take();
  peer.send(tcp_flag::ack, pattern(1000), {}, base);
  EXPECT_EQ(blocks_of(peer.take()).front(), (std::pair<uint32_t, uint32_t>{0, 1000}));
  peer.send(tcp_flag::ack, data, {}, base + 7000);
  EXPECT_EQ(blocks_of(peer.take()).front(), (std::pair<uint32_t, uint32_t>{7000, 7100}));
}

TEST_F(TcpTest, HoldsEveryRangeInTheWindowAndDeliversThemInOrder) {
  uint32_t id = open();
  uint32_t base = peer.seq;
  const auto data = pattern(60000);
  auto part = [&](uint32_t from) { return std::span<const uint8_t>(data).subspan(from, 300); };
  // Every other piece first: 100 ranges beyond 100 holes, then the holes.
  for (uint32_t at = 300; at < 60000; at += 600) peer.send(tcp_flag::ack, part(at), {}, base + at);
  for (uint32_t at = 0; at < 60000; at += 600) peer.send(tcp_flag::ack, part(at), {}, base + at);
  auto acks = peer.take();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().tcp.ack, base + 60000);
  EXPECT_EQ(read_all(id), data);
}

TEST_F(FixedBufferTest, WindowClosesWhileUnreadAndReopensWhenRead) {
  uint32_t id = open();
  auto chunk = pattern(1310);
  for (int i = 0; i < 51; ++i) peer.send_data(chunk);  // 66,810 bytes offered; the window holds 65,536
  peer.advance(50ms);
  auto acks = peer.take();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().tcp.window, 0);
  EXPECT_EQ(acks.back().tcp.ack - 1001, 65536u);
  // A probe into the closed window gets the same answer.
  peer.send(tcp_flag::ack, pattern(1), {}, acks.back().tcp.ack);
  auto probe = peer.take();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].tcp.window, 0);
  std::vector<uint8_t> buffer(1000);
  ASSERT_EQ(core.read(id, buffer, peer.now).bytes, 1000u);
  EXPECT_TRUE(peer.take().empty());  // too little to announce
  std::vector<uint8_t> more(3000);
  ASSERT_EQ(core.read(id, more, peer.now).bytes, 3000u);
  auto update = peer.take();
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(uint32_t{update[0].tcp.window} << 1, 4000u);
}

TEST_F(TcpTest, SendsFinToTheReaderAndIgnoresDataAfterIt) {
  uint32_t id = open();
  peer.send_data(pattern(100));
  peer.send_fin();
  auto acks = peer.take();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().tcp.ack, peer.seq);
  peer.send_data(pattern(50));
  EXPECT_EQ(read_all(id).size(), 100u);
  std::vector<uint8_t> buffer(10);
  EXPECT_EQ(core.read(id, buffer, peer.now).status, IoStatus::end);
  EXPECT_EQ(conn(id).state(), TcpState::close_wait);
}

TEST_F(TcpTest, FinBeyondAHoleWaitsForTheHole) {
  uint32_t id = open();
  uint32_t base = peer.seq;
  auto data = pattern(200);
  peer.send(tcp_flag::ack | tcp_flag::fin, std::span<const uint8_t>(data).subspan(100), {}, base + 100);
  EXPECT_EQ(conn(id).state(), TcpState::established);
  peer.send(tcp_flag::ack, std::span<const uint8_t>(data).first(100), {}, base);
  EXPECT_EQ(conn(id).state(), TcpState::close_wait);
  EXPECT_EQ(read_all(id), data);
}

// ---- Sending ------------------------------------------------------------------

TEST_F(TcpTest, RetransmitsWithBackOffThenGivesUp) {
  uint32_t id = open();
  ASSERT_EQ(core.write(id, pattern(100), peer.now).status, IoStatus::done);
  ASSERT_EQ(peer.take().size(), 1u);
  std::vector<Clock::duration> gaps;
  Time last = peer.now;
  for (int i = 0; i < 6000 && conn(id).state() == TcpState::established; ++i) {
    peer.advance(100ms);
    auto sent = peer.take();
    if (sent.empty()) continue;
    if (sent[0].has(tcp_flag::rst)) break;
    gaps.push_back(peer.now - last);
    last = peer.now;
  }
  ASSERT_EQ(gaps.size(), static_cast<size_t>(tcp_timing::max_retransmissions));
  // The handshake measured the round trip (none here): the least timeout.
  EXPECT_EQ(gaps[0], tcp_timing::min_rto);
  for (size_t i = 1; i < gaps.size(); ++i) {
    EXPECT_EQ(gaps[i], std::min<Clock::duration>(2 * gaps[i - 1], 60s)) << i;
  }
  std::vector<uint8_t> buffer(10);
  EXPECT_EQ(core.read(id, buffer, peer.now).status, IoStatus::timed_out);
  EXPECT_EQ(core.write(id, pattern(1), peer.now).status, IoStatus::timed_out);
}

TEST_F(TcpTest, RoundTripTimeShortensTheTimeout) {
  uint32_t id = open();
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(core.write(id, pattern(100), peer.now).status, IoStatus::done);
    auto sent = peer.take();
    peer.now += 10ms;
    peer.ack_all(sent);
  }
  EXPECT_EQ(conn(id).rto(), tcp_timing::min_rto);
}

// ---- SACK recovery ----------------------------------------------------------------

// A connection with a 40 ms round trip, measured in the handshake, whose
// segments are numbered from the first one sent.
class SackTest : public TcpTest {
 protected:
  static constexpr uint32_t mss = 1310;
  uint32_t id = 0;
  uint32_t base = 0;

  // Queues `segments` of data and lets `out` of them leave (the pacer
  // spreads them); the client holds none yet.
  void start(size_t segments, size_t out, bool sack = true) {
    id = open({.sack_permitted = sack}, round_trip);
    ASSERT_EQ(core.write(id, pattern(segments * mss), peer.now).status, IoStatus::done);
    std::vector<Sent> sent;
    for (int i = 0; i < 100 && sent.size() < out; ++i) {
      for (auto& s : data_segments(peer.take())) sent.push_back(std::move(s));
      if (sent.size() < out) peer.advance(1ms);
    }
    ASSERT_GE(sent.size(), out);
    base = sent.at(0).tcp.seq;
    peer.ack = base;
  }
  SackBlock segs(uint32_t first, uint32_t end) const { return {base + first * mss, base + end * mss}; }
  // The client acknowledges up to segment `acked` and reports `blocks`; the
  // segments the stack sends in answer (within `settle`, as the pacer lets
  // them out), as numbers from base.
  std::vector<uint32_t> report(uint32_t acked, std::vector<SackBlock> blocks, Clock::duration settle = 3ms) {
    peer.ack = base + acked * mss;
    TcpOptions options;
    options.add_sack(blocks);
    peer.send(tcp_flag::ack, {}, options);
    auto out = numbers(peer.take());
    for (uint32_t n : wait(settle)) out.push_back(n);
    return out;
  }
  std::vector<uint32_t> numbers(const std::vector<Sent>& sent) const {
    std::vector<uint32_t> out;
    for (const auto& s : data_segments(sent)) out.push_back((s.tcp.seq - base) / mss);
    return out;
  }
  // Moves the clock; the segments sent meanwhile.
  std::vector<uint32_t> wait(Clock::duration d) {
    std::vector<uint32_t> out;
    for (auto step = 1ms; d > Clock::duration::zero(); d -= step) {
      peer.advance(std::min<Clock::duration>(step, d));
      for (uint32_t n : numbers(peer.take())) out.push_back(n);
    }
    return out;
  }
  static bool contains(const std::vector<uint32_t>& v, uint32_t n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  }
};

TEST_F(SackTest, WithoutSackThreeDuplicatesAndPartialAcknowledgementsResendTheHoles) {
  start(10, 10, false);
  peer.advance(round_trip);
  // Segments 0 and 2 are lost: the client acknowledges nothing new.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(report(0, {}).empty());
  EXPECT_EQ(report(0, {}), std::vector<uint32_t>{0});
  EXPECT_TRUE(conn(id).in_recovery());
  // A partial acknowledgement resends the next hole at once (RFC 6582).
  auto answer = report(2, {});
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], 2u);
  // The full acknowledgement ends recovery.
  report(10, {});
  EXPECT_FALSE(conn(id).in_recovery());
}

// RACK (RFC 8985): a segment is lost once one sent after it is delivered
// and the round trip plus a reordering window has passed since it left.
TEST_F(SackTest, AHoleIsTakenAsLostByTimeNotByCount) {
  start(40, 10);
  peer.advance(round_trip);
  // One segment reported beyond the hole: it may be reordering. The hole
  // goes again a quarter of the least round trip later, by RACK's timer.
  auto answer = report(0, {segs(1, 2)}, 0ms);
  EXPECT_FALSE(contains(answer, 0));
  auto later = wait(round_trip / 4 - 1ms);
  EXPECT_FALSE(contains(later, 0));
  later = wait(2ms);
  EXPECT_TRUE(contains(later, 0));
  EXPECT_TRUE(conn(id).in_recovery());
}

TEST_F(SackTest, ThreeSegmentsBeyondAHoleMakeItLostAtOnceAndEachHoleGoesOnce) {
  start(40, 10);
  peer.advance(round_trip);
  report(0, {segs(1, 2)});
  report(0, {segs(1, 3)});
  auto answer = report(0, {segs(1, 4)});
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], 0u);
  // Segment 5 is lost too: reported beyond once 6 arrives, sent before it.
  answer = report(0, {segs(6, 7), segs(1, 5)});
  EXPECT_TRUE(contains(answer, 5));
  // Nothing goes twice while the reports go on.
  std::vector<uint32_t> all = answer;
  for (uint32_t end = 8; end <= 10; ++end) {
    for (uint32_t n : report(0, {segs(6, end), segs(1, 5)})) all.push_back(n);
  }
  for (uint32_t n : all) EXPECT_GE(n, 5u) << "resent " << n;
  EXPECT_EQ(std::count(all.begin(), all.end(), 5u), 1);
  // Once everything below the recovery point is in, recovery ends.
  for (uint32_t n : report(10, {})) all.push_back(n);
  uint32_t highest = *std::max_element(all.begin(), all.end());
  report(highest + 1, {});
  EXPECT_FALSE(conn(id).in_recovery());
}

TEST_F(SackTest, ReorderingSeenWidensTheWindowAndDuplicateReportsWidenItFurther) {
  start(200, 10);
  peer.advance(round_trip);
  // How long a hole with three segments reported beyond it waits before it
  // goes again.
  auto wait_for_resend = [&](uint32_t hole) -> Clock::duration {
    if (contains(report(hole, {segs(hole + 1, hole + 4)}, 0ms), hole)) return 0ms;
    for (auto waited = 0ms; waited < round_trip; ++waited) {
      if (contains(wait(1ms), hole)) return waited + 1ms;
    }
    return round_trip;
  };
  // Until reordering shows, not at all.
  EXPECT_EQ(wait_for_resend(0), 0ms);
  report(4, {});
  // Segment 6 overtakes 4 and 5, which were never sent again: reordering.
  report(4, {segs(6, 7)}, 0ms);
  report(7, {}, 0ms);
  // Now the hole waits for the reordering window, a quarter of the least
  // round trip.
  auto window = wait_for_resend(7);
  EXPECT_GE(window, round_trip / 4 - 5ms);
  EXPECT_LE(window, round_trip / 4 + 1ms);
  // The original arrives, then the copy: the client reports it twice, and
  // the window widens by as much again.
  report(11, {});
  report(11, {segs(7, 8)});
  EXPECT_GE(wait_for_resend(11), window + round_trip / 4 - 2ms);
}

TEST_F(SackTest, TimeoutResendsHolesButNotWhatTheClientHoldsAndDropsTheBackOffOnNewAcks) {
  start(10, 10);
  ASSERT_EQ(conn(id).rto(), tcp_timing::min_rto);
  // The client holds segments 1 and 2 and nothing else arrives; the tail
  // loss probe resends the last segment, with no answer either.
  EXPECT_TRUE(report(0, {segs(1, 3)}).empty());
  auto resent = wait(tcp_timing::min_rto);
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(resent[0], 0u);
  EXPECT_FALSE(contains(resent, 1));
  EXPECT_FALSE(contains(resent, 2));
  EXPECT_EQ(conn(id).rto(), 2 * tcp_timing::min_rto);
  // Segment 0 gets through: no round-trip sample (it was sent twice), yet
  // the timeout returns to what the round trip says.
  auto answer = report(3, {});
  EXPECT_EQ(conn(id).rto(), tcp_timing::min_rto);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], 3u);
}

// RFC 8985, section 7: the last segments of a flight are lost, and nothing
// follows that RACK could find them by. Two round trips later the last
// segment goes again, long before the retransmission timeout.
TEST_F(SackTest, ATailLossProbeResendsTheLastSegmentAfterTwoRoundTrips) {
  start(10, 10);
  peer.advance(round_trip);
  EXPECT_TRUE(report(8, {}).empty());
  auto probe = wait(2 * round_trip + 2ms);
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0], 9u);
  // The probe's report, a round trip later, shows segment 8 missing, sent
  // long before the probe: RACK resends it at once.
  peer.advance(round_trip);
  EXPECT_TRUE(contains(report(8, {segs(9, 10)}), 8));
}

TEST_F(SackTest, DuplicateReportOfEveryResentSegmentUndoesTheRecovery) {
  start(40, 10);
  peer.advance(round_trip);
  report(0, {segs(1, 2)});
  report(0, {segs(1, 3)});
  ASSERT_TRUE(contains(report(0, {segs(1, 4)}), 0));
  ASSERT_TRUE(conn(id).in_recovery());
  // The original arrives, then the copy: the client reports it twice.
  report(4, {});
  report(4, {segs(0, 1)});
  EXPECT_FALSE(conn(id).in_recovery());
}

// Karn's rule leaves a connection without any round trip measured when its
// SYN-ACK went twice and its first data went twice too (here by the
// timeout, as a stalled stack would resend it). The client then reports the
// copy (D-SACK), which widens the reordering window: the window must still
// come out of a least round trip not yet measured without overflowing, which
// the sanitizers stop the whole process at.
TEST_F(SackTest, ADuplicateReportBeforeAnyRoundTripIsMeasuredLeavesTheConnectionWorking) {
  TcpOptions options;
  options.add_mss(mss);
  options.add_sack_permitted();
  peer.send(tcp_flag::syn, {}, options);
  peer.send(tcp_flag::syn, {}, options);
  auto syn_acks = peer.take();
  ASSERT_EQ(syn_acks.size(), 2u);
  peer.seq += 1;
  peer.ack = syn_acks[0].tcp.seq + 1;
  peer.send_ack();
  auto accepted = core.pop_accepted();
  ASSERT_TRUE(accepted.has_value());
  id = accepted->id;

  ASSERT_EQ(core.write(id, pattern(100), peer.now).status, IoStatus::done);
  auto first = data_segments(peer.take());
  ASSERT_EQ(first.size(), 1u);
  peer.advance(tcp_timing::initial_rto);
  ASSERT_EQ(data_segments(peer.take()).size(), 1u);
  uint32_t end = first[0].tcp.seq + 100;
  // The original's acknowledgement, then the copy's with its D-SACK.
  peer.ack = end;
  peer.send_ack();
  TcpOptions duplicate;
  duplicate.add_sack(std::vector<SackBlock>{{first[0].tcp.seq, end}});
  peer.send(tcp_flag::ack, {}, duplicate);
  peer.take();

  ASSERT_EQ(conn(id).state(), TcpState::established);
  ASSERT_EQ(core.write(id, pattern(100), peer.now).status, IoStatus::done);
  EXPECT_EQ(data_segments(peer.take()).size(), 1u);
}

TEST_F(TcpTest, ProbesAZeroWindowUntilItOpens) {
  uint32_t id = open();
  ASSERT_EQ(core.write(id, pattern(3000), peer.now).status, IoStatus::done);
  auto sent = peer.take();
  peer.window = 0;
  peer.ack = sent[0].tcp.seq + 1000;
  peer.send_ack();
  // Nothing in flight past the acknowledged part would fit: the rest waits.
  peer.ack = sent.back().tcp.seq + static_cast<uint32_t>(sent.back().tcp.payload.size());
  peer.send_ack();
  ASSERT_EQ(core.write(id, pattern(500), peer.now).status, IoStatus::done);
  EXPECT_TRUE(peer.take().empty());
  int probes = 0;
  for (int i = 0; i < 40; ++i) {
    peer.advance(1s);
    for (const auto& s : peer.take()) {
      EXPECT_TRUE(s.tcp.payload.empty());
      EXPECT_EQ(s.tcp.seq, peer.ack - 1);
      ++probes;
      peer.send_ack();  // still closed
      peer.take();
    }
  }
  EXPECT_GE(probes, 3);
  EXPECT_LE(probes, 20);  // backed off
  EXPECT_EQ(conn(id).state(), TcpState::established);
  peer.window = 65535;
  peer.send_ack();
  auto data = data_segments(peer.take());
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].tcp.payload.size(), 500u);
}

TEST_F(TcpTest, WriteTakesOnlyWhatTheSendBufferHolds) {
  uint32_t id = open();
  auto big = pattern(100000);
  auto first = core.write(id, big, peer.now);
  EXPECT_EQ(first.bytes, 65536u);
  EXPECT_EQ(core.write(id, big, peer.now).status, IoStatus::would_block);
  auto sent = peer.take();
  peer.ack_all(sent);
  auto more = core.write(id, big, peer.now);
  EXPECT_EQ(more.status, IoStatus::done);
  EXPECT_GT(more.bytes, 0u);
}

TEST_F(TcpTest, DataWrittenInSmallPiecesCannotMakeTheRecordsOfTheFlightOutgrowTheSendBuffer) {
  // A server that dribbles its data a byte at a time to a client that
  // acknowledges nothing: each byte goes out on its own, and each segment
  // out keeps a record many times its size.
  uint32_t id = open();
  const uint32_t first = peer.ack;
  uint32_t end = first;
  auto note_sent = [&] {
    for (const auto& s : data_segments(peer.take())) {
      uint32_t after = s.tcp.seq + static_cast<uint32_t>(s.tcp.payload.size());
      if (seq_gt(after, end)) end = after;
    }
  };
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(core.write(id, pattern(1), peer.now).status, IoStatus::done);
    peer.advance(50us);
    note_sent();
  }
  EXPECT_GT(end - first, 100u);
  // The data itself, and records that cost at most as much.
  EXPECT_LE(conn(id).memory(), 2 * conn(id).send_capacity());
  // Acknowledged, the rest goes out.
  for (int i = 0; i < 1000 && end - first < 10000; ++i) {
    peer.ack = end;
    peer.send_ack();
    peer.advance(1ms);
    note_sent();
  }
  EXPECT_EQ(end - first, 10000u);
}

TEST_F(TcpTest, NeverSendsMoreThanTheClientWindow) {
  uint32_t id = open({1460, std::nullopt, true});
  peer.window = 3000;
  peer.send_ack();
  ASSERT_EQ(core.write(id, pattern(20000), peer.now).status, IoStatus::done);
  size_t bytes = 0;
  for (const auto& s : peer.take()) bytes += s.tcp.payload.size();
  EXPECT_LE(bytes, 3000u);
}

TEST_F(TcpTest, AcknowledgementBeyondWhatWasSentIsAnsweredAndIgnored) {
  uint32_t id = open();
  ASSERT_EQ(core.write(id, pattern(100), peer.now).status, IoStatus::done);
  peer.take();
  uint32_t real = peer.ack;
  peer.ack = real + 5000;
  peer.send_ack();
  auto reply = peer.take();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].tcp.seq, real + 100);
  peer.ack = real;
  peer.advance(1100ms);
  auto resent = data_segments(peer.take());
  ASSERT_EQ(resent.size(), 1u);  // still unacknowledged
  (void)id;
}

// ---- Buffer growth and the memory budget ---------------------------------------

// Reader paces, besides a number of bytes a round trip.
constexpr size_t reads_as_it_arrives = SIZE_MAX;
constexpr size_t reads_all_once_a_round = SIZE_MAX - 1;

// A bulk upload from one scripted client, driven a round trip at a time: the
// client sends from its first unacknowledged byte up to the furthest edge the
// stack announced (so that whatever the stack dropped goes again), and hears
// the stack's answers before its next round. The stack's output is taken as
// it comes, as a link would, so that none is lost to a full queue.
class Upload {
 public:
  Upload(Core& core, ScriptedPeer& client, uint32_t id, size_t size)
      : core_(core),
        client_(client),
        id_(id),
        data_(pattern(size)),
        first_(client.seq),
        acked_(client.seq),
        edge_(client.seq + client.syn_ack.tcp.window),
        shift_(client.syn_ack.tcp.window_scale.value_or(0)) {}

  // With `read_along`, the reader takes each segment as it arrives.
  void send(Time now, bool read_along) {
    client_.now = now;
    uint32_t end = first_ + static_cast<uint32_t>(data_.size());
    uint32_t stop = seq_lt(edge_, end) ? edge_ : end;
    client_.seq = acked_;
    for (int sent = 1; seq_lt(client_.seq, stop); ++sent) {
      size_t n = std::min<size_t>(1310, stop - client_.seq);
      client_.send_data(std::span<const uint8_t>(data_).subspan(client_.seq - first_, n));
      if (read_along) read(n, now);
      if (sent % 256 == 0) take_output();
    }
  }

  // What the stack sent while this client was sending, for every client.
  std::vector<Sent> take_output() {
    auto sent = client_.take();
    output_.insert(output_.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
    return std::exchange(output_, {});
  }

  // The reader takes up to `limit` bytes.
  void read(size_t limit, Time now) {
    std::vector<uint8_t> buffer(16384);
    while (limit > 0) {
      auto r = core_.read(id_, std::span<uint8_t>(buffer).first(std::min(limit, buffer.size())), now);
      if (r.status != IoStatus::done || r.bytes == 0) break;
      received_.insert(received_.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(r.bytes));
      limit -= r.bytes;
    }
  }

  // Takes this client's answers from `packets`; the largest window among them.
  uint32_t hear(const std::vector<Sent>& packets) {
    uint32_t largest = 0;
    for (const auto& s : packets) {
      if (s.tcp.destination_port != client_.port() || !s.has(tcp_flag::ack)) continue;
      uint32_t window = uint32_t{s.tcp.window} << shift_;
      largest = std::max(largest, window);
      if (seq_gt(s.tcp.ack, acked_)) acked_ = s.tcp.ack;
      if (seq_gt(s.tcp.ack + window, edge_)) edge_ = s.tcp.ack + window;
    }
    return largest;
  }

  bool done() const { return received_.size() == data_.size(); }
  bool intact() const { return std::equal(received_.begin(), received_.end(), data_.begin()); }
  size_t received() const { return received_.size(); }
  size_t acknowledged() const { return acked_ - first_; }
  uint32_t id() const { return id_; }

 private:
  Core& core_;
  ScriptedPeer& client_;
  uint32_t id_;
  std::vector<uint8_t> data_;
  uint32_t first_;
  uint32_t acked_;
  uint32_t edge_;
  uint8_t shift_;
  std::vector<uint8_t> received_;
  std::vector<Sent> output_;
};

class GrowthTest : public TcpTest {
 protected:
  explicit GrowthTest(Settings settings = test_settings()) : TcpTest(std::move(settings)) {}

  struct Turn {
    Upload& upload;
    size_t reader_takes;
  };

  // One round trip of every upload at once: the clients send, the readers
  // take what they will, the stack's answers reach the clients, and a round
  // trip passes. The largest window each client was offered.
  std::vector<uint32_t> round(std::initializer_list<Turn> turns) {
    std::vector<Sent> output;
    for (const Turn& t : turns) {
      t.upload.send(peer.now, t.reader_takes == reads_as_it_arrives);
      auto sent = t.upload.take_output();
      output.insert(output.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
    }
    for (const Turn& t : turns) {
      if (t.reader_takes != reads_as_it_arrives) t.upload.read(t.reader_takes, peer.now);
    }
    std::vector<uint32_t> largest(turns.size());
    auto hear = [&] {
      auto packets = peer.take();
      packets.insert(packets.begin(), std::make_move_iterator(output.begin()), std::make_move_iterator(output.end()));
      output.clear();
      size_t i = 0;
      for (const Turn& t : turns) {
        largest[i] = std::max(largest[i], t.upload.hear(packets));
        ++i;
      }
    };
    hear();
    peer.advance(round_trip);
    hear();
    return largest;
  }
};

struct ReaderPaceCase {
  const char* name;
  size_t reader_takes;  // in a round trip
  size_t buffer;        // where the receive buffer ends up
};

class ReaderPaceTest : public GrowthTest, public ::testing::WithParamInterface<ReaderPaceCase> {};

TEST_P(ReaderPaceTest, ReceiveBufferGrowsOnlyWhileTheWindowHoldsTheReaderBack) {
  const auto& c = GetParam();
  Upload upload(core, peer, open({}, round_trip), size_t{32} << 20);
  uint32_t largest = 0;
  int rounds_to_largest = 0;
  for (int i = 1; i <= 12; ++i) {
    uint32_t offered = round({{upload, c.reader_takes}})[0];
    if (offered > largest) rounds_to_largest = i;
    largest = std::max(largest, offered);
  }
  EXPECT_EQ(conn(upload.id()).receive_capacity(), c.buffer);
  EXPECT_LE(largest, c.buffer);
  // Nothing taken in beyond the buffer; nothing lost.
  EXPECT_LE(upload.acknowledged() - upload.received(), c.buffer);
  EXPECT_TRUE(upload.intact());
  if (c.buffer == max_buffer) {
    // Doubling a round trip, as the client's slow start does, then no further.
    EXPECT_EQ(largest, max_buffer);
    EXPECT_LE(rounds_to_largest, 8);
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderPaceTest,
                         ::testing::Values(ReaderPaceCase{"keeps_up", reads_as_it_arrives, max_buffer},
                                           ReaderPaceCase{"keeps_up_a_round_at_a_time", reads_all_once_a_round,
                                                          max_buffer},
                                           ReaderPaceCase{"reads_nothing", 0, base_buffer},
                                           ReaderPaceCase{"reads_a_quarter_window", base_buffer / 4, base_buffer}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GrowthTest, ReceiveBufferStaysAtItsBaseWithoutWindowScaling) {
  Upload upload(core, peer, open({1460, std::nullopt, true}, round_trip), size_t{2} << 20);
  uint32_t largest = 0;
  for (int i = 0; i < 8; ++i) largest = std::max(largest, round({{upload, reads_as_it_arrives}})[0]);
  EXPECT_EQ(conn(upload.id()).receive_capacity(), base_buffer);
  EXPECT_LE(largest, 65535u);
}

struct SendGrowthCase {
  const char* name;
  SynOptions syn;
  size_t buffer;  // where the send buffer ends up
  size_t output_queue = 1024;
  bool link_keeps_up = true;  // takes each segment as the stack sends it
  // A bottleneck that queues: the round trip is then 10 ms and the time the
  // flight takes to pass at this rate. Zero: none, and a round trip of 40 ms.
  uint64_t bottleneck_bits_per_second = 0;
};

Settings with_output_queue(size_t packets) {
  auto settings = test_settings();
  settings.output_queue = packets;
  return settings;
}

class SendGrowthTest : public TcpTest, public ::testing::WithParamInterface<SendGrowthCase> {
 protected:
  SendGrowthTest() : TcpTest(with_output_queue(GetParam().output_queue)) {}
};

TEST_P(SendGrowthTest, SendBufferGrowsWhileTheBufferAloneHoldsTheFlightBack) {
  const auto& c = GetParam();
  uint32_t id = open(c.syn);
  size_t largest_flight = 0;
  for (int i = 0; i < 14; ++i) {
    const size_t before = conn(id).send_capacity();
    std::vector<Sent> sent;
    fill_send_buffer(id, sent, c.link_keeps_up);
    size_t flight = 0;
    for (const auto& s : sent) flight += s.tcp.payload.size();
    largest_flight = std::max(largest_flight, flight);
    EXPECT_LE(conn(id).send_capacity(), c.buffer);
    EXPECT_LE(conn(id).send_capacity(), 2 * before) << "more than a step in a round trip";
    Clock::duration delay = round_trip;
    if (c.bottleneck_bits_per_second > 0) {
      delay = 10ms + std::chrono::microseconds(flight * 8 * 1000000 / c.bottleneck_bits_per_second);
    }
    acknowledge_every_second(sent, delay);
  }
  EXPECT_EQ(conn(id).send_capacity(), c.buffer);
  if (c.buffer == base_buffer) {
    EXPECT_LE(largest_flight, base_buffer);
  } else {
    EXPECT_GE(largest_flight, c.buffer / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(ClientWindows, SendGrowthTest,
                         ::testing::Values(
                             // The client's window never passes 64 KiB: a larger buffer would only wait.
                             SendGrowthCase{"unscaled", {1460, std::nullopt, true}, base_buffer},
                             // The output queue holds segments back, not the buffer.
                             SendGrowthCase{"slow_output", {1460, 7, true}, base_buffer, 16, false}),
                         [](const auto& info) { return std::string(info.param.name); });

Settings with_budget(size_t limit) {
  auto settings = test_settings();
  settings.budget = std::make_shared<MemoryBudget>(limit);
  return settings;
}

class BudgetTest : public GrowthTest {
 protected:
  BudgetTest() : GrowthTest(with_budget(256 << 10)) {}
  MemoryBudget& budget() { return *core.settings().budget; }

  // Another client of the same stack, on the same clock.
  std::unique_ptr<ScriptedPeer> client(uint16_t port) {
    auto c = std::make_unique<ScriptedPeer>(core, port);
    c->now = peer.now;
    return c;
  }
  uint32_t connect(ScriptedPeer& c) {
    c.now = peer.now;
    auto id = c.connect({}, round_trip);
    EXPECT_TRUE(id.has_value());
    peer.now = c.now;
    return id.value_or(0);
  }
};

TEST_F(BudgetTest, AConnectionHoldingTheBudgetKeepsOthersAtTheirBaseButNeverStallsThem) {
  auto grown_client = client(client_port + 1);
  auto late_client = client(client_port + 2);
  Upload hog(core, peer, open({}, round_trip), size_t{8} << 20);
  Upload grown(core, *grown_client, connect(*grown_client), size_t{2} << 20);
  Upload late(core, *late_client, connect(*late_client), size_t{1} << 20);

  // While the budget has room, buffers grow with their readers: past its
  // whole limit for the one whose reader takes data as it comes, to a part
  // of it for the one that holds a round trip's data until it reads.
  for (int i = 0; i < 4; ++i) round({{hog, reads_as_it_arrives}});
  for (int i = 0; i < 3; ++i) round({{grown, reads_all_once_a_round}});
  ASSERT_GE(conn(hog.id()).receive_capacity(), budget().limit());
  ASSERT_GT(conn(grown.id()).receive_capacity(), base_buffer);

  // The hog's reader stops, and its client fills the window: the budget is
  // spent.
  round({{hog, 0}});
  EXPECT_EQ(budget().room(), 0u);

  // The others keep to their base buffers: the grown one's data beyond its
  // base is dropped and sent again, the late one never grows; both finish.
  for (int i = 0; i < 100 && !(grown.done() && late.done()); ++i) {
    round({{grown, reads_all_once_a_round}, {late, reads_as_it_arrives}});
    EXPECT_EQ(conn(grown.id()).receive_capacity(), base_buffer) << "round " << i;
    EXPECT_EQ(conn(late.id()).receive_capacity(), base_buffer) << "round " << i;
  }
  EXPECT_TRUE(grown.done() && grown.intact());
  EXPECT_TRUE(late.done() && late.intact());

  // Closing gives everything back: the hog's unread data, and the late
  // one's data held beyond a hole and then delivered.
  core.release(hog.id(), peer.now);
  peer.ack_all(peer.take());
  peer.seq = conn(hog.id()).rcv_nxt();
  peer.send_fin();
  late_client->now = peer.now;
  late_client->send(tcp_flag::ack, pattern(100), {}, late_client->seq + 1000);
  late_client->send(tcp_flag::ack, pattern(1000), {}, late_client->seq);
  EXPECT_GT(budget().used(), 0u);
  core.abort(grown.id());
  core.release(grown.id(), peer.now);
  core.abort(late.id());
  core.release(late.id(), peer.now);
  peer.advance(tcp_timing::time_wait + 1s);
  EXPECT_EQ(core.connection_count(), 0u);
  EXPECT_EQ(budget().used(), 0u);
}

TEST_F(BudgetTest, AWriterGetsOnlyItsBaseBufferWhileTheBudgetIsSpent) {
  uint32_t id = open();
  std::vector<Sent> sent;
  for (int i = 0; i < 8 && conn(id).send_capacity() == base_buffer; ++i) {
    fill_send_buffer(id, sent);
    acknowledge_every_second(std::exchange(sent, {}));
  }
  ASSERT_GT(conn(id).send_capacity(), base_buffer);
  // Everything acknowledged; then other connections spend the budget.
  for (sent = data_segments(peer.take()); !sent.empty(); sent = data_segments(peer.take())) {
    acknowledge_every_second(sent);
  }
  const size_t others = budget().room();
  budget().take(others);

  EXPECT_EQ(fill_send_buffer(id, sent), base_buffer);
  EXPECT_EQ(conn(id).send_capacity(), base_buffer);
  // The writer goes on as the client acknowledges.
  acknowledge_every_second(std::exchange(sent, {}));
  EXPECT_GT(fill_send_buffer(id, sent), 0u);

  budget().give(others);
  core.abort(id);
  core.release(id, peer.now);
  EXPECT_EQ(budget().used(), 0u);
}

// ---- Closing ------------------------------------------------------------------

TEST_F(TcpTest, HalfCloseFromTheClientThenTheStackCloses) {
  uint32_t id = open();
  peer.send_fin();
  peer.take();
  ASSERT_EQ(core.write(id, pattern(2000), peer.now).status, IoStatus::done);
  core.shutdown_write(id, peer.now);
  EXPECT_EQ(conn(id).state(), TcpState::last_ack);
  auto sent = peer.take();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().has(tcp_flag::fin));
  peer.ack_all(sent);
  EXPECT_EQ(conn(id).state(), TcpState::closed);
  std::vector<uint8_t> buffer(10);
  EXPECT_EQ(core.read(id, buffer, peer.now).status, IoStatus::end);
  core.release(id, peer.now);
  EXPECT_EQ(core.connection_count(), 0u);
}

TEST_F(TcpTest, HalfCloseFromTheStackKeepsReceiving) {
  uint32_t id = open();
  core.shutdown_write(id, peer.now);
  auto fin = peer.take();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_TRUE(fin[0].has(tcp_flag::fin));
  EXPECT_EQ(core.write(id, pattern(1), peer.now).status, IoStatus::closed);
  peer.ack_all(fin);
  EXPECT_EQ(conn(id).state(), TcpState::fin_wait_2);
  peer.send_data(pattern(3000));
  EXPECT_EQ(read_all(id).size(), 3000u);
  peer.send_fin();
  EXPECT_EQ(conn(id).state(), TcpState::time_wait);
  peer.advance(tcp_timing::time_wait - 1s);
  EXPECT_EQ(conn(id).state(), TcpState::time_wait);
  peer.advance(2s);
  EXPECT_EQ(conn(id).state(), TcpState::closed);
}

TEST_F(TcpTest, SimultaneousCloseGoesThroughClosing) {
  uint32_t id = open();
  core.shutdown_write(id, peer.now);
  auto fin = peer.take();
  ASSERT_EQ(fin.size(), 1u);
  // The client's FIN crosses ours: it does not acknowledge our FIN yet.
  peer.send_fin();
  EXPECT_EQ(conn(id).state(), TcpState::closing);
  peer.ack_all(fin);
  EXPECT_EQ(conn(id).state(), TcpState::time_wait);
}

TEST_F(TcpTest, RetransmitsTheFinUntilAcknowledged) {
  uint32_t id = open();
  core.shutdown_write(id, peer.now);
  peer.take();
  peer.advance(1100ms);
  auto again = peer.take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].has(tcp_flag::fin));
  (void)id;
}

TEST_F(TcpTest, AbortSendsResetAndReleaseFreesTheConnection) {
  uint32_t id = open();
  ASSERT_EQ(core.write(id, pattern(100), peer.now).status, IoStatus::done);
  peer.take();
  core.abort(id);
  auto rst = peer.take();
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_TRUE(rst[0].has(tcp_flag::rst));
  std::vector<uint8_t> buffer(10);
  EXPECT_EQ(core.read(id, buffer, peer.now).status, IoStatus::aborted);
  core.release(id, peer.now);
  EXPECT_EQ(core.connection_count(), 0u);
}

TEST_F(TcpTest, ReleasedStreamDeliversItsDataThenFin) {
  uint32_t id = open();
  ASSERT_EQ(core.write(id, pattern(5000), peer.now).status, IoStatus::done);
  core.release(id, peer.now);
  std::vector<uint8_t> received;
  bool fin = false;
  for (int i = 0; i < 10 && !fin; ++i) {
    auto sent = peer.take();
    for (const auto& s : sent) {
      received.insert(received.end(), s.tcp.payload.begin(), s.tcp.payload.end());
      fin = fin || s.has(tcp_flag::fin);
    }
    peer.ack_all(sent);
  }
  EXPECT_TRUE(fin);
  EXPECT_EQ(received, pattern(5000));
  peer.send_fin();
  peer.advance(tcp_timing::time_wait + 1s);
  EXPECT_EQ(core.connection_count(), 0u);
}

TEST_F(TcpTest, ReleasedStreamStopsWaitingForAFinThatNeverComes) {
  uint32_t id = open();
  core.release(id, peer.now);
  peer.ack_all(peer.take());
  ASSERT_EQ(conn(id).state(), TcpState::fin_wait_2);
  // Data that still arrives is acknowledged and dropped.
  peer.send_data(pattern(3000));
  peer.send_data(pattern(3000));
  auto acks = peer.take();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().tcp.ack, peer.seq);
  EXPECT_LT(conn(id).memory(), 2048u);
  peer.advance(tcp_timing::orphan_fin_wait + 1s);
  EXPECT_EQ(core.connection_count(), 0u);
}

TEST_F(TcpTest, FullOutputQueueHoldsSegmentsBackUntilDrained) {
  auto settings = test_settings();
  settings.output_queue = 4;
  Core small(settings);
  ScriptedPeer p(small);
  auto id = p.connect();
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(small.write(*id, pattern(size_t{10} * 1310), p.now).status, IoStatus::done);
  EXPECT_EQ(small.output_size(), 4u);
  EXPECT_FALSE(small.input_ready());
  size_t bytes = 0;
  for (const auto& s : p.take()) bytes += s.tcp.payload.size();
  EXPECT_EQ(bytes, size_t{10} * 1310);
  EXPECT_TRUE(small.input_ready());
}

// ---- Hardening ------------------------------------------------------------------

struct ResetCase {
  const char* name;
  int32_t offset;  // from the next expected sequence number
  bool resets;
  bool challenge;
};

class ResetTest : public TcpTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTest, BelievesOnlyAnExactReset) {
  const auto& c = GetParam();
  uint32_t id = open();
  peer.send(tcp_flag::rst, {}, {}, peer.seq + static_cast<uint32_t>(c.offset));
  auto reply = peer.take();
  std::vector<uint8_t> buffer(10);
  EXPECT_EQ(core.read(id, buffer, peer.now).status, c.resets ? IoStatus::reset : IoStatus::would_block);
  ASSERT_EQ(reply.size(), c.challenge ? 1u : 0u);
  if (c.challenge) {
    EXPECT_EQ(reply[0].tcp.ack, peer.seq);
    EXPECT_FALSE(reply[0].has(tcp_flag::rst));
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, ResetTest,
                         ::testing::Values(ResetCase{"exact", 0, true, false}, ResetCase{"in_window", 100, false, true},
                                           ResetCase{"window_end", 65534, false, true},
                                           ResetCase{"beyond_window", 70000, false, false},
                                           ResetCase{"before", -1, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpTest, SynOnAnEstablishedConnectionGetsAChallengeAck) {
  uint32_t id = open();
  peer.send(tcp_flag::syn, {}, {}, peer.seq + 12345);
  auto reply = peer.take();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_FALSE(reply[0].has(tcp_flag::rst));
  EXPECT_FALSE(reply[0].has(tcp_flag::syn));
  EXPECT_EQ(reply[0].tcp.ack, peer.seq);
  EXPECT_EQ(conn(id).state(), TcpState::established);
}

TEST_F(TcpTest, ChallengeAcksAreRateLimited) {
  open();
  for (int i = 0; i < 50; ++i) peer.send(tcp_flag::rst, {}, {}, peer.seq + 10);
  EXPECT_EQ(peer.take().size(), static_cast<size_t>(tcp_timing::challenge_acks_per_second));
}

struct TimeWaitSynCase {
  const char* name;
  uint32_t client_isn;
  int32_t offset;  // of the new SYN, from the old incarnation's next expected sequence number
  bool reuses;
};

class TimeWaitSynTest : public TcpTest, public ::testing::WithParamInterface<TimeWaitSynCase> {};

TEST_P(TimeWaitSynTest, OnlyASynAboveTheOldIncarnationEndsTimeWait) {
  const auto& c = GetParam();
  peer.seq = c.client_isn;
  uint32_t id = open();
  core.shutdown_write(id, peer.now);
  peer.ack_all(peer.take());
  peer.send_fin();
  core.release(id, peer.now);
  ASSERT_EQ(conn(id).state(), TcpState::time_wait);
  peer.take();
  const uint32_t old_rcv_nxt = peer.seq;
  peer.seq = old_rcv_nxt + static_cast<uint32_t>(c.offset);
  if (c.reuses) {
    auto next = peer.connect();
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(*next, id);
    EXPECT_EQ(core.connection(id), nullptr);
  } else {
    peer.send(tcp_flag::syn);
    auto reply = peer.take();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_FALSE(reply[0].has(tcp_flag::syn));
    EXPECT_FALSE(reply[0].has(tcp_flag::rst));
    EXPECT_EQ(reply[0].tcp.ack, old_rcv_nxt);
    ASSERT_NE(core.connection(id), nullptr) << "the SYN ended TIME-WAIT";
    EXPECT_EQ(conn(id).state(), TcpState::time_wait);
  }
  EXPECT_EQ(core.connection_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sequences, TimeWaitSynTest,
                         ::testing::Values(TimeWaitSynCase{"far_above", 1000, 100000, true},
                                           TimeWaitSynCase{"just_above", 1000, 1, true},
                                           // The client's sequence space wraps between the two incarnations.
                                           TimeWaitSynCase{"above_across_the_wrap", 0xfffffff0, 100, true},
                                           TimeWaitSynCase{"at_next_expected", 1000, 0, false},
                                           // A delayed copy of the old incarnation's own SYN.
                                           TimeWaitSynCase{"old_duplicate", 1000, -2, false},
                                           TimeWaitSynCase{"far_below", 1000, -100000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpTest, TimeWaitConnectionsAreBounded) {
  for (uint16_t port = 1; port <= max_time_wait + 10; ++port) {
    ScriptedPeer p(core, port);
    auto id = p.connect();
    ASSERT_TRUE(id.has_value());
    core.release(*id, p.now);
    p.ack_all(p.take());
    p.send_fin();
    p.take();
  }
  EXPECT_EQ(core.connection_count(), max_time_wait);
  peer.advance(tcp_timing::time_wait + 1s);
  EXPECT_EQ(core.connection_count(), 0u);
}

TEST_F(TcpTest, IdleConnectionHoldsLittleMemory) {
  uint32_t id = open();
  const size_t before = conn(id).memory();
  // A connection that has sent nothing has no congestion controller yet.
  EXPECT_EQ(conn(id).congestion_control(), nullptr);
  // A transfer each way, then quiet.
  ASSERT_EQ(core.write(id, pattern(60000), peer.now).status, IoStatus::done);
  for (int i = 0; i < 20; ++i) {
    peer.advance(5ms);  // as the pacer lets it out
    peer.ack_all(peer.take());
  }
  for (int i = 0; i < 40; ++i) peer.send_data(pattern(1310));
  size_t busy = conn(id).memory();
  EXPECT_GT(busy, 40000u);
  read_all(id);
  peer.advance(1s);
  peer.take();
  size_t idle = conn(id).memory();
  // The buffers are given back; the path's model stays for the next send.
  EXPECT_EQ(idle, before + sizeof(Bbr));
  EXPECT_LT(idle, 2048u);
}

}  // namespace
}  // namespace zandro::netstack
