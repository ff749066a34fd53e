// Two agents of this process negotiate through the signalling broker inside a
// private network namespace, over a pair of linked interfaces on 198.18.0.0/15.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "async/timeout.h"
#include "ice/candidate_addresses.h"
#include "ice/connect.h"
#include "ice/signalling.h"
#include "ice/signalling_broker.h"
#include "support/captured_log.h"
#include "support/network_namespace.h"
#include "support/recv_one.h"

namespace zandro::ice {
namespace {

using namespace std::chrono_literals;
using zandro::testing::NetworkNamespace;

constexpr size_t datagram_size = 1350;
constexpr size_t datagram_count = 10000;
// One at a time through the relay, which may drop some under load.
constexpr uint32_t relayed_count = 2000;

std::string text(const std::set<boost::asio::ip::address_v4>& set) {
  std::string out;
  for (const auto& a : set) out += (out.empty() ? "" : " ") + a.to_string();
  return out;
}

// Datagram `n`: its number, then bytes that differ from every other's.
std::vector<uint8_t> datagram(uint32_t n) {
  std::vector<uint8_t> bytes(datagram_size);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(size_t{n} * 31 + i * 7);
  std::memcpy(bytes.data(), &n, sizeof n);
  return bytes;
}

class NegotiationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetworkNamespace::available()) GTEST_SKIP() << "a private network namespace needs root";
    network.emplace();
    for (const char* command :
         {"ip link add zl0a type veth peer name zl0b", "ip addr add 198.18.0.1/24 dev zl0a",
          "ip addr add 198.18.0.2/24 dev zl0b", "ip addr add 10.155.0.1/16 dev zl0a", "ip link set zl0a up",
          "ip link set zl0b up", "ip link add zl1a type veth peer name zl1b", "ip addr add 198.18.1.1/24 dev zl1a"}) {
      NetworkNamespace::shell(command);
    }
    runtime.emplace();
    broker.emplace();
    api.emplace(api::Api::create(broker->url()).value());
  }

  void TearDown() override {
    api.reset();
    broker.reset();
    runtime.reset();
    network.reset();
  }

  template <class T>
  T block_on(Task<T> task) {
    return runtime->block_on(std::move(task));
  }

  std::optional<NetworkNamespace> network;
  std::optional<async::Runtime> runtime;
  std::optional<SignallingBroker> broker;
  std::optional<api::Api> api;
};

// The lines of a whole gathering; the caller owns the agent.
Task<Result<std::vector<std::string>>> gathered_lines(IceAgent& agent) {
  std::vector<std::string> lines;
  if (auto started = agent.ice_agent->gather_candidates(); !started) co_return std::move(started).error();
  while (lines.empty() || lines.back() != "done") {
    std::optional<std::string> line = co_await agent.local_candidate_queue->receive();
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  co_return lines;
}

TEST_F(NegotiationTest, HostCandidatesComeFromUsableAddressesOnly) {
  std::vector<std::string> found;
  for (const auto& a : candidate_addresses()) found.push_back(a.to_string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"198.18.0.1", "198.18.0.2"}));

  auto agent = block_on(new_agent(*api));
  ASSERT_TRUE(agent.ok()) << agent.error().chain();
  auto lines = block_on(async::with_timeout(10s, gathered_lines(*agent)));
  ASSERT_TRUE(lines.ok()) << lines.error().chain();
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ(lines->back(), "done");
  std::vector<std::string> addresses;
  for (size_t i = 0; i < 2; ++i) {
    const std::string& line = (*lines)[i];
    EXPECT_TRUE(line.starts_with("a=candidate:") && line.ends_with(" typ host")) << line;
    EXPECT_NE(line.find(" 1 UDP "), std::string::npos) << line;
    size_t at = line.find(" 198.18.0.");
    if (at != std::string::npos) addresses.push_back(line.substr(at + 1, 10));
  }
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"198.18.0.1", "198.18.0.2"}));
  block_on(close_agent(*agent));
}

// coturn on 198.18.0.3:3478 in the test's namespace, with one user; stopped
// when the object goes.
class Coturn {
 public:
  static constexpr const char* binary = "/usr/bin/turnserver";
  static bool available() { return ::access(binary, X_OK) == 0; }

