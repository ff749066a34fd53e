#include "ice/ice_agent.h"

#include <gtest/gtest.h>

#include <chrono>

#include "api/fake_broker.h"
#include "async/runtime.h"
#include "async/timeout.h"
#include "ice/signalling.h"

namespace zandro::ice {
namespace {

using namespace std::chrono_literals;
using testutil::FakeBroker;
using testutil::http_reply;

std::string addresses(const std::set<boost::asio::ip::address_v4>& set) {
  std::string out;
  for (const auto& a : set) out += (out.empty() ? "" : " ") + a.to_string();
  return out;
}

Result<IceAgent> plain_agent() {
  return make_ice_agent(AgentSettings{}, {});
}

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() : api(api::Api::create(broker.url()).value()) {}

  async::Runtime runtime;
  FakeBroker broker;
  api::Api api;
};

TEST_F(AgentTest, ServersFromTheBrokerConfiguration) {
  struct Case {
    std::string config;
    std::string expected;  // the error, or the TURN flag and the bypass set
  };
  const Case cases[] = {
      {R"({"stun_server":{"host":"","port":0},"turn_server":{"host":"","port":0}})", "no TURN; 127.0.0.1"},
      {R"({"stun_server":{"host":"192.0.2.1","port":3478},"turn_server":{"host":"","port":0}})",
       "no TURN; 127.0.0.1 192.0.2.1"},
      {R"({"stun_server":{"host":"192.0.2.1","port":0},"turn_server":{"host":"198.51.100.1","port":3478}})",
       "Invalid STUN/TURN port"},
      {R"({"stun_server":{"host":"","port":0},"turn_server":{"host":"198.51.100.1","port":0}})",
       "Invalid STUN/TURN port"},
      // Only IPv4 addresses stay outside the tunnel; each address once.
      {R"({"stun_server":{"host":"::1","port":3478},"turn_server":{"host":"198.51.100.1","port":3478,)"
       R"("username":"u","password":"p"}})",
       "TURN; 127.0.0.1 198.51.100.1"},
      {R"({"stun_server":{"host":"localhost","port":3478},"turn_server":{"host":"127.0.0.1","port":3479}})",
       "TURN; 127.0.0.1"},
  };
  for (const Case& c : cases) {
    broker.script("/s/agent_config", http_reply("200 OK", c.config));
    Result<IceAgent> agent = runtime.block_on(new_agent(api));
    std::string got =
        agent ? std::string(agent->turn_configured ? "TURN; " : "no TURN; ") + addresses(agent->bypass_addresses)
              : agent.error().chain();
    EXPECT_EQ(got, c.expected) << c.config;
  }
}

TEST_F(AgentTest, BrokerFailuresAreReturnedUnchanged) {
  broker.script("/s/agent_config", http_reply("503 Service Unavailable"));
  Result<IceAgent> agent = runtime.block_on(new_agent(api));
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.error().chain(), "HTTP status 503 Service Unavailable for URL " + broker.url() + "/s/agent_config");
}

TEST(RemoteCandidates, LinesAreParsedButTheirAddressesNeverBypassTheTunnel) {
  struct Case {
    std::string line;
    std::string expected;  // "ok" or the error
  };
  const Case cases[] = {
      {"a=candidate:1 1 UDP 2015363327 192.0.2.7 48453 typ host", "ok"},
      {"  candidate:1 1 UDP 2015363327 192.0.2.8 48453 typ host\r\n", "ok"},
      {"1 1 UDP 2015363327 192.0.2.9 48453 typ host", "ok"},
      {"a=candidate:2 1 UDP 1677729535 198.51.100.3 40000 typ srflx raddr 192.168.1.2 rport 40000", "ok"},
      {"a=candidate:3 1 UDP 33562623 203.0.113.5 50000 typ relay raddr 198.51.100.3 rport 40000", "ok"},
      {"a=candidate:4 1 UDP 2015363327 2001:db8::5 4000 typ host", "ok"},
      {"a=candidate:5 1 UDP 2015363327 6c2c1f1e-0c0e-4a3b.local 4000 typ host", "ok"},
      // Spellings of other implementations that the grammar allows.
      {"a=candidate:1 1 udp 2015363327 192.0.2.10 48453 typ host", "ok"},
      {"a=candidate:1 1 Udp 2015363327 192.0.2.11 48453 TYP HOST", "ok"},
      {"a=candidate:abcdefghijklmnopqrstuvwxyz+/0123 1 udp 4294967295 192.0.2.12 48453 typ Srflx raddr 0.0.0.0 "
       "rport 0",
       "ok"},
      {"a=candidate:842163049 1 udp 1677729535 198.51.100.7 54321 typ srflx raddr 192.168.1.2 rport 54321 "
       "generation 0 ufrag abcd network-cost 999",
       "ok"},
      {"a=candidate:7 1 udp 1 192.0.2.13 48453 typ prflx", "ok"},
      // One past 32 bits would wrap to priority 0 in the agent.
      {"a=candidate:1 1 udp 4294967296 192.0.2.14 48453 typ host",
       "Invalid ICE candidate: a=candidate:1 1 udp 4294967296 192.0.2.14 48453 typ host"},
      {"a=candidate:garbage", "Invalid ICE candidate: a=candidate:garbage"},
      {"a=candidate:1 1 UDP 2015363327 192.0.2.7 typ host",
       "Invalid ICE candidate: a=candidate:1 1 UDP 2015363327 "
       "192.0.2.7 typ host"},
  };
  for (const Case& c : cases) {
    auto agent = plain_agent();
    ASSERT_TRUE(agent.ok()) << agent.error().chain();
    Result<void> added = agent->add_remote_candidate(c.line);
    EXPECT_EQ(added ? "ok" : added.error().chain(), c.expected) << c.line;
    // A peer could otherwise pull any destination out of the tunnel.
    EXPECT_TRUE(agent->bypass_addresses.empty()) << c.line;
  }
}

