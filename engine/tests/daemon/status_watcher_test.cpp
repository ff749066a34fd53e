#include "daemon/status_watcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/timeout.h"
#include "runtime/session.h"
#include "support/captured_log.h"

namespace zandro::daemon {
namespace {

using namespace std::chrono_literals;

std::string json_of(const api::ServiceStatus& status) {
  std::string out;
  status.serialize(out);
  return out;
}

Task<Result<api::ServiceStatus>> combined_equal_to(ServiceStatusReceiver combined, std::string expected) {
  while (true) {
    api::ServiceStatus current = combined.borrow_and_update();
    if (json_of(current) == expected) co_return current;
    if (!co_await combined.changed()) co_return Error("the combined status closed first");
  }
}

Task<Result<bool>> next_change(ServiceStatusReceiver combined) {
  co_return co_await combined.changed();
}

std::string event(const char* sharing, const char* sharing_message, const char* vpn, const char* vpn_message) {
  return std::string("INFO zandro_engine::daemon: Service status changed sharing=") + sharing +
         " sharing_message=" + sharing_message + " vpn=" + vpn + " vpn_message=" + vpn_message;
}

class StatusWatcherTest : public ::testing::Test {
 protected:
  StatusWatcherTest()
      : watcher(
            async::spawn(status_watcher(sharing.subscribe(), vpn->subscribe(), std::move(combined_sender), token))) {}

  ~StatusWatcherTest() override {
    token.cancel();
    if (finished) return;
    try {
      finish();
    } catch (...) {
      ADD_FAILURE() << "waiting for the watcher's end threw";
    }
  }

  // Waits until the combined status holds both sides as they are now.
  void wait_until_combined() {
    api::ServiceStatus expected{sharing.get(), vpn ? vpn->get() : last_vpn};
    auto reached = runtime.block_on(async::with_timeout(10s, combined_equal_to(combined, json_of(expected))));
    EXPECT_TRUE(reached.ok()) << reached.error().chain();
  }

  void finish() {
    auto ended = runtime.block_on(async::with_timeout(10s, watcher.join()));
    EXPECT_TRUE(ended.ok());
    finished = true;
  }

  std::vector<std::string> events() const { return log.lines_with("Service status changed"); }

  test_support::CapturedLog log{"zandro_engine::daemon=debug"};
  async::Runtime runtime;
  async::CancellationToken token;
  runtime::StatusSender sharing{api::Status::stopped()};
  std::optional<runtime::StatusSender> vpn{api::Status::stopped()};
  api::Status last_vpn = api::Status::stopped();
  ServiceStatusSender combined_sender{api::ServiceStatus{}};
  // Subscribed before the watcher starts, so its first publication is news.
  ServiceStatusReceiver combined = combined_sender.subscribe();
  async::JoinHandle<void> watcher;
  bool finished = false;
};

TEST_F(StatusWatcherTest, FirstPassPublishesAndLogsAtOnce) {
  auto changed = runtime.block_on(async::with_timeout(10s, next_change(combined)));
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  EXPECT_EQ(events(), std::vector<std::string>{event("stopped", "", "stopped", "")});
}

TEST_F(StatusWatcherTest, LogsOnlyWhenAPhaseOrMessageChanges) {
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<std::string> logged;
  };
  const Step steps[] = {
      {"sharing listens", [&] { sharing.modify([](api::Status& s) { s.phase = "listening"; }); },
       event("listening", "", "stopped", "")},
      {"VPN byte counts", [&] { vpn->modify([](api::Status& s) { s.bytesSent = 1000; }); }, std::nullopt},
      {"sharing peers", [&] { sharing.modify([](api::Status& s) { s.peers = 3; }); }, std::nullopt},
      {"VPN addresses and attempts",
       [&] {
         vpn->modify([](api::Status& s) {
           s.localIp = "10.155.0.2";
           s.peer = "198.51.100.7:40000";
           s.connectionAttempt = 2;
         });
       },
       std::nullopt},
      {"sharing retries with a message",
       [&] {
         sharing.modify([](api::Status& s) {
           s.phase = "retrying";
           s.message = "Broker unreachable: timed out";
         });
       },
       event("retrying", "Broker unreachable: timed out", "stopped", "")},
      {"sharing listens again, as two events before",
       [&] {
         sharing.modify([](api::Status& s) {
           s.phase = "listening";
           s.message.clear();
         });
       },
       event("listening", "", "stopped", "")},
      {"VPN message alone", [&] { vpn->modify([](api::Status& s) { s.message = "Split list trimmed"; }); },
       event("listening", "", "stopped", "Split list trimmed")},
      {"the same record again", [&] { vpn->modify([](api::Status&) {}); }, std::nullopt},
  };
  // The first pass has logged once it has published.
  ASSERT_TRUE(runtime.block_on(async::with_timeout(10s, next_change(combined))).ok());
  std::vector<std::string> expected = events();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    wait_until_combined();
    if (step.logged) expected.push_back(*step.logged);
    EXPECT_EQ(events(), expected);
  }
}

TEST_F(StatusWatcherTest, CancellationLeavesTheLastRecordReadable) {
  vpn->modify([](api::Status& s) { s.phase = "connected"; });
  wait_until_combined();
  token.cancel();
  finish();
  EXPECT_TRUE(combined.is_closed());
  EXPECT_EQ(combined.borrow_and_update().vpn.phase, "connected");
  // A receiver that has seen the last record learns that no other comes.
  auto changed = runtime.block_on(async::with_timeout(10s, next_change(combined)));
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
}

TEST_F(StatusWatcherTest, AClosedInputIsPublishedOnceMoreThenEnds) {
  vpn->modify([](api::Status& s) {
    s.phase = "error";
    s.message = "Tunnel failed";
  });
  last_vpn = vpn->get();
  vpn.reset();
  finish();  // without cancellation
  EXPECT_TRUE(combined.is_closed());
  EXPECT_EQ(combined.get().vpn.message, "Tunnel failed");
  EXPECT_EQ(events().back(), event("stopped", "", "error", "Tunnel failed"));
}

}  // namespace
}  // namespace zandro::daemon