  Coturn() {
    NetworkNamespace::shell("ip addr add 198.18.0.3/24 dev zl0a");
    std::string dir = "/tmp/zandro-ice-coturn-" + std::to_string(::getpid());
    NetworkNamespace::shell("mkdir -p " + dir);
    std::string userdb = dir + "/userdb";
    std::string pidfile = dir + "/pid";
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl(binary, binary, "-n", "--listening-ip", "198.18.0.3", "--relay-ip", "198.18.0.3", "--lt-cred-mech",
              "--user", "zl:secret", "--realm", "lab.test", "--no-tls", "--no-dtls", "--no-cli", "--min-port", "49152",
              "--max-port", "49300", "--userdb", userdb.c_str(), "--pidfile", pidfile.c_str(), "--log-file", "stdout",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(listening()) << "coturn did not start";
    dir_ = dir;
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;
  ~Coturn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) NetworkNamespace::shell("rm -rf " + dir_);
  }

 private:
  // Port 3478 (0D96) bound on UDP in this namespace.
  static bool listening() {
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) {
      if (line.find(":0D96 ") != std::string::npos) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  std::string dir_;
};

struct Sides {
  IceAgent exit_peer;
  IceAgent client;
};

Task<Result<Sides>> make_sides(api::Api api) {
  auto first = new_agent(api);
  Result<IceAgent> exit_peer = co_await std::move(first);
  if (!exit_peer) co_return std::move(exit_peer).error();
  auto second = new_agent(api);
  Result<IceAgent> client = co_await std::move(second);
  if (!client) co_return std::move(client).error();
  co_return Sides{std::move(exit_peer).value(), std::move(client).value()};
}

using Conns = std::pair<std::shared_ptr<IceConn>, std::shared_ptr<IceConn>>;

// Runs both sides' set-up at once, as the exit peer and its client would.
Task<Result<Conns>> connect_both(api::Api api, Sides& sides, async::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  api::RemotePeer client_record{local_description(sides.client), "u-1", "198.18.0.2", "", "10.155.0.2"};
  api::RemotePeer exit_record{local_description(sides.exit_peer), "u-1", "198.18.0.1", "", ""};
  auto exit_side = connect(api, sides.exit_peer, client_record, token, true);
  auto client_side = connect(api, sides.client, exit_record, token, false);
  auto [exit_conn, client_conn] = co_await (std::move(exit_side) && std::move(client_side));
  if (!exit_conn) co_return std::move(exit_conn).error().context("exit peer");
  if (!client_conn) co_return std::move(client_conn).error().context("client");
  co_return Conns{*exit_conn, *client_conn};
}

Task<Result<void>> echo(std::shared_ptr<IceConn> conn, size_t count) {
  std::vector<uint8_t> buffer(2048);
  for (size_t i = 0; i < count; ++i) {
    Result<size_t> n = co_await test_support::recv_one(*conn, buffer);
    if (!n) co_return std::move(n).error();
    Result<size_t> sent = co_await conn->send(std::span<const uint8_t>(buffer.data(), *n));
    if (!sent) co_return std::move(sent).error();
    if (*sent != *n) co_return Error("echo sent " + std::to_string(*sent) + " of " + std::to_string(*n));
  }
  co_return success();
}

// Sends `count` numbered datagrams, at most `window` of them unanswered, and
// checks that each comes back intact and in turn.
Task<Result<void>> exchange(std::shared_ptr<IceConn> conn, uint32_t count, uint32_t window) {
  std::vector<uint8_t> buffer(2048);
  uint32_t sent = 0;
  for (uint32_t received = 0; received < count; ++received) {
    if (sent - received < window / 2) {
      std::vector<std::vector<uint8_t>> batch;
      while (sent < count && sent - received < window) batch.push_back(datagram(sent++));
      std::vector<std::span<const uint8_t>> spans(batch.begin(), batch.end());
      Result<void> out = co_await conn->send_batch(spans);
      if (!out) co_return out;
    }
    Result<size_t> n = co_await test_support::recv_one(*conn, buffer);
    if (!n) co_return std::move(n).error();
    std::vector<uint8_t> expected = datagram(received);
    if (*n != expected.size() || !std::equal(expected.begin(), expected.end(), buffer.begin())) {
      co_return Error("datagram " + std::to_string(received) + " came back changed");
    }
  }
  co_return success();
}

// Echoes whatever arrives until the connection ends.
Task<void> echo_until_closed(std::shared_ptr<IceConn> conn) {
  std::vector<uint8_t> buffer(2048);
  while (true) {
    Result<size_t> n = co_await test_support::recv_one(*conn, buffer);
    if (!n) co_return;
    Result<size_t> sent = co_await conn->send(std::span<const uint8_t>(buffer.data(), *n));
    if (!sent) co_return;
  }
}

Task<Result<size_t>> recv_within(std::shared_ptr<IceConn> conn, std::span<uint8_t> buffer,
                                 std::chrono::milliseconds limit) {
  auto receiving = async::with_timeout(limit, test_support::recv_one(*conn, buffer));
  co_return co_await std::move(receiving);
}

// Sends `count` numbered datagrams one at a time, each again if its echo is
// late (a relay may drop some), and checks that every echo comes back intact
// and in turn.
Task<Result<void>> exchange_with_retries(std::shared_ptr<IceConn> conn, uint32_t count) {
  std::vector<uint8_t> buffer(2048);
  for (uint32_t n = 0; n < count; ++n) {
    std::vector<uint8_t> expected = datagram(n);
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
      Result<size_t> sent = co_await conn->send(expected);
      if (!sent) co_return std::move(sent).error();
      while (true) {
        auto receiving = recv_within(conn, buffer, std::chrono::milliseconds(500));
        Result<size_t> received = co_await std::move(receiving);
        if (!received) break;
        uint32_t number;
        std::memcpy(&number, buffer.data(), sizeof number);
        if (number < n) continue;  // the late echo of an earlier attempt
        if (*received != expected.size() || !std::equal(expected.begin(), expected.end(), buffer.begin())) {
          co_return Error("datagram " + std::to_string(n) + " came back changed");
        }
        answered = true;
        break;
      }
    }
    if (!answered) co_return Error("datagram " + std::to_string(n) + " never came back");
  }
  co_return success();
}

