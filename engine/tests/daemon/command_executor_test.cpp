/*
 * Runs the command executor on a queue and checks its replies together with the VPN status it
 * publishes. Each test sends a request with the credentials of a peer and blocks on the single
 * reply. Accepting a connect does not mean that the session is up, so tests then follow the status
 * to the phase they need. Environment variables choose how a scripted session behaves and have to
 * be set before the connect that starts it. Every test ends by cancelling the service token and
 * joining the executor.
 */
#include "daemon/command_executor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "async/runtime.h"
#include "async/timeout.h"
#include "daemon/control_client.h"
#include "daemon/long_routing.h"
#include "support/captured_log.h"
#include "support/client_config.h"
#include "support/network_namespace.h"
#include "support/scripted_sessions.h"

namespace zandro::daemon {
namespace {

using namespace std::chrono_literals;

using test_support::client_config;

// The 100 that the tests pass lies below the minimum of 576, which makes an otherwise valid
// configuration fail validation.
api::EngineConfig with_mtu(api::EngineConfig c, uint16_t mtu) {
  c.mtu = mtu;
  return c;
}

api::EngineConfig server_config() {
  api::EngineConfig c = client_config();
  c.mode = api::Mode::server;
  return c;
}

// The three connect builders differ only in the kind of request. None of them looks at the routing
// mode, so a test can pair a kind with a mode that does not fit it.
ipc::Request connect(api::EngineConfig c) {
  return {ipc::Request::Connect{std::move(c)}};
}
ipc::Request connect_split(api::EngineConfig c) {
  return {ipc::Request::ConnectSplit{std::move(c)}};
}
ipc::Request connect_apps(api::EngineConfig c) {
  return {ipc::Request::ConnectApps{std::move(c)}};
}
const ipc::Request disconnect{ipc::Request::Disconnect{}};
const ipc::Request prepare_app{ipc::Request::PrepareApp{}};

constexpr ipc::PeerCredentials user_1000{1000, 4242};
constexpr ipc::PeerCredentials user_1001{1001, 4343};
constexpr ipc::PeerCredentials nobody_known{};

bool accepted(const ipc::Response& r) {
  return std::holds_alternative<ipc::Response::Accepted>(r.kind);
}

// Sends one half of a one-shot channel along with the command and waits on the other. A queue that
// does not take the command and a reply half dropped unused give different errors, so a failing
// test shows which of the two happened.
Task<Result<ipc::Response>> ask(CommandSender commands, ipc::Request request, ipc::PeerCredentials peer) {
  auto [reply, answer] = async::make_oneshot<ipc::Response>();
  if (commands.try_send(ServiceCommand{std::move(request), peer, std::move(reply)}) != async::SendResult::sent) {
    co_return Error("not queued");
  }
  auto response = co_await answer.receive();
  if (!response) co_return Error("dropped without a reply");
  co_return std::move(*response);
}

// Looks at the current status before it waits, so a phase reached before the call is found at
// once. Only the value current at each look is compared; a phase that is replaced quickly can be
// passed over.
Task<Result<api::Status>> phase_reached(async::WatchReceiver<api::Status> status, std::string phase) {
  while (true) {
    api::Status current = status.borrow_and_update();
    if (current.phase == phase) co_return current;
    if (!co_await status.changed()) co_return Error("the VPN status closed");
  }
}

// The executor over a queue of our own, in a network namespace of its own:
// what it does to routing stays there.
class CommandExecutorTest : public ::testing::Test {
 protected:
  // The wait is handed to the executor and limits how long a disconnect waits for its session. A
  // derived fixture can shorten it.
  explicit CommandExecutorTest(std::chrono::steady_clock::duration stop_wait = disconnect_wait)
      : stop_wait_(stop_wait) {}

  void SetUp() override {
    // A skip leaves `runtime` and `executor` empty. TearDown still runs after it, so `stop` has to
    // cope with that.
    if (!testing::NetworkNamespace::available()) GTEST_SKIP() << "needs root for network namespaces";
    if (!std::filesystem::exists("/usr/sbin/nft")) GTEST_SKIP() << "needs nftables";
    // Before the runtime, so that its threads live in the namespace too.
    network.emplace();
    runtime.emplace();
    auto [sender, receiver] = async::make_queue<ServiceCommand>(command_queue_capacity);
    commands.emplace(std::move(sender));
    executor.emplace(async::spawn(command_executor(std::move(receiver), vpn_sender, token, stop_wait_)));
  }

  void TearDown() override {
    // The variables belong to the whole process and would choose the session of the next test too.
    // They are cleared only after the executor has been asked to stop and waited for.
    stop();
    for (const char* name : {"ZANDRO_TEST_CLIENT", "ZANDRO_TEST_STOP_MS"}) ::unsetenv(name);
  }

