#include "runtime/session.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "async/runtime.h"
#include "support/client_config.h"

namespace zandro::runtime {
namespace {

// Broker on loopback: the scripted sessions never call it.
api::EngineConfig client_config(api::RoutingMode routing = api::RoutingMode::all) {
  api::EngineConfig c = test_support::client_config(routing);
  c.apiUrl = "http://127.0.0.1:9/";
  return c;
}

class SessionRun : public ::testing::Test {
 protected:
  ~SessionRun() override {
    ::unsetenv("ZANDRO_TEST_CLIENT");
    ::unsetenv("ZANDRO_TEST_EXIT_PEER");
  }

  // Runs a session to its end; cancels it once it is connected when asked.
  Result<void> run_session(SessionParams params, bool cancel_when_connected) {
    auto receiver = params.status.subscribe();
    auto token = params.cancel;
    return runtime.block_on([](SessionParams p, WatchReceiver<api::Status> r, async::CancellationToken t,
                               bool cancel) -> Task<Result<void>> {
      auto session = async::spawn(run(std::move(p)));
      if (cancel) {
        while (co_await r.changed()) {
          if (r.borrow_and_update().phase == api::phase::connected) t.cancel();
        }
      }
      auto result = co_await session.join();
      co_return std::move(result).value();
    }(std::move(params), std::move(receiver), token, cancel_when_connected));
  }

  template <class T>
  using WatchReceiver = async::WatchReceiver<T>;

  async::Runtime runtime;
};

TEST_F(SessionRun, EntryChecksPublishNothing) {
  struct Case {
    api::EngineConfig config;
    bool service;
    bool app_routing;
    std::string expected;
  };
  api::EngineConfig bad_mtu = client_config();
  bad_mtu.mtu = 100;
  api::EngineConfig plain_http = client_config();
  plain_http.apiUrl = "http://broker.example/";
  const Case cases[] = {
      {bad_mtu, true, false, "MTU must be between 576 and 1400"},
      {client_config(api::RoutingMode::apps), true, false,
       "Application routing requires an authenticated local service connection"},
      {client_config(api::RoutingMode::apps), false, true,
       "Split tunneling requires the local service; use the desktop app to connect"},
      {client_config(api::RoutingMode::include), false, false,
       "Split tunneling requires the local service; use the desktop app to connect"},
      {client_config(api::RoutingMode::exclude), false, false,
       "Split tunneling requires the local service; use the desktop app to connect"},
      {plain_http, true, false, "The broker requires HTTPS (HTTP is allowed only on loopback for tests)"},
  };
  for (const Case& c : cases) {
    SessionParams params{c.config, StatusSender(api::Status::stopped()), {}, std::nullopt, c.service};
    if (c.app_routing) params.app_routing = apps::AppRouting{std::make_shared<apps::AppRoutingContext>(), 1000};
    auto receiver = params.status.subscribe();
    auto result = runtime.block_on(run(std::move(params)));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), c.expected);
    EXPECT_EQ(receiver.get().phase, "stopped");
  }
}

TEST_F(SessionRun, ServerSessionsAcceptEveryRoutingMode) {
  api::EngineConfig c = client_config(api::RoutingMode::include);
  c.mode = api::Mode::server;
  ::setenv("ZANDRO_TEST_EXIT_PEER", "fail", 1);
  SessionParams params{c, StatusSender(api::Status::stopped()), {}, std::nullopt, false};
  auto receiver = params.status.subscribe();
  auto result = runtime.block_on(run(std::move(params)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain(), "Scripted exit peer failure");
  api::Status end = receiver.get();
  EXPECT_EQ(end.phase, "error");
  EXPECT_EQ(end.message, "Scripted exit peer failure");
  EXPECT_EQ(end.mode, api::Mode::server);
  EXPECT_FALSE(end.routing);  // an exit peer's status carries no routing
}

TEST_F(SessionRun, CancelledClientEndsStoppedWithCountersKept) {
  SessionParams params{
      client_config(api::RoutingMode::include), StatusSender(api::Status::stopped()), {}, std::nullopt, true};
  auto receiver = params.status.subscribe();
  auto result = run_session(std::move(params), true);
  EXPECT_TRUE(result.ok());
  api::Status end = receiver.get();
  EXPECT_EQ(end.phase, "stopped");
  EXPECT_EQ(end.message, "");
  EXPECT_FALSE(end.localIp);
  EXPECT_FALSE(end.peer);
  EXPECT_EQ(end.bytesSent, 1000u);
  EXPECT_EQ(end.bytesReceived, 2000u);
  EXPECT_EQ(end.connectionAttempt, 1u);
  EXPECT_EQ(end.connectionAttemptLimit, 10u);
  ASSERT_TRUE(end.routing);
  EXPECT_EQ(end.routing->mode, api::RoutingMode::include);
  EXPECT_TRUE(receiver.is_closed());  // the session let go of its senders
}

TEST_F(SessionRun, FailedClientEndsInErrorWithTheWholeChain) {
  ::setenv("ZANDRO_TEST_CLIENT", "fail", 1);
  SessionParams params{client_config(), StatusSender(api::Status::stopped()), {}, std::nullopt, false};
  auto receiver = params.status.subscribe();
  auto result = runtime.block_on(run(std::move(params)));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().cause()->is(ErrorKind::no_peers_available));
  api::Status end = receiver.get();
  EXPECT_EQ(end.phase, "error");
  EXPECT_EQ(end.message, "No more peers available after trying 1 peer(s): No peers available for the selected country");
  EXPECT_FALSE(end.localIp);
}

}  // namespace
}  // namespace zandro::runtime