Task<Result<std::string>> lost_error(async::WatchReceiver<bool> flag) {
  Error lost = co_await wait_connection_lost(flag);
  co_return lost.chain();
}

struct Observed {
  std::string exit_remote_is_client_local;
  std::string client_remote_is_exit_local;
  std::string probe_sent;
  std::string exchange;
  std::string echo;
  std::string exit_recv_after_close;
  std::string client_lost;
  std::string client_bypass;
};

std::string outcome(const Result<void>& r) {
  return r.ok() ? "ok" : r.error().chain();
}

Task<Result<Observed>> run_session(api::Api api) {
  auto making = make_sides(api);
  Result<Sides> sides = co_await std::move(making);
  if (!sides) co_return std::move(sides).error();
  auto connecting = connect_both(api, *sides, async::CancellationToken());
  Result<Conns> conns = co_await std::move(connecting);
  if (!conns) co_return std::move(conns).error();
  auto [exit_conn, client_conn] = *conns;

  Observed seen;
  // libnice names no sender per datagram: each side's own address is its
  // selected pair's.
  auto same = [](const IceAgent& local_side, const std::optional<Endpoint>& remote) {
    std::optional<SelectedPair> pair = local_side.ice_agent->selected_pair();
    if (!pair || !remote) return std::string("missing");
    return pair->local == *remote ? std::string("same")
                                  : pair->local.address().to_string() + " vs " + remote->address().to_string();
  };
  seen.exit_remote_is_client_local = same(sides->client, exit_conn->remote_addr());
  seen.client_remote_is_exit_local = same(sides->exit_peer, client_conn->remote_addr());

  std::vector<uint8_t> probe = datagram(0);
  Result<size_t> probe_sent = co_await client_conn->send(probe);
  seen.probe_sent = probe_sent ? std::to_string(*probe_sent) : probe_sent.error().chain();
  // The probe that went out is echoed first.
  auto echoing = async::spawn(echo(exit_conn, datagram_count + 1));
  std::vector<uint8_t> buffer(2048);
  Result<size_t> probe_back = co_await test_support::recv_one(*client_conn, buffer);
  if (!probe_back) co_return std::move(probe_back).error();

  auto exchanging = exchange(client_conn, datagram_count, 64);
  Result<void> exchanged = co_await std::move(exchanging);
  seen.exchange = outcome(exchanged);
  Result<Result<void>> echoed = co_await echoing.join();
  seen.echo = echoed ? outcome(*echoed) : echoed.error().chain();

  co_await close_agent(sides->exit_peer);
  Result<size_t> after_close = co_await test_support::recv_one(*exit_conn, buffer);
  seen.exit_recv_after_close = after_close ? "received" : after_close.error().chain();
  // Consent freshness notices the silent peer: libnice's 10 s windows without
  // an answer, one after another, until 30 s have passed.
  auto losing = async::with_timeout(60s, lost_error(sides->client.lost));
  Result<std::string> lost = co_await std::move(losing);
  seen.client_lost = lost ? *lost : lost.error().chain();
  co_await close_agent(sides->client);
  seen.client_bypass = text(sides->client.bypass_addresses);
  co_return seen;
}

