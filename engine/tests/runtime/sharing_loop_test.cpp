// The sharing loop against a broker stand-in: what it publishes, when it
// makes a new offer, which clients it admits and how it ends.

#include "runtime/sharing_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "runtime/exit_peer_fixture.h"
#include "support/captured_log.h"

namespace zandro::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Broker;
using testing::client_reply;
using testing::eventually;
using testing::http_reply;
using testing::phase_is;

// A pause no test waits out: a loop that pauses where it must not never
// makes its next offer.
SharingTimes without_pause() {
  SharingTimes times;
  times.retry_pause = 1h;
  return times;
}

Task<Result<void>> drain(async::TaskSet& tasks) {
  while (true) {
    auto next = tasks.join_next();
    if (!co_await std::move(next)) co_return success();
  }
}

// One sharing loop as a task of its own. Cancelled, and its sessions
// drained, when the object goes.
class LoopRun {
 public:
  LoopRun(const Broker& broker, std::shared_ptr<audit::AuditJournal> journal, SharingTimes times = without_pause())
      : params_{broker.api(),
                1350,
                status,
                cancel,
                sharing,
                failure,
                std::move(journal),
                proxy::FlowLimits::create(),
                std::make_shared<TrafficCounters>(),
                proxy::LocalAddresses::fixed({}),
                times} {}
  LoopRun(const LoopRun&) = delete;
  LoopRun& operator=(const LoopRun&) = delete;

  ~LoopRun() {
    cancel.cancel();
    try {
      if (task_) (void)result();
      auto drained = runtime().block_on(async::with_timeout(1min, drain(clients)));
      EXPECT_TRUE(drained.ok()) << "sessions still running";
    } catch (...) {
      ADD_FAILURE() << "waiting for the loop's end threw";
    }
  }

  void start() { task_.emplace(async::spawn(run_sharing(params_, clients))); }

  // Waits for the loop's end, a minute at most.
  Result<void> result() {
    auto joined = runtime().block_on(async::with_timeout(1min, task_->join()));
    if (!joined) {
      ADD_FAILURE() << "the loop did not end";
      task_->abort();
      return std::move(joined).error();
    }
    task_.reset();
    return std::move(joined).value();
  }

  api::Status wait_for(std::function<bool(const api::Status&)> done) {
    return testing::wait_for_status(runtime(), status, std::move(done));
  }

  StatusSender status{api::Status::stopped()};
  async::CancellationToken cancel;
  async::CancellationToken sharing = cancel.child();
  async::CancellationToken failure;
  async::TaskSet clients{async::Runtime::current().worker_executor()};

 private:
  static async::Runtime& runtime() { return async::Runtime::current(); }

  SharingParams params_;
  std::optional<async::JoinHandle<Result<void>>> task_;
};

std::string outcome(const Result<void>& r) {
  return r.ok() ? "ok" : r.error().chain();
}

class SharingLoopTest : public ::testing::Test, public audit::testing::JournalTest {
 protected:
  async::Runtime runtime;
};

TEST(ClientTunnelAddress, OnlyTunnelNetworkAddressesOtherThanThePeerEnd) {
  struct Case {
    const char* text;
    std::optional<uint32_t> expected;
  };
  const Case cases[] = {
      {"10.155.0.0", 0x0A9B0000},          {"10.155.255.255", 0x0A9BFFFF},
      {"10.155.3.4", 0x0A9B0304},          {"10.155.0.1", std::nullopt},
      {"10.156.1.2", std::nullopt},        {"11.155.1.2", std::nullopt},
      {"10.155.1.300", std::nullopt},      {"10.155.01.2", std::nullopt},
      {"10.155.1", std::nullopt},          {"10.155.1.2 ", std::nullopt},
      {"::ffff:10.155.1.2", std::nullopt}, {"", std::nullopt},
      {"010.155.001.002", std::nullopt},  // 15 characters, leading zeros
      {"10.155.1.20/32", std::nullopt},    {"0000010.155.1.2", std::nullopt},
      {"00000010.155.1.2", std::nullopt},  // 16 characters
  };
  for (const Case& c : cases) EXPECT_EQ(parse_client_tunnel_address(c.text), c.expected) << c.text;
}