  ipc::Response send(ipc::Request request, ipc::PeerCredentials peer = user_1000) {
    auto response = runtime->block_on(async::with_timeout(30s, ask(*commands, std::move(request), peer)));
    EXPECT_TRUE(response.ok()) << response.error().chain();
    // The check above does not end the test, so a missing reply becomes an error response.
    // Comparisons in the test then fail on "<no reply>" instead of reading a result that is not
    // there.
    if (!response) return {ipc::Response::Error{"<no reply>"}};
    return std::move(response).value();
  }

  api::Status wait_for_phase(const std::string& phase) {
    auto reached = runtime->block_on(async::with_timeout(20s, phase_reached(vpn_sender.subscribe(), phase)));
    EXPECT_TRUE(reached.ok()) << "the VPN status never reached " << phase << "; it is " << vpn_sender.get().phase;
    // After a timeout the failure is already recorded and the test goes on with a default status.
    return reached ? std::move(reached).value() : api::Status{};
  }

  // Cancels the service token and waits for the executor to return.
  void stop() {
    // Nothing to do after a skipped SetUp, or when the test has already called `stop` itself and
    // TearDown calls it again.
    if (!executor) return;
    token.cancel();
    auto ended = runtime->block_on(async::with_timeout(30s, executor->join()));
    EXPECT_TRUE(ended.ok()) << "the executor did not return";
    executor.reset();
  }

