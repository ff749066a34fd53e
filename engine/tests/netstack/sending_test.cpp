// The sender's parts on their own: the record of segments in flight, the
// delivery-rate samples, the pacer and proportional rate reduction.

#include <gtest/gtest.h>

#include "netstack/delivery_rate.h"
#include "netstack/pacer.h"
#include "netstack/prr.h"
#include "netstack/sent_segments.h"

namespace zandro::netstack {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t mss = 1000;
const Time start = Time{} + 1h;

SentSegment segment(uint32_t n, Time sent = start) {
  return SentSegment{n * mss, (n + 1) * mss, sent, {}};
}

TEST(SentSegmentsTest, KeepsWhatIsInTheNetworkHeldAndLostThroughEveryChange) {
  auto budget = std::make_shared<MemoryBudget>(1 << 20);
  ChunkPool pool(0, budget);
  SentSegments s(pool);
  for (uint32_t n = 0; n < 40; ++n) s.push(segment(n));  // past the first ring
  EXPECT_EQ(s.in_flight(), 40 * mss);
  EXPECT_EQ(s.find(5 * mss + 10), 5u);
  EXPECT_EQ(s.find(40 * mss), s.size());
  s.mark_sacked(s[3]);
  s.mark_lost(s[1]);
  s.mark_lost(s[3]);  // reported held: not lost
  EXPECT_EQ(s.in_flight(), 38 * mss);
  EXPECT_EQ(s.sacked_bytes(), mss);
  EXPECT_EQ(s.lost_bytes(), mss);
  // Sent again: back in the network, no longer lost.
  s.mark_resent(s[1], start + 1s, {});
  EXPECT_EQ(s.in_flight(), 39 * mss);
  EXPECT_EQ(s.lost_bytes(), 0u);
  EXPECT_TRUE(s[1].retransmitted);
  // A segment cut in two keeps its state in both halves.
  s.split(1, mss + 400);
  ASSERT_EQ(s.size(), 41u);
  EXPECT_EQ(s[1].end, mss + 400);
  EXPECT_EQ(s[2].seq, mss + 400);
  EXPECT_TRUE(s[2].retransmitted);
  EXPECT_EQ(s.in_flight(), 39 * mss);
  // Acknowledged to inside segment 4 (the fifth record): the held one is not
  // delivered twice, the rest of segment 4 stays.
  std::vector<uint32_t> delivered;
  s.acknowledge(4 * mss + 300, [&](const SentSegment& d) { delivered.push_back(d.seq); });
  EXPECT_EQ(delivered, (std::vector<uint32_t>{0, mss, mss + 400, 2 * mss}));
  EXPECT_EQ(s[0].seq, 4 * mss + 300);
  EXPECT_EQ(s.sacked_bytes(), 0u);
  EXPECT_EQ(s.in_flight(), 36 * mss - 300);
  // A report no longer trusted puts the segment back in the network.
  s.mark_sacked(s[2]);
  s.renege(s[2]);
  EXPECT_EQ(s.in_flight(), 36 * mss - 300);
  EXPECT_EQ(budget->used(), s.memory());
  s.acknowledge(40 * mss, [](const SentSegment&) {});
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.memory(), 0u);
  EXPECT_EQ(budget->used(), 0u);
}

// A flight of one segment a millisecond, each delivered 40 ms after it left.
struct Flight {
  ChunkPool pool{0};
  DeliveryRate rate;
  SentSegments sent{pool};
  RateSample last;

  void send(uint32_t n, Time at) {
    auto s = segment(n, at);
    s.snapshot = rate.on_sent(at, sent.in_flight());
    s.snapshot.tx_in_flight = sent.in_flight() + s.length();
    sent.push(s);
  }
  RateSample ack(uint32_t through, Time at, Clock::duration min_rtt = 40ms) {
    RateSample rs;
    sent.acknowledge(through * mss, [&](const SentSegment& s) { rate.on_delivered(s, at, true, rs); });
    rate.finish(rs, min_rtt);
    return last = rs;
  }
};