TEST(RemoteCandidates, RepeatedLinesAreAccepted) {
  auto agent = plain_agent();
  ASSERT_TRUE(agent.ok());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(agent->add_remote_candidate("a=candidate:1 1 UDP 2015363327 192.0.2.7 48453 typ host").ok());
  }
  EXPECT_TRUE(agent->bypass_addresses.empty());
}

TEST(LocalDescription, CarriesTheAgentsOwnCredentials) {
  auto agent = plain_agent();
  ASSERT_TRUE(agent.ok());
  std::string text = local_description(*agent);
  Credentials own = agent->ice_agent->local_credentials();
  EXPECT_GE(own.ufrag.size(), 4u);
  EXPECT_GE(own.password.size(), 22u);
  EXPECT_EQ(text, "a=ice-ufrag:" + own.ufrag + "\r\na=ice-pwd:" + own.password + "\r\na=ice-options:trickle\r\n");
  auto read_back = parse_remote_credentials(text);
  ASSERT_TRUE(read_back.ok());
  EXPECT_EQ(read_back->ufrag, own.ufrag);
  EXPECT_EQ(read_back->password, own.password);
  // Every agent makes its own.
  auto other = plain_agent();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(local_description(*other), text);
}

Task<Result<std::string>> lost_error(async::WatchReceiver<bool> flag) {
  Error lost = co_await wait_connection_lost(flag);
  co_return lost.chain();
}

// What wait_connection_lost ends with, within ten seconds.
Task<std::string> lost_within_ten_seconds(async::WatchReceiver<bool> flag) {
  auto waiting = async::with_timeout(10s, lost_error(std::move(flag)));
  Result<std::string> outcome = co_await std::move(waiting);
  co_return outcome ? *outcome : outcome.error().chain();
}

Task<std::string> close_and_wait(IceAgent& agent) {
  co_await close_agent(agent);
  auto waiting = lost_within_ten_seconds(agent.lost);
  co_return co_await std::move(waiting);
}

TEST_F(AgentTest, ClosingRaisesTheLostFlag) {
  auto agent = plain_agent();
  ASSERT_TRUE(agent.ok());
  EXPECT_FALSE(agent->lost.get());
  EXPECT_EQ(runtime.block_on(close_and_wait(*agent)), "Peer connection lost");
  EXPECT_TRUE(agent->lost.get());
  EXPECT_EQ(agent->ice_agent->progress().get().state, IceState::Closed);
}

Task<std::string> reports_after_drop(IceAgent agent) {
  async::WatchReceiver<bool> lost = agent.lost;
  auto lines = agent.local_candidate_queue;
  { IceAgent dropped = std::move(agent); }
  auto waiting = lost_within_ten_seconds(lost);
  std::string outcome = co_await std::move(waiting);
  std::optional<std::string> line = co_await lines->receive();
  co_return outcome + (line ? " with a line" : "");
}

TEST_F(AgentTest, DroppingTheAgentClosesItsReports) {
  auto agent = plain_agent();
  ASSERT_TRUE(agent.ok());
  EXPECT_EQ(runtime.block_on(reports_after_drop(std::move(agent).value())), "ICE state channel closed: channel closed");
}

}  // namespace
}  // namespace zandro::ice
