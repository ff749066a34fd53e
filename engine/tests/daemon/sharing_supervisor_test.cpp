#include "daemon/sharing_supervisor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "async/runtime.h"
#include "async/timeout.h"
#include "support/captured_log.h"
#include "support/scripted_sessions.h"

namespace zandro::daemon {
namespace {

using namespace std::chrono_literals;

api::EngineConfig sharing_config() {
  api::EngineConfig c;
  c.mode = api::Mode::server;
  c.country = "NN";
  c.mtu = 1350;
  c.apiUrl = "https://broker.zandro.net";
  return c;
}

// Runs the supervisor with the scripted exit peer behaving as `behaviour`.
class SharingSupervisorTest : public ::testing::Test {
 protected:
  ~SharingSupervisorTest() override { ::unsetenv("ZANDRO_TEST_EXIT_PEER"); }

  void start(const char* behaviour, std::chrono::steady_clock::duration pause) {
    ::setenv("ZANDRO_TEST_EXIT_PEER", behaviour, 1);
    runs_before = testing::scripted_exit_peer_runs();
    supervisor.emplace(async::spawn(sharing_supervisor(sharing_config(), status, token, pause)));
  }

  int runs() const { return testing::scripted_exit_peer_runs() - runs_before; }

  // Polls until `done` holds; the test fails if it never does.
  template <class Condition>
  void wait_until(Condition done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done());
  }

  // Cancels the service token and waits for the supervisor to return.
  void stop() {
    token.cancel();
    auto ended = runtime.block_on(async::with_timeout(10s, supervisor->join()));
    EXPECT_TRUE(ended.ok()) << "the supervisor did not return on cancellation";
  }

  std::vector<std::string> restarts() const { return log.lines_with("Sharing runtime stopped"); }

  test_support::CapturedLog log{"zandro_engine::daemon=debug"};
  async::Runtime runtime;
  async::CancellationToken token;
  runtime::StatusSender status{api::Status::stopped()};
  int runs_before = 0;
  std::optional<async::JoinHandle<void>> supervisor;
};

TEST_F(SharingSupervisorTest, FailedSessionsAreLoggedAndRestarted) {
  start("fail-with-cause", 10ms);
  wait_until([&] { return restarts().size() >= 3; });
  stop();
  // Only the outermost message: the cause stays out of the log.
  for (const std::string& line : restarts()) {
    EXPECT_EQ(line, "ERROR zandro_engine::daemon: Sharing runtime stopped; restarting error=Audit storage unavailable");
  }
}

TEST_F(SharingSupervisorTest, SessionsThatReturnAreRestartedSilently) {
  start("return", 10ms);
  wait_until([&] { return runs() >= 3; });
  stop();
  EXPECT_TRUE(restarts().empty());
}

TEST_F(SharingSupervisorTest, CancellationDuringThePauseStartsNoSession) {
  start("fail", 1h);
  wait_until([&] { return restarts().size() == 1; });
  // The pause keeps what the failed session published last.
  api::Status shown = status.get();
  EXPECT_EQ(shown.phase, "error");
  EXPECT_EQ(shown.message, "Scripted exit peer failure");
  stop();
  EXPECT_EQ(runs(), 1);
}

TEST_F(SharingSupervisorTest, AnEndCausedByShutdownIsNotLogged) {
  start("fail-on-stop", 10ms);
  wait_until([&] { return status.get().phase == "listening"; });
  stop();
  EXPECT_TRUE(restarts().empty());
  EXPECT_EQ(runs(), 1);
}

}  // namespace
}  // namespace zandro::daemon