TEST_F(NegotiationTest, ExitPeerAndClientConnectExchangeAndNoticeLoss) {
  test_support::CapturedLog log{"zandro_engine::ice=debug"};
  auto observed = block_on(async::with_timeout(120s, run_session(*api)));
  ASSERT_TRUE(observed.ok()) << observed.error().chain();
  EXPECT_EQ(observed->exit_remote_is_client_local, "same");
  EXPECT_EQ(observed->client_remote_is_exit_local, "same");
  EXPECT_EQ(observed->probe_sent, std::to_string(datagram_size));
  EXPECT_EQ(observed->exchange, "ok");
  EXPECT_EQ(observed->echo, "ok");
  EXPECT_EQ(observed->exit_recv_after_close, "ICE connection closed");
  EXPECT_EQ(observed->client_lost, "Peer connection lost");
  // The broker only: the client tunnel adds the selected pair's remote
  // address, never the exit peer's other candidates.
  EXPECT_EQ(observed->client_bypass, "127.0.0.1");

  for (char side : {'c', 's'}) {
    std::vector<std::string> posted = broker->posted(side);
    ASSERT_FALSE(posted.empty()) << side;
    EXPECT_EQ(posted.back(), "done");
    for (const std::string& line : posted) EXPECT_EQ(line.find("10.155."), std::string::npos) << line;
  }
  auto established = log.lines_with("ICE connection established");
  ASSERT_EQ(established.size(), 2u);
  for (const std::string& line : established) {
    EXPECT_TRUE(line.starts_with("INFO zandro_engine::ice: ICE connection established local_kind=Host remote_kind="))
        << line;
  }
  EXPECT_TRUE(log.lines_with("ICE connection failed").empty());
  EXPECT_FALSE(log.lines_with("ICE connection state changed state=Closed").empty());
  // The client kept its pair through the lapses before consent expired.
  EXPECT_GE(log.lines_with("the connection waits for the path to come back").size(), 2u);
  EXPECT_EQ(log.lines_with("consent expired").size(), 1u);
}

Task<Result<std::string>> relayed_session(api::Api api, AgentSettings settings) {
  Result<IceAgent> exit_peer = make_ice_agent(settings, {});
  if (!exit_peer) co_return std::move(exit_peer).error();
  Result<IceAgent> client = make_ice_agent(settings, {});
  if (!client) co_return std::move(client).error();
  Sides sides{std::move(exit_peer).value(), std::move(client).value()};
  auto connecting = connect_both(api, sides, async::CancellationToken());
  Result<Conns> conns = co_await std::move(connecting);
  if (!conns) co_return std::move(conns).error();
  auto [exit_conn, client_conn] = *conns;
  std::string seen =
      client_conn->remote_addr()->address().to_string() + " " + exit_conn->remote_addr()->address().to_string();
  auto echoing = async::spawn(echo_until_closed(exit_conn));
  auto exchanging = exchange_with_retries(client_conn, relayed_count);
  Result<void> exchanged = co_await std::move(exchanging);
  seen += " " + outcome(exchanged);
  co_await close_agent(sides.exit_peer);
  Result<void> echo_ended = co_await echoing.join();
  seen += echo_ended ? "" : " " + echo_ended.error().chain();
  co_await close_agent(sides.client);
  co_return seen;
}

TEST_F(NegotiationTest, RelayedPairThroughTurn) {
  if (!Coturn::available()) GTEST_SKIP() << "coturn is not installed";
  Coturn coturn;
  test_support::CapturedLog log{"zandro_engine::ice=debug"};
  AgentSettings settings;
  settings.turn = TurnServer{"198.18.0.3", 3478, "zl", "secret"};
  settings.candidate_addresses = candidate_addresses();
  settings.relay_only = true;
  auto seen = block_on(async::with_timeout(120s, relayed_session(*api, settings)));
  ASSERT_TRUE(seen.ok()) << seen.error().chain();
  // Each side's peer is the other's allocation on the TURN server.
  EXPECT_EQ(*seen, "198.18.0.3 198.18.0.3 ok");
  auto established = log.lines_with("ICE connection established");
  ASSERT_EQ(established.size(), 2u);
  for (const std::string& line : established) {
    EXPECT_NE(line.find(" local_kind=Relay "), std::string::npos) << line;
  }
  EXPECT_TRUE(log.lines_with("Configured TURN server did not provide a local relay candidate").empty());
  for (char side : {'c', 's'}) {
    for (const std::string& line : broker->posted(side)) {
      EXPECT_TRUE(line == "done" || line.find(" typ relay ") != std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace zandro::ice