TEST_F(SharingLoopTest, EndsAsItsTokensSay) {
  enum class Stop { cancel_listening, fail_listening, fail_before };
  struct Case {
    Stop stop;
    std::string expected;
  };
  const Case cases[] = {
      {Stop::cancel_listening, "ok"},
      {Stop::fail_listening, "Audit storage unavailable"},
      {Stop::fail_before, "Audit storage unavailable; sharing stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Broker broker;
    LoopRun run(broker, open());
    if (c.stop == Stop::fail_before) {
      run.failure.cancel();
      run.start();
      EXPECT_EQ(outcome(run.result()), c.expected);
      EXPECT_EQ(broker.agents(), 0u);
      continue;
    }
    run.start();
    api::Status listening = run.wait_for(phase_is("listening"));
    EXPECT_EQ(listening.message, "");
    EXPECT_EQ(listening.peers, 0u);
    // The listen call is under way, not just about to start.
    ASSERT_TRUE(eventually([&] { return broker.listens() == 1; }));
    (c.stop == Stop::cancel_listening ? run.cancel : run.failure).cancel();
    EXPECT_EQ(outcome(run.result()), c.expected);
    EXPECT_TRUE(broker.listen_abandoned());
    EXPECT_EQ(broker.agents(), 1u);
  }
}

TEST_F(SharingLoopTest, FailedListenShowsRetryingUntilCancelled) {
  Broker broker({http_reply("500 Internal Server Error")});
  LoopRun run(broker, open());
  run.start();
  api::Status retrying = run.wait_for(phase_is("retrying"));
  EXPECT_EQ(retrying.message, "HTTP status 500 Internal Server Error for URL " + broker.url() + "/s/listen");
  run.cancel.cancel();
  EXPECT_EQ(outcome(run.result()), "ok");
  EXPECT_EQ(broker.agents(), 1u);
}

TEST_F(SharingLoopTest, FailedListenIsFollowedByANewOfferAfterThePause) {
  Broker broker({http_reply("500 Internal Server Error")});
  SharingTimes times;
  times.retry_pause = 10ms;
  LoopRun run(broker, open(), times);
  run.start();
  EXPECT_TRUE(eventually([&] { return broker.listens() == 2; }));
  api::Status listening = run.wait_for(phase_is("listening"));
  EXPECT_EQ(listening.message, "");
  EXPECT_EQ(broker.agents(), 2u);
}

TEST_F(SharingLoopTest, IdleOfferThroughTurnIsRenewed) {
  Broker broker({}, R"({"stun_server":{"host":"","port":0},
                        "turn_server":{"host":"127.0.0.1","port":3478,"username":"u","password":"p"}})");
  SharingTimes times = without_pause();
  times.turn_renewal = 20ms;
  LoopRun run(broker, open(), times);
  run.start();
  EXPECT_TRUE(eventually([&] { return broker.agents() >= 3; }));
  api::Status listening = run.wait_for(phase_is("listening"));
  EXPECT_EQ(listening.message, "");
}

TEST_F(SharingLoopTest, RejectedClientsAreSkippedWithoutAPause) {
  test_support::CapturedLog log("zandro_engine=info");
  // The first has the peer end's address, the second none at all.
  Broker broker({client_reply("10.155.0.1"), client_reply(""), client_reply("10.156.1.2")});
  LoopRun run(broker, open());
  run.start();
  EXPECT_TRUE(eventually([&] { return broker.listens() == 4; }));
  api::Status listening = run.wait_for(phase_is("listening"));
  EXPECT_EQ(listening.message, "");
  EXPECT_EQ(listening.peers, 0u);
  EXPECT_EQ(log.lines_with("Broker returned invalid client IP"),
            std::vector<std::string>(3, "WARN zandro_engine::runtime: Broker returned invalid client IP"));
  EXPECT_TRUE(testing::journal_events(dir_path()).empty());
  run.cancel.cancel();
  EXPECT_EQ(outcome(run.result()), "ok");
}

TEST_F(SharingLoopTest, AdmittedClientIsServedInASessionOfItsOwn) {
  test_support::CapturedLog log("zandro_engine=info");
  // A client whose description the session cannot use ends at once.
  Broker broker({client_reply("10.155.3.4", "", "u-7")});
  LoopRun run(broker, open());
  run.start();
  EXPECT_TRUE(eventually([&] { return broker.listens() == 2; }));
  // The next offer goes on while the session ends, and its end is collected.
  run.wait_for([](const api::Status& s) { return s.phase == "listening" && s.peers == 0; });
  EXPECT_EQ(testing::journal_events(dir_path()), (std::vector<std::string>{"session_start", "session_end:error"}));
  std::string records = day("2026-12-15");
  EXPECT_NE(records.find(R"("client_tunnel_ip":"10.155.3.4")"), std::string::npos) << records;
  EXPECT_NE(records.find(R"("session_id":"u-7")"), std::string::npos) << records;
  EXPECT_EQ(log.lines_with("Peer session ended"),
            std::vector<std::string>{"WARN zandro_engine::runtime: Peer session ended: Missing ICE credentials"});
}

Task<Result<void>> held_session(async::CancellationToken until) {
  co_await until.cancelled();
  co_return success();
}

TEST_F(SharingLoopTest, NoOfferWhileTenSessionsRun) {
  Broker broker;
  LoopRun run(broker, open());
  std::vector<async::CancellationToken> sessions;
  for (size_t i = 0; i < max_client_sessions; ++i) {
    sessions.push_back(run.sharing.child());
    run.clients.spawn(held_session(sessions.back()));
  }
  std::atomic<bool> one_ended{false};
  std::atomic<bool> offered_while_full{false};
  broker.on_agent([&] {
    if (!one_ended) offered_while_full = true;
  });
  run.start();
  run.wait_for([](const api::Status& s) { return s.peers == 10; });
  one_ended = true;
  sessions[0].cancel();
  api::Status listening = run.wait_for(phase_is("listening"));
  EXPECT_EQ(listening.peers, 9u);
  EXPECT_FALSE(offered_while_full);

  // A session that ends while the offer waits is counted out at once; the
  // offer stays as it is.
  ASSERT_TRUE(eventually([&] { return broker.listens() == 1; }));
  sessions[1].cancel();
  run.wait_for([](const api::Status& s) { return s.peers == 8; });
  EXPECT_EQ(broker.agents(), 1u);
  EXPECT_EQ(broker.listens(), 1u);
  EXPECT_EQ(run.status.get().phase, "listening");
}

}  // namespace
}  // namespace zandro::runtime