  std::chrono::steady_clock::duration stop_wait_;
  test_support::CapturedLog log{"zandro_engine::daemon=debug"};
  // Members are destroyed in reverse order: the runtime goes before the namespace its threads live
  // in, and the log above outlives both.
  std::optional<testing::NetworkNamespace> network;
  std::optional<async::Runtime> runtime;
  async::CancellationToken token;
  runtime::StatusSender vpn_sender{api::Status::stopped()};
  std::optional<CommandSender> commands;
  std::optional<async::JoinHandle<void>> executor;
};

// Several cases break two rules at once to pin which check comes first: server mode is refused
// before the MTU is looked at, and the MTU before the user or the length of the routing list.
TEST_F(CommandExecutorTest, RefusalsChangeNothing) {
  // The first size that no longer fits. EveryConnectKindStartsASession uses one less, so the two
  // tests stand on either side of the limit.
  const size_t no_room = first_padded_list_without_room();
  const struct {
    const char* what;
    ipc::Request request;
    ipc::PeerCredentials peer;
    std::string expected;
  } cases[] = {
      {"connectApps without application mode", connect_apps(client_config()), user_1000,
       "Application routing requires connectApps with application mode"},
      {"connect in application mode", connect(client_config(api::RoutingMode::apps)), user_1000,
       "Application routing requires connectApps with application mode"},
      {"connectSplit in application mode", connect_split(client_config(api::RoutingMode::apps)), user_1000,
       "Application routing requires connectApps with application mode"},
      {"server mode", connect(server_config()), user_1000,
       "Sharing runs automatically; connect requests must use client mode"},
      {"server mode before validation", connect(with_mtu(server_config(), 100)), user_1000,
       "Sharing runs automatically; connect requests must use client mode"},
      {"invalid configuration", connect(with_mtu(client_config(), 100)), user_1000, "MTU must be between 576 and 1400"},
      {"application mode from an unknown user", connect_apps(client_config(api::RoutingMode::apps)), nobody_known,
       "Application routing requires an authenticated Linux user"},
      {"validation before the user", connect_apps(with_mtu(client_config(api::RoutingMode::apps), 100)), nobody_known,
       "MTU must be between 576 and 1400"},
      {"a routing list the status cannot carry", connect_split(padded_split_config(no_room)), user_1000,
       std::string(routing_too_long_message)},
      {"validation before the status's room", connect_split(with_mtu(padded_split_config(no_room), 100)), user_1000,
       "MTU must be between 576 and 1400"},
      {"prepareApp with nothing running", prepare_app, user_1000,
       "Connect the VPN in application mode before launching an app"},
      {"a request that is no command", {ipc::Request::Status{}}, user_1000, "Invalid control command"},
  };
  // All cases go to the same executor, so phase and routing are checked after each one, before a
  // change could affect the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_message(send(c.request, c.peer)), c.expected);
    EXPECT_EQ(vpn_sender.get().phase, "stopped");
    EXPECT_EQ(vpn_sender.get().routing, std::nullopt);
  }
  // With nothing running, a disconnect is accepted as well.
  EXPECT_TRUE(accepted(send(disconnect)));
}

TEST_F(CommandExecutorTest, OneSessionAtATime) {
  api::EngineConfig config = client_config(api::RoutingMode::include);
  ASSERT_TRUE(accepted(send(connect(config))));
  api::Status connected = wait_for_phase("connected");
  EXPECT_EQ(connected.mode, api::Mode::client);
  EXPECT_EQ(connected.routing, config.routing);

  EXPECT_EQ(error_message(send(connect(client_config()))), "VPN is already running or restoring routes");
  // The application check comes before the session check.
  EXPECT_EQ(error_message(send(connect_apps(client_config()))),
            "Application routing requires connectApps with application mode");

  // The reply comes only once the session has stopped, so the phase is checked without waiting and
  // the next connect is accepted straight away.
  EXPECT_TRUE(accepted(send(disconnect)));
  EXPECT_EQ(vpn_sender.get().phase, "stopped");
  EXPECT_TRUE(accepted(send(connect(client_config()))));
  EXPECT_EQ(wait_for_phase("connected").routing, client_config().routing);
}

// Connect and connectSplit each take a configuration that routes everything or a split list. Only
// connectApps is tied to application mode, as RefusalsChangeNothing shows from the other side.
TEST_F(CommandExecutorTest, EveryConnectKindStartsASession) {
  const api::EngineConfig longest_list = padded_split_config(first_padded_list_without_room() - 1);
  const struct {
    const char* what;
    ipc::Request request;
    api::RoutingConfig routing;
  } cases[] = {
      {"connectSplit routing everything", connect_split(client_config()), client_config().routing},
      {"connect with a split list", connect(client_config(api::RoutingMode::exclude)),
       client_config(api::RoutingMode::exclude).routing},
      {"connectApps", connect_apps(client_config(api::RoutingMode::apps)),
       client_config(api::RoutingMode::apps).routing},
      {"connectSplit with the longest list the status can carry", connect_split(longest_list), longest_list.routing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(accepted(send(c.request)));
    EXPECT_EQ(wait_for_phase("connected").routing, c.routing);
    // Each case has to end its session, as the next connect would be refused while one is running.
    EXPECT_TRUE(accepted(send(disconnect)));
  }
}

// A disconnect that gives up long before the scripted session has wound down.
class ImpatientDisconnectTest : public CommandExecutorTest {
 protected:
  // 50 ms against the 2000 ms that the test gives its session to stop.
  ImpatientDisconnectTest() : CommandExecutorTest(50ms) {}
};

TEST_F(ImpatientDisconnectTest, ADisconnectThatOutlastsItsWaitLeavesTheSessionStopping) {
  ::setenv("ZANDRO_TEST_CLIENT", "slow-stop", 1);
  ::setenv("ZANDRO_TEST_STOP_MS", "2000", 1);
  ASSERT_TRUE(accepted(send(connect(client_config()))));
  wait_for_phase("connected");
  // Giving up does not abandon the session: it goes on winding down, the status stays at
  // "stopping", and a new connect is refused meanwhile.
  EXPECT_EQ(error_message(send(disconnect)), "VPN is still restoring routes; try disconnecting again");
  EXPECT_EQ(vpn_sender.get().phase, "stopping");
  EXPECT_EQ(error_message(send(connect(client_config()))), "VPN is already running or restoring routes");

  // Refused until the task itself has ended, a moment after its last status.
  wait_for_phase("stopped");
  ipc::Response reply = send(connect(client_config()));
  // Tries for about two seconds, 200 times 10 ms. Each refusal on the way must still carry the
  // same message.
  for (int i = 0; i < 200 && !accepted(reply); ++i) {
    EXPECT_EQ(error_message(reply), "VPN is already running or restoring routes");
    std::this_thread::sleep_for(10ms);
    reply = send(connect(client_config()));
  }
  EXPECT_TRUE(accepted(reply));
}

TEST_F(CommandExecutorTest, ASessionThatEndedByItselfKeepsItsFinalStatus) {
  ::setenv("ZANDRO_TEST_CLIENT", "fail", 1);
  ASSERT_TRUE(accepted(send(connect(client_config()))));
  api::Status failed = wait_for_phase("error");
  // Reaped before the disconnect, or still ending when it came: either way
  // the final status stays.
  ipc::Response reply = send(disconnect);
  // If the executor had not yet reaped the session, the disconnect answers with the session's own
  // error.
  if (!accepted(reply)) {
    EXPECT_EQ(error_message(reply), failed.message);
  }
  EXPECT_EQ(vpn_sender.get().phase, "error");
  EXPECT_EQ(vpn_sender.get().message, failed.message);
  // By now the session is gone whichever way the first disconnect went, so this one must be
  // accepted.
  EXPECT_TRUE(accepted(send(disconnect)));
}

TEST_F(CommandExecutorTest, AFailedSessionTaskIsReportedAndItsRoutingRemoved) {
  ::setenv("ZANDRO_TEST_CLIENT", "throw", 1);
  ASSERT_TRUE(accepted(send(connect_apps(client_config(api::RoutingMode::apps)))));
  // Any command reaps a task that has ended.
  for (int i = 0; i < 200 && vpn_sender.get().phase != "error"; ++i) {
    // This request is refused and starts nothing, yet it makes the executor look for a finished
    // task. That is how the thrown failure reaches the status.
    EXPECT_EQ(error_message(send({ipc::Request::Status{}})), "Invalid control command");
    std::this_thread::sleep_for(10ms);
  }
  api::Status shown = vpn_sender.get();
  EXPECT_EQ(shown.phase, "error");
  EXPECT_EQ(shown.message, "VPN task failed: task failed: scripted session failure");
  auto context = testing::scripted_app_routing_context();
  ASSERT_TRUE(context);
  // The slot is read under its lock. An empty one means that the routing of the failed session was
  // taken down without any disconnect.
  auto slice = runtime->block_on(context->lock());
  EXPECT_FALSE(slice->has_value()) << "application routing left installed: " << **slice;
}

TEST_F(CommandExecutorTest, ApplicationRoutingThatCannotBeRemovedBlocksTheNextConnect) {
  // A table of that name that is not ours cannot be touched.
  testing::NetworkNamespace::shell("nft add table ip zandro_apps '{ comment \"someone else\"; }'");
  ::setenv("ZANDRO_TEST_CLIENT", "throw", 1);
  ASSERT_TRUE(accepted(send(connect_apps(client_config(api::RoutingMode::apps)))));
  for (int i = 0; i < 200 && vpn_sender.get().phase != "error"; ++i) {
    EXPECT_EQ(error_message(send({ipc::Request::Status{}})), "Invalid control command");
    std::this_thread::sleep_for(10ms);
  }
  // The session's failure is published even though the cleanup failed, and the failed cleanup is
  // logged once.
  EXPECT_EQ(log.lines_with("Application routing of a failed VPN session could not be removed").size(), 1u);

  const std::string foreign = "The nftables table zandro_apps belongs to another application";
  // The leftover routing blocks even a connect that does not use application mode. The refusal
  // adds its own prefix, while the disconnect below returns the bare cause.
  EXPECT_EQ(error_message(send(connect(client_config()))),
            "Previous application routing still needs cleanup: " + foreign);
  EXPECT_EQ(error_message(send(disconnect)), foreign);
  testing::NetworkNamespace::shell("nft delete table ip zandro_apps");
  // The disconnect tries the removal again. With the foreign table gone it succeeds, and that
  // clears the way for the next connect.
  EXPECT_TRUE(accepted(send(disconnect)));
  EXPECT_TRUE(accepted(send(connect(client_config()))));
}

// Goes through three refusals: a session in another mode, another user, and the right user with
// the second credential missing.
TEST_F(CommandExecutorTest, PrepareAppNeedsTheConnectingUsersApplicationSession) {
  ASSERT_TRUE(accepted(send(connect(client_config()))));
  wait_for_phase("connected");
  EXPECT_EQ(error_message(send(prepare_app)), "Select application mode before launching an app");
  EXPECT_TRUE(accepted(send(disconnect)));

  ASSERT_TRUE(accepted(send(connect_apps(client_config(api::RoutingMode::apps)), user_1000)));
  wait_for_phase("connected");
  EXPECT_EQ(error_message(send(prepare_app, user_1001)),
            "Only the user who connected this VPN can launch apps through it");
  // The user matches the one who connected, so only the missing second value can cause this
  // refusal.
  EXPECT_EQ(error_message(send(prepare_app, {1000, std::nullopt})), "Cannot identify the application launcher");
}

TEST_F(CommandExecutorTest, ShutdownWaitsForTheSessionToRestoreRouting) {
  ::setenv("ZANDRO_TEST_CLIENT", "slow-stop", 1);
  ::setenv("ZANDRO_TEST_STOP_MS", "300", 1);
  ASSERT_TRUE(accepted(send(connect(client_config()))));
  wait_for_phase("connected");
  // No disconnect is sent. Cancelling the token alone must wind the session down, and the executor
  // may return only after the 300 ms this takes; otherwise the phase read next would not yet be
  // "stopped".
  stop();
  EXPECT_EQ(vpn_sender.get().phase, "stopped");
}

}  // namespace
}  // namespace zandro::daemon
