// The local service as clients meet it: the scripted engine program runs as
// a separate process, and the tests talk to it over its control socket.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audit/journal.h"
#include "audit/session.h"
#include "daemon/control_client.h"
#include "daemon/long_routing.h"
#include "daemon/service_process.h"
#include "support/client_config.h"

namespace zandro::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view status_request = "{\"command\":\"status\"}\n";
constexpr std::string_view watch_request = "{\"command\":\"watch\"}\n";
const ipc::Request disconnect{ipc::Request::Disconnect{}};

using test_support::client_config;

ipc::Request connect(api::EngineConfig c) {
  return {ipc::Request::Connect{std::move(c)}};
}

size_t occurrences(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool accepted(const std::optional<ipc::Response>& r) {
  return r && std::holds_alternative<ipc::Response::Accepted>(r->kind);
}

const api::ServiceStatus* status_of(const std::optional<ipc::Response>& r) {
  const auto* status = r ? std::get_if<ipc::Response::Status>(&r->kind) : nullptr;
  return status ? &status->status : nullptr;
}

// Reads a watch until the VPN side shows `phase`; the phases passed on the
// way, without repeats.
std::vector<std::string> watch_until(ControlClient& watcher, std::string_view phase, api::Status* last = nullptr) {
  std::vector<std::string> seen;
  for (int line = 0; line < 200; ++line) {
    auto response = watcher.read_response();
    const api::ServiceStatus* status = status_of(response);
    if (!status) break;
    if (seen.empty() || seen.back() != status->vpn.phase) seen.push_back(status->vpn.phase);
    if (status->vpn.phase == phase) {
      if (last) *last = status->vpn;
      return seen;
    }
  }
  ADD_FAILURE() << "the watch never showed the VPN " << phase;
  return seen;
}

ServiceOptions with_environment(std::vector<std::string> environment) {
  ServiceOptions options;
  options.environment = std::move(environment);
  return options;
}

ServiceOptions with_limit(std::string limit) {
  ServiceOptions options;
  options.limit = std::move(limit);
  return options;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::NetworkNamespace::available()) GTEST_SKIP() << "needs root for network namespaces";
    if (!fs::exists("/usr/sbin/nft")) GTEST_SKIP() << "needs nftables";
  }

  ServiceProcess& start(ServiceOptions options = {}) {
    service.emplace(std::move(options));
    EXPECT_TRUE(service->wait_until_serving()) << "the service did not come up";
    return *service;
  }

  std::optional<ServiceProcess> service;
};

TEST_F(ServiceTest, StatusIsOneLineThenTheConnectionCloses) {
  auto& s = start();
  ControlClient client(s.socket());
  client.send(status_request);
  EXPECT_EQ(client.read_line(),
            R"({"type":"status","status":{"sharing":{"phase":"listening","message":"","mode":"server","localIp":null,)"
            R"("peer":null,"peers":0,"bytesSent":0,"bytesReceived":0,"connectionAttempt":0,"connectionAttemptLimit":0,)"
            R"("routing":null},"vpn":{"phase":"stopped","message":"","mode":null,"localIp":null,"peer":null,"peers":0,)"
            R"("bytesSent":0,"bytesReceived":0,"connectionAttempt":0,"connectionAttemptLimit":0,"routing":null}}})"
            "\n");
  EXPECT_EQ(client.read_until_closed(), "");
}

TEST_F(ServiceTest, AWatchFollowsAConnectAndEndsOnAByte) {
  auto& s = start();
  ControlClient watcher(s.socket());
  watcher.send(watch_request);
  ASSERT_TRUE(status_of(watcher.read_response()));

  api::EngineConfig config = client_config(api::RoutingMode::include);
  EXPECT_TRUE(accepted(ControlClient::exchange(s.socket(), connect(config))));
  api::Status connected;
  std::vector<std::string> phases = watch_until(watcher, "connected", &connected);
  const std::vector<std::string> order = {"stopped", "starting", "connecting", "connected"};
  EXPECT_TRUE(std::is_sorted(phases.begin(), phases.end(), [&](const std::string& a, const std::string& b) {
    return std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
  })) << ::testing::PrintToString(phases);
  EXPECT_EQ(connected.peer, "198.51.100.7:40000");
  EXPECT_EQ(connected.routing, config.routing);

  EXPECT_TRUE(accepted(ControlClient::exchange(s.socket(), disconnect)));
  watch_until(watcher, "stopped");
  watcher.send("x");
  watcher.read_until_closed();
}

