// The stack as a sender over simulated paths on a fake clock: what its
// congestion control makes of a bottleneck, a deep queue and random loss.

#include <gtest/gtest.h>

#include "netstack/core.h"
#include "path_simulator.h"

namespace zandro::netstack {
namespace {

using namespace testing;
using namespace std::chrono_literals;

double megabits(uint64_t bytes, Clock::duration over) {
  return static_cast<double>(bytes) * 8 / std::chrono::duration<double>(over).count() / 1e6;
}

Settings large_buffers() {
  auto settings = test_settings();
  settings.tcp_max_buffer = size_t{16} << 20;
  return settings;
}

TEST(CongestionTest, StartupLeavesOnABandwidthPlateauAndTheModelFindsThePath) {
  Core core(large_buffers());
  PathSimulator path(core, {.bits_per_second = 20'000'000, .one_way_delay = 20ms, .queue_bytes = 1 << 20});
  uint32_t id = path.connect();
  Time left_startup = never;
  path.run(3s, [&] {
    auto* bbr = core.connection(id)->congestion_control();
    if (left_startup == never && bbr->state() != Bbr::State::startup) left_startup = path.now();
  });
  ASSERT_NE(left_startup, never);
  // Doubling from ten segments to a 100 KB pipe takes about four round
  // trips, and the plateau three more.
  EXPECT_LT(left_startup - (path.now() - 3s), 800ms);
  auto* bbr = core.connection(id)->congestion_control();
  EXPECT_NEAR(bbr->max_bw() * 8 / 1e6, 20, 2);
  EXPECT_NEAR(std::chrono::duration<double>(bbr->min_rtt()).count(), 0.040, 0.002);
  EXPECT_EQ(path.dropped_at_queue(), 0u);
}

struct LossCase {
  const char* name;
  double loss;
  Clock::duration one_way_delay;
};

class RandomLossTest : public ::testing::TestWithParam<LossCase> {};

// Reno's rate under random loss is about 1.22 MSS / (RTT sqrt(p)): 3 Mbit/s
// at 1 % over 40 ms whatever the link. A model of the path holds the
// link's rate.
TEST_P(RandomLossTest, TheRateHoldsUnderRandomLoss) {
  const auto& c = GetParam();
  Core core(large_buffers());
  PathSimulator path(core, {.bits_per_second = 20'000'000,
                            .one_way_delay = c.one_way_delay,
                            .queue_bytes = size_t{256} * 1024,
                            .loss = c.loss,
                            .seed = 7});
  path.connect();
  path.run(2s);
  uint64_t before = path.delivered();
  path.run(8s);
  double rate = megabits(path.delivered() - before, 8s);
  EXPECT_GT(rate, 0.8 * 20) << "Mbit/s";
  EXPECT_GT(path.lost_at_random(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, RandomLossTest,
                         ::testing::Values(LossCase{"one_per_mille_40ms", 0.001, 20ms},
                                           LossCase{"one_percent_40ms", 0.01, 20ms},
                                           LossCase{"one_percent_80ms", 0.01, 40ms},
                                           LossCase{"three_percent_40ms", 0.03, 20ms}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LossPatternCase {
  const char* name;
  size_t standing_queue;  // bytes another flow keeps queued at the bottleneck
  int spacing;            // segments from one loss to the next
  bool slows_down;
};

class LossPatternTest : public ::testing::TestWithParam<LossPatternCase> {};

// A queue that a loss-based flow keeps full drops this flow's segments in
// runs; random loss drops one here and one there, and leaves the round trip
// alone. The same five losses in a round, fewer than the loss threshold
// asks for, slow the flow down only when they come back to back while a
// queue it did not build stands at the bottleneck.
TEST_P(LossPatternTest, ARunOfLossesBehindAStandingQueueSlowsTheFlowDown) {
  const auto& c = GetParam();
  Core core(large_buffers());
  PathSimulator path(core, {.bits_per_second = 20'000'000, .one_way_delay = 20ms, .queue_bytes = size_t{256} * 1024});
  uint32_t id = path.connect();
  path.run(3s);
  const Bbr& bbr = *core.connection(id)->congestion_control();
  path.hold_standing_queue(c.standing_queue);
  // Losses while probing for bandwidth are the probe's to judge: the next
  // probe ends, and the next has seconds to come.
  for (int i = 0; i < 500 && bbr.state() != Bbr::State::probe_bw_up; ++i) path.run(10ms);
  for (int i = 0; i < 500 && bbr.state() == Bbr::State::probe_bw_up; ++i) path.run(10ms);
  path.run(200ms);
  ASSERT_TRUE(bbr.state() == Bbr::State::probe_bw_down || bbr.state() == Bbr::State::probe_bw_cruise);
  double before = bbr.bw();
  double lowest = before;
  path.drop_next(5, c.spacing);
  path.run(300ms, [&] { lowest = std::min(lowest, bbr.bw()); });
  if (c.slows_down) {
    EXPECT_LT(lowest, 0.8 * before);
  } else {
    EXPECT_GT(lowest, 0.95 * before);
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, LossPatternTest,
                         ::testing::Values(
                             // 100 KB: 40 ms at 20 Mbit/s, the round trip doubled.
                             LossPatternCase{"back_to_back_behind_a_standing_queue", 100'000, 1, true},
                             LossPatternCase{"scattered_behind_a_standing_queue", 100'000, 8, false},
                             // Its own overflow the flow's model handles as any loss.
                             LossPatternCase{"back_to_back_without_a_standing_queue", 0, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DeepBufferCase {
  const char* name;
  Clock::duration ack_jitter;
  Clock::duration worst_queue;  // while probing for bandwidth
};

class DeepBufferTest : public ::testing::TestWithParam<DeepBufferCase> {};

// Acknowledgements that come back unevenly lift some delivery-rate samples
// above the bottleneck's rate, and the bandwidth filter keeps the highest:
// paced at that rate, the flow would fill a deep buffer until its window
// stops it. Its probes for bandwidth, paced from those samples, still queue
// more.
TEST_P(DeepBufferTest, TheModelDrainsTheQueueItBuilt) {
  // A buffer of 4 MB holds 1.6 s at 20 Mbit/s: a loss-based sender fills it.
  Core core(large_buffers());
  PathSimulator path(core, {.bits_per_second = 20'000'000,
                            .one_way_delay = 20ms,
                            .queue_bytes = 4 << 20,
                            .ack_jitter = GetParam().ack_jitter});
  path.connect();
  path.run(2s);
  Clock::duration worst{};
  Clock::duration total{};
  int samples = 0;
  Time next_sample = path.now();
  uint64_t before = path.delivered();
  path.run(10s, [&] {
    if (path.now() < next_sample) return;
    next_sample = path.now() + 10ms;
    worst = std::max(worst, path.queue_delay());
    total += path.queue_delay();
    ++samples;
  });
  // The round trip under load stays within twice the idle one.
  EXPECT_LT(total / samples, 20ms);
  EXPECT_LT(worst, GetParam().worst_queue);
  EXPECT_GT(megabits(path.delivered() - before, 10s), 0.9 * 20);
}

INSTANTIATE_TEST_SUITE_P(Acks, DeepBufferTest,
                         ::testing::Values(DeepBufferCase{"steady", 0ms, 40ms}, DeepBufferCase{"jittery", 4ms, 80ms}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SendBufferCase {
  const char* name;
  uint64_t bits_per_second;
  Clock::duration one_way_delay;
  size_t at_least;
  size_t at_most;
};

class SendBufferTest : public ::testing::TestWithParam<SendBufferCase> {};

// The send buffer holds the flight (data reported beyond a hole included)
// and what goes while a hole is repaired: it grows with the window the
// model needs, and no further.
TEST_P(SendBufferTest, TheSendBufferFollowsTheWindowTheModelNeeds) {
  const auto& c = GetParam();
  Core core(large_buffers());
  PathSimulator path(
      core,
      {.bits_per_second = c.bits_per_second, .one_way_delay = c.one_way_delay, .queue_bytes = 1 << 20, .loss = 0.001});
  uint32_t id = path.connect();
  path.run(4s);
  EXPECT_GE(core.connection(id)->send_capacity(), c.at_least);
  EXPECT_LE(core.connection(id)->send_capacity(), c.at_most);
}

INSTANTIATE_TEST_SUITE_P(Paths, SendBufferTest,
                         ::testing::Values(
                             // 500 KB in flight over 40 ms at 100 Mbit/s.
                             SendBufferCase{"long_and_fast", 100'000'000, 20ms, 1 << 20, 4 << 20},
                             // 12.5 KB fill a 10 Mbit/s path of 10 ms: the base buffer holds the window.
                             SendBufferCase{"short_and_slow", 10'000'000, 5ms, 64 << 10, 64 << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CongestionTest, TheFlightStaysWithinTheWindowAndTheBuffers) {
  auto settings = large_buffers();
  settings.tcp_max_buffer = size_t{1} << 20;
  Core core(settings);
  PathSimulator path(core,
                     {.bits_per_second = 100'000'000, .one_way_delay = 40ms, .queue_bytes = 1 << 20, .loss = 0.005});
  uint32_t id = path.connect();
  uint32_t mss = core.connection(id)->send_mss();
  path.run(5s, [&] {
    const Connection& c = *core.connection(id);
    ASSERT_LE(c.in_flight(), c.cwnd() + mss);
    ASSERT_LE(c.send_capacity(), size_t{1} << 20);
  });
}

}  // namespace
}  // namespace zandro::netstack
