#include "daemon/serve_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "async/runtime.h"
#include "async/timeout.h"
#include "audit/directory.h"
#include "audit/journal.h"
#include "audit/session.h"
#include "daemon/control_client.h"
#include "main/temp_dir.h"

namespace zandro::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view audit_request =
    R"({"command":"auditQuery","query":{"date":"2026-12-15","clientIp":null,"destinationIp":null,"port":null,)"
    R"("protocol":null,"sessionId":null,"cursor":null}})"
    "\n";
constexpr ipc::PeerCredentials peer{1000, 4242};

// One connection served in this process over a socket pair; the test plays
// the client on the other end with plain calls, and the executor on the
// command queue (of one place, so that it fills at once).
class Connection {
 public:
  explicit Connection(async::Runtime& runtime) : runtime_(runtime), stream_(runtime.main_executor()) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    stream_.assign(asio::local::stream_protocol(), fds[0]);
    client_ = fds[1];
    auto [sender, receiver] = async::make_queue<ServiceCommand>(1);
    commands.emplace(std::move(sender));
    queue.emplace(std::move(receiver));
  }
  ~Connection() { ::close(client_); }

  void client_sends(std::string_view bytes) {
    EXPECT_EQ(::send(client_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  // Serves the connection to its end, then closes the service's side.
  Result<void> serve() {
    auto outcome =
        runtime_.block_on(async::with_timeout(20s, serve_connection(stream_, peer, watched, std::move(*commands))));
    commands.reset();
    stream_.close();
    return outcome;
  }

  // Everything the service wrote.
  std::string written() const {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  std::optional<ServiceStatusSender> status{api::ServiceStatus{}};
  ServiceStatusReceiver watched = status->subscribe();
  std::optional<CommandSender> commands;
  std::optional<CommandReceiver> queue;

 private:
  async::Runtime& runtime_;
  ipc::Stream stream_;
  int client_ = -1;
};

class ServeConnectionTest : public ::testing::Test {
 protected:
  async::Runtime runtime;
};

TEST_F(ServeConnectionTest, AWatchEndsOnAByteSentWithTheRequest) {
  Connection connection(runtime);
  connection.client_sends("{\"command\":\"watch\"}\nx");
  EXPECT_TRUE(connection.serve().ok());
  std::string out = connection.written();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_TRUE(out.starts_with("{\"type\":\"status\",")) << out;
}

TEST_F(ServeConnectionTest, AWatchFailsWhenTheStatusIsNoLongerPublished) {
  Connection connection(runtime);
  connection.client_sends("{\"command\":\"watch\"}\n");
  connection.status.reset();
  auto outcome = connection.serve();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().chain(), "The service status is no longer published");
}

Task<Result<ServiceCommand>> next_command(CommandReceiver& queue) {
  auto command = co_await queue.receive();
  if (!command) co_return Error("no command came");
  co_return std::move(*command);
}

TEST_F(ServeConnectionTest, ACommandGoesToTheExecutorWithThePeerAndItsReplyIsWritten) {
  Connection connection(runtime);
  connection.client_sends("{\"command\":\"disconnect\"}\n");
  auto executor = async::spawn([](CommandReceiver& queue) -> Task<Result<void>> {
    auto taken = co_await next_command(queue);
    ServiceCommand command = CO_TRY(std::move(taken));
    EXPECT_TRUE(std::holds_alternative<ipc::Request::Disconnect>(command.request.kind));
    EXPECT_EQ(command.credentials.uid, peer.uid);
    EXPECT_EQ(command.credentials.pid, peer.pid);
    command.reply.send({ipc::Response::Error{"VPN task failed: boom"}});
    co_return success();
  }(*connection.queue));
  EXPECT_TRUE(connection.serve().ok());
  EXPECT_TRUE(runtime.block_on(executor.join()).ok());
  EXPECT_EQ(connection.written(), "{\"type\":\"error\",\"message\":\"VPN task failed: boom\"}\n");
}

TEST_F(ServeConnectionTest, ACommandThatGetsNoReplyClosesTheConnectionUnanswered) {
  const struct {
    const char* what;
    std::function<void(Connection&)> executor;
    std::string error;
  } cases[] = {
      {"queue full",
       [](Connection& c) {
         auto [reply, answer] = async::make_oneshot<ipc::Response>();
         EXPECT_EQ(c.commands->try_send({{ipc::Request::Disconnect{}}, {}, std::move(reply)}), async::SendResult::sent);
       },
       "Service is busy: The command queue is full"},
      {"executor gone", [](Connection& c) { c.queue.reset(); }, "Service is busy: The command queue is closed"},
      {"reply dropped",
       [](Connection& c) {
         auto dropping = async::spawn([](CommandReceiver& queue) -> Task<Result<void>> {
           auto taken = co_await next_command(queue);
           co_return taken.ok() ? success() : std::move(taken).error();  // the reply goes with the command
         }(*c.queue));
         (void)dropping;
       },
       "The command was dropped without a reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(runtime);
    c.executor(connection);
    connection.client_sends("{\"command\":\"disconnect\"}\n");
    auto outcome = connection.serve();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().chain(), c.error);
    EXPECT_EQ(connection.written(), "");
  }
}

class AuditQueryTest : public ServeConnectionTest {
 protected:
  AuditQueryTest() {
    for (const char* name : names) {
      if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~AuditQueryTest() override {
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::string answer() {
    Connection connection(runtime);
    connection.client_sends(audit_request);
    EXPECT_TRUE(connection.serve().ok());
    return connection.written();
  }

  static constexpr const char* names[] = {"ZANDRO_AUDIT_DIR", "XDG_STATE_HOME", "HOME"};
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(AuditQueryTest, TheJournalDirectoryComesFromTheEnvironmentAtEachQuery) {
  const struct {
    std::vector<std::pair<const char*, const char*>> environment;
    std::string expected;
  } cases[] = {
      {{}, "Set ZANDRO_AUDIT_DIR to a writable private directory"},
      {{{"HOME", "/home/ada"}}, "/home/ada/.local/state/zandro/audit"},
      {{{"HOME", "/home/ada"}, {"XDG_STATE_HOME", "/state/"}}, "/state/zandro/audit"},
      {{{"HOME", "/home/ada"}, {"XDG_STATE_HOME", "/state"}, {"ZANDRO_AUDIT_DIR", "/srv/audit/"}}, "/srv/audit/"},
      {{{"ZANDRO_AUDIT_DIR", ""}}, ""},
  };
  for (const auto& c : cases) {
    for (const char* name : names) ::unsetenv(name);
    for (const auto& [name, value] : c.environment) ::setenv(name, value, 1);
    auto dir = audit::default_dir();
    if (dir) {
      EXPECT_EQ(dir->string(), c.expected);
    } else {
      EXPECT_EQ(dir.error().chain(), c.expected);
    }
  }
}

TEST_F(AuditQueryTest, AnswersWithAPageOrTheJournalsMessage) {
  EXPECT_EQ(answer(), R"({"type":"error","message":"Set ZANDRO_AUDIT_DIR to a writable private directory"})"
                      "\n");
  ::setenv("ZANDRO_AUDIT_DIR", "/var/lib/zandro/audit", 1);
  EXPECT_EQ(answer(), R"({"type":"auditPage","page":{"records":[],"nextCursor":null,"skipped":0}})"
                      "\n");
}

TEST_F(AuditQueryTest, AnswersWithTheRecordsTheWriterLeft) {
  testutil::TempDir dir;
  auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797304584123)); };
  auto journal = audit::AuditJournal::open(dir.file("audit"), 365, 1 << 20, clock);
  ASSERT_TRUE(journal.ok());
  api::RemotePeer client;
  client.uuid = "session-7";
  client.origin_ip = "203.0.113.7";
  auto session = audit::AuditJournal::begin_session(*journal, client);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE((*session)->end("closed").ok());
  ::setenv("ZANDRO_AUDIT_DIR", dir.file("audit").c_str(), 1);
  std::string out = answer();
  EXPECT_TRUE(out.starts_with(R"({"type":"auditPage","page":{"records":[{"client_ip":"203.0.113.7",)")) << out;
  EXPECT_NE(out.find(R"("event":"session_start",)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("event":"session_end",)"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(R"(}],"nextCursor":null,"skipped":0}})"
                            "\n"))
      << out;
}

TEST_F(AuditQueryTest, ASecondViewerIsToldToRetryWhileTheFirstQueryRuns) {
  ::setenv("ZANDRO_AUDIT_DIR", "/var/lib/zandro/audit", 1);
  {
    auto running = audit_viewer_permits().try_acquire();
    ASSERT_TRUE(running);
    EXPECT_EQ(answer(), R"({"type":"error","message":"Audit viewer is busy; try again"})"
                        "\n");
  }
  EXPECT_EQ(answer(), R"({"type":"auditPage","page":{"records":[],"nextCursor":null,"skipped":0}})"
                      "\n");
}

}  // namespace
}  // namespace zandro::daemon