TEST_F(ServiceTest, AByteBehindTheWatchRequestEndsItAfterTheFirstLine) {
  auto& s = start();
  ControlClient watcher(s.socket());
  watcher.send(std::string(watch_request) + "\n");
  std::string out = watcher.read_until_closed();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST_F(ServiceTest, DiagnosticsCarryTheRecentLog) {
  auto& s = start();
  auto response = ControlClient::exchange(s.socket(), {ipc::Request::Diagnostics{}});
  const auto* diagnostics = response ? std::get_if<ipc::Response::Diagnostics>(&response->kind) : nullptr;
  ASSERT_TRUE(diagnostics);
  EXPECT_NE(diagnostics->log.find("Service status changed sharing=listening"), std::string::npos) << diagnostics->log;
}

TEST_F(ServiceTest, ConnectRequestsTheServiceRefuses) {
  auto& s = start();
  api::EngineConfig server = client_config();
  server.mode = api::Mode::server;
  api::EngineConfig bad_mtu = client_config();
  bad_mtu.mtu = 2000;
  const struct {
    ipc::Request request;
    std::string message;
  } refused[] = {
      {connect(server), "Sharing runs automatically; connect requests must use client mode"},
      {connect(bad_mtu), "MTU must be between 576 and 1400"},
      {{ipc::Request::ConnectApps{client_config()}}, "Application routing requires connectApps with application mode"},
      {connect(client_config(api::RoutingMode::apps)),
       "Application routing requires connectApps with application mode"},
  };
  for (const auto& r : refused) EXPECT_EQ(error_message(ControlClient::exchange(s.socket(), r.request)), r.message);

  EXPECT_TRUE(accepted(ControlClient::exchange(s.socket(), connect(client_config()))));
  EXPECT_EQ(error_message(ControlClient::exchange(s.socket(), connect(client_config()))),
            "VPN is already running or restoring routes");
  EXPECT_TRUE(accepted(ControlClient::exchange(s.socket(), disconnect)));
  auto after = ControlClient::exchange(s.socket(), {ipc::Request::Status{}});
  ASSERT_TRUE(status_of(after));
  EXPECT_EQ(status_of(after)->vpn.phase, "stopped");
}

TEST_F(ServiceTest, ARoutingListTheStatusCannotCarryIsRefusedAndRepliesGoOn) {
  auto& s = start();
  ControlClient watcher(s.socket());
  watcher.send(watch_request);
  ASSERT_TRUE(status_of(watcher.read_response()));
  const size_t no_room = first_padded_list_without_room();

  EXPECT_EQ(
      error_message(ControlClient::exchange(s.socket(), {ipc::Request::ConnectSplit{padded_split_config(no_room)}})),
      routing_too_long_message);
  auto after = ControlClient::exchange(s.socket(), {ipc::Request::Status{}});
  ASSERT_TRUE(status_of(after));
  EXPECT_EQ(status_of(after)->vpn.phase, "stopped");

  // The longest list that fits travels in every reply while its session runs.
  api::EngineConfig longest = padded_split_config(no_room - 1);
  EXPECT_TRUE(accepted(ControlClient::exchange(s.socket(), {ipc::Request::ConnectSplit{longest}})));
  api::Status connected;
  watch_until(watcher, "connected", &connected);
  EXPECT_EQ(connected.routing, longest.routing);
  auto during = ControlClient::exchange(s.socket(), {ipc::Request::Status{}});
  ASSERT_TRUE(status_of(during));
  EXPECT_EQ(status_of(during)->vpn.routing, longest.routing);
  EXPECT_TRUE(accepted(ControlClient::exchange(s.socket(), disconnect)));
  watch_until(watcher, "stopped");
}

// The audit directory's variables, taken out of this process's environment
// (which the service inherits) for the test's duration.
class WithoutAuditEnvironment {
 public:
  WithoutAuditEnvironment() {
    for (const char* name : names_) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~WithoutAuditEnvironment() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr std::array names_ = {"ZANDRO_AUDIT_DIR", "XDG_STATE_HOME", "HOME"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(ServiceTest, AuditQueriesAnswerWithTheJournalsMessage) {
  api::Query day;
  day.date = "2026-12-15";
  const ipc::Request query{ipc::Request::AuditQuery{day}};
  {
    WithoutAuditEnvironment unset;
    auto& s = start();
    EXPECT_EQ(error_message(ControlClient::exchange(s.socket(), query)),
              "Set ZANDRO_AUDIT_DIR to a writable private directory");
  }
  auto& s = start(with_environment({"ZANDRO_AUDIT_DIR=/var/lib/zandro/audit"}));
  auto page = ControlClient::exchange(s.socket(), query);
  const auto* empty = page ? std::get_if<ipc::Response::AuditPage>(&page->kind) : nullptr;
  ASSERT_TRUE(empty) << error_message(page);
  EXPECT_TRUE(empty->page.records.empty());
  day.date = "2026-02-30";
  EXPECT_EQ(error_message(ControlClient::exchange(s.socket(), {ipc::Request::AuditQuery{day}})),
            "Choose a valid UTC date: input is out of range");
}

// A journal written by the journal's own writer, paged through the service's
// socket the way the desktop's viewer does it.
TEST_F(ServiceTest, AuditQueriesPageThroughAJournalTheWriterLeft) {
  testutil::TempDir dir;
  const std::string journal_dir = dir.file("audit");
  {
    auto clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1797304584123)); };
    auto journal = audit::AuditJournal::open(journal_dir, 365, 1 << 24, clock);
    ASSERT_TRUE(journal.ok()) << journal.error().chain();
    for (const char* id : {"alpha", "beta"}) {
      api::RemotePeer client;
      client.uuid = id;
      client.origin_ip = "203.0.113.7";
      client.local_ip = "10.155.0.9";
      auto session = audit::AuditJournal::begin_session(*journal, client).value();
      for (int i = 0; i < 30; ++i) {
        auto flow =
            session->start_flow("UDP", {*net::parse_ip("10.155.0.9"), 5353}, {*net::parse_ip("1.1.1.1"), 53}).value();
        ASSERT_TRUE(flow.finish("idle_or_closed").ok());
      }
      ASSERT_TRUE(session->end("closed").ok());
    }
  }
  auto& s = start(with_environment({"ZANDRO_AUDIT_DIR=" + journal_dir}));
  api::Query query;
  query.date = "2026-12-15";
  query.sessionId = "beta";
  std::vector<size_t> pages;
  std::vector<std::string> events;
  do {
    auto response = ControlClient::exchange(s.socket(), {ipc::Request::AuditQuery{query}});
    const auto* page = response ? std::get_if<ipc::Response::AuditPage>(&response->kind) : nullptr;
    ASSERT_TRUE(page) << error_message(response);
    pages.push_back(page->page.records.size());
    for (const auto& record : page->page.records) {
      for (const auto& m : record.members) {
        if (m.key == "event") events.push_back(m.value.text);
      }
    }
    query.cursor = page->page.nextCursor;
  } while (query.cursor && pages.size() < 10);
  // 62 records of the session, at most 50 a page and 12,288 bytes of text.
  size_t total = 0;
  for (size_t n : pages) total += n;
  EXPECT_EQ(total, 62u);
  EXPECT_GT(pages.size(), 2u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "session_start");
  EXPECT_EQ(events.back(), "session_end");
}

TEST_F(ServiceTest, TheThirtyThirdConnectionIsClosedUnanswered) {
  auto& s = start();
  std::vector<ControlClient> watchers;
  for (int i = 0; i < 32; ++i) {
    watchers.emplace_back(s.socket());
    watchers.back().send(watch_request);
    ASSERT_TRUE(watchers.back().read_line()) << "watcher " << i;
  }
  ControlClient surplus(s.socket());
  EXPECT_EQ(surplus.read_until_closed(), "");

  watchers.pop_back();
  // The freed place returns once that connection's task has ended.
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    ControlClient next(s.socket());
    next.send(status_request);
    served = next.try_read_line(5s).has_value();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(ServiceTest, CommandsBeyondTheSixteenWaitingAreDroppedUnanswered) {
  auto& s = start(with_environment({"ZANDRO_TEST_CLIENT=slow-stop", "ZANDRO_TEST_STOP_MS=4000"}));
  ControlClient watcher(s.socket());
  watcher.send(watch_request);
  ASSERT_TRUE(accepted(ControlClient::exchange(s.socket(), connect(client_config()))));
  watch_until(watcher, "connected");

  // Busy with this one while the session winds down.
  ControlClient busy(s.socket());
  busy.send(disconnect);
  watch_until(watcher, "stopping");
  std::vector<ControlClient> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.emplace_back(s.socket());
    waiting.back().send(disconnect);
  }
  EXPECT_TRUE(status_of(ControlClient::exchange(s.socket(), {ipc::Request::Status{}})));

  int dropped = 0;
  int answered = 0;
  for (ControlClient& client : waiting) {
    auto reply = client.read_line(30s);
    if (!reply) {
      ++dropped;
    } else {
      EXPECT_EQ(*reply, "{\"type\":\"accepted\"}\n");
      ++answered;
    }
  }
  EXPECT_EQ(dropped, 4);
  EXPECT_EQ(answered, 16);
  EXPECT_TRUE(accepted(busy.read_response()));
}

TEST_F(ServiceTest, ASilentClientIsDisconnectedWithoutAByte) {
  auto& s = start();
  ControlClient silent(s.socket());
  EXPECT_EQ(silent.read_until_closed(15s), "");
}

TEST_F(ServiceTest, UnreadableRequestsAreClosedUnansweredAndLogged) {
  auto& s = start();
  std::string extra_key;
  connect(client_config()).serialize(extra_key);
  extra_key.insert(extra_key.size() - 1, ",\"extra\":1");
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"{\"command\":\"shutdown\"}\n", "Invalid IPC message"},
      {extra_key + "\n", "Invalid IPC message"},
      {"status\n", "Invalid IPC message"},
      {std::string(17000, ' ') + "\n", "Missing or oversized IPC message"},
  };
  for (const auto& c : cases) {
    ControlClient client(s.socket());
    client.send(c.line);
    EXPECT_EQ(client.read_until_closed(), "") << c.line.substr(0, 80);
  }
  auto exit = s.stop();
  for (const auto& c : cases) {
    EXPECT_NE(exit.err.find("DEBUG zandro_engine::daemon: Control connection closed error=" + c.error + "\n"),
              std::string::npos)
        << exit.err;
  }
  EXPECT_EQ(occurrences(exit.err, "Control connection closed"), std::size(cases));
}