TEST(DeliveryRateTest, SamplesTheRateTheFlightWasDelivered) {
  Flight f;
  for (uint32_t t = 0; t < 140; ++t) {
    if (t >= 40) f.ack(t - 40 + 1, start + t * 1ms);
    if (t < 100) f.send(t, start + t * 1ms);
  }
  // A segment a millisecond: 1 MB/s.
  EXPECT_NEAR(f.last.delivery_rate, 1e6, 1e6 * 0.05);
  EXPECT_EQ(f.last.rtt, 40ms);
  EXPECT_FALSE(f.last.app_limited);
}

TEST(DeliveryRateTest, AcknowledgementsArrivingInABurstCannotShowMoreThanTheSendRate) {
  Flight f;
  for (uint32_t t = 0; t < 100; ++t) {
    if (t == 40) f.ack(1, start + t * 1ms);
    f.send(t, start + t * 1ms);
  }
  // The other acknowledgements were held back and come at once.
  auto rs = f.ack(100, start + 140ms);
  EXPECT_LE(rs.delivery_rate, 1.05e6);
}

TEST(DeliveryRateTest, SamplesOfAnIdleSenderAreMarkedUntilItsBubbleIsDelivered) {
  Flight f;
  f.send(0, start);
  f.rate.mark_app_limited(f.sent.in_flight());
  f.send(1, start + 1ms);
  EXPECT_TRUE(f.ack(2, start + 41ms).app_limited);
  for (uint32_t n = 2; n < 10; ++n) f.send(n, start + 41ms + (n - 2) * 1ms);
  EXPECT_FALSE(f.ack(10, start + 90ms).app_limited);
  // Over less than the least round trip, a sample says nothing.
  f.send(10, start + 100ms);
  EXPECT_EQ(f.ack(11, start + 101ms, 40ms).delivery_rate, 0);
}

TEST(PacerTest, LetsOutTheRateInQuantaAndAtMostTwoAfterIdleTime) {
  Pacer p;
  const double rate = 1e6;  // 1 KB a millisecond
  const uint32_t quantum = 4 * mss;
  p.set(rate, quantum, start);
  Time now = start + 1s;
  auto burst = [&] {
    uint32_t sent = 0;
    while (p.may_send(now)) {
      p.on_sent(mss);
      sent += mss;
    }
    return sent;
  };
  EXPECT_EQ(burst(), 2 * quantum);
  // Held back, it wakes when a quantum is due, and then lets it out.
  Time release = p.next_release();
  EXPECT_NEAR(std::chrono::duration<double>(release - now).count(), 0.004, 1e-5);
  now = release;
  EXPECT_EQ(burst(), quantum);
  // Over a second, the rate.
  uint64_t total = 0;
  for (Time end = now + 1s; now < end; now = std::max(p.next_release(), now + 100us)) total += burst();
  EXPECT_NEAR(static_cast<double>(total), rate, 2.0 * quantum);
}

TEST(PrrTest, SendingFollowsDeliveriesInProportionToTheReduction) {
  Prr prr;
  prr.start(20 * mss);
  // The window came down to half the flight: half of what is delivered
  // goes out again, and the first acknowledgement lets the fast
  // retransmission out whatever was delivered.
  prr.on_ack(0, 10 * mss, mss);
  EXPECT_EQ(prr.allowance(), mss);
  prr.on_sent(mss);
  uint64_t sent = mss;
  for (int i = 0; i < 20; ++i) {
    prr.on_ack(mss, 10 * mss, mss);
    sent += prr.allowance();
    prr.on_sent(prr.allowance());
    EXPECT_EQ(prr.allowance(), 0u);
  }
  // By the end of the round trip the flight is the window.
  EXPECT_EQ(sent, 10 * mss);
}

}  // namespace
}  // namespace zandro::netstack