TEST_F(ServiceTest, SigtermWaitsForTheSessionThenReleasesSocketAndLock) {
  testutil::TempDir marker;
  std::string wound_down = marker.file("session-wound-down");
  auto& s = start(with_environment(
      {"ZANDRO_TEST_CLIENT=slow-stop", "ZANDRO_TEST_STOP_MS=2000", "ZANDRO_TEST_STOPPED_FILE=" + wound_down}));
  ControlClient watcher(s.socket());
  watcher.send(watch_request);
  ASSERT_TRUE(accepted(ControlClient::exchange(s.socket(), connect(client_config()))));
  watch_until(watcher, "connected");

  s.process().send_signal(SIGTERM);
  watcher.read_until_closed();
  // Draining: a new connection waits unanswered until the socket goes.
  ControlClient late(s.socket());
  late.send(status_request);
  EXPECT_EQ(late.read_until_closed(), "");

  auto exit = s.process().wait();
  EXPECT_EQ(exit.code(), 0) << exit.err;
  EXPECT_TRUE(fs::exists(wound_down)) << "the service ended before the session had restored routing";
  EXPECT_FALSE(fs::exists(s.socket()));
  int lock = ::open(s.path("control.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
  ::close(lock);
}

TEST_F(ServiceTest, StartUpFailuresLeaveNothingBehind) {
  auto& s = start();
  auto second = run_service_to_end(s.socket());
  EXPECT_EQ(second.code(), 1);
  EXPECT_NE(second.err.find("Zandro service is already running"), std::string::npos) << second.err;
  EXPECT_TRUE(status_of(ControlClient::exchange(s.socket(), {ipc::Request::Status{}})));

  testutil::TempDir dir;
  std::string socket = dir.file("control.sock");
  auto invalid = run_service_to_end(socket, {"--mtu", "100"});
  EXPECT_EQ(invalid.code(), 1);
  EXPECT_NE(invalid.err.find("MTU must be between 576 and 1400"), std::string::npos) << invalid.err;
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(dir.file("control.lock")));
}

TEST_F(ServiceTest, StartUpRemovesOnlyWhatAnEarlierRunLeftBehind) {
  using testing::NetworkNamespace;
  ServiceOptions leftovers;
  leftovers.before_start = [] {
    NetworkNamespace::shell("ip rule add priority 15550 table main protocol 242");
    NetworkNamespace::shell("ip rule add priority 15554 table main protocol 242");
    NetworkNamespace::shell("ip route add 10.99.0.0/24 dev lo table 15555 proto 242");
    NetworkNamespace::shell("nft add table ip zandro_apps '{ comment \"zandro app routing v1\"; }'");
  };
  start(std::move(leftovers));
  std::string rules = NetworkNamespace::shell("ip rule show");
  EXPECT_EQ(rules.find("15550:"), std::string::npos) << rules;
  EXPECT_NE(rules.find("15554:"), std::string::npos) << rules;
  EXPECT_EQ(NetworkNamespace::shell("ip route show table 15555"), "");
  EXPECT_EQ(NetworkNamespace::shell("nft list tables"), "");
}

TEST_F(ServiceTest, RaisesItsOpenFileLimitToTheHardLimit) {
  auto& s = start(with_limit("--nofile=64:4096"));
  std::ifstream limits("/proc/" + std::to_string(s.process().pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  EXPECT_EQ(line, "Max open files            4096                 4096                 files     ");
}

TEST_F(ServiceTest, RunningOutOfDescriptorsOnlyPausesAccepting) {
  auto& s = start(with_limit("--nofile=32:32"));
  std::vector<ControlClient> watchers;
  std::optional<ControlClient> waiting;
  for (int i = 0; i < 32 && !waiting; ++i) {
    ControlClient client(s.socket());
    client.send(watch_request);
    if (client.try_read_line(3s)) {
      watchers.push_back(std::move(client));
    } else {
      waiting.emplace(std::move(client));
    }
  }
  ASSERT_TRUE(waiting) << "the service never ran out of descriptors";
  watchers.clear();
  EXPECT_TRUE(status_of(waiting->read_response()));
  EXPECT_TRUE(status_of(ControlClient::exchange(s.socket(), {ipc::Request::Status{}})));

  auto exit = s.stop();
  EXPECT_EQ(exit.code(), 0);
  EXPECT_NE(exit.err.find("WARN zandro_engine::daemon: Could not accept a control connection; retrying "
                          "error=Too many open files"),
            std::string::npos)
      << exit.err;
}

}  // namespace
}  // namespace zandro::daemon
