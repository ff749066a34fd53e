// One side's set-up against a broker that answers from a script: what ends a
// negotiation, and what it reports.

#include "ice/connect.h"

#include <gtest/gtest.h>

#include <chrono>

#include "api/fake_broker.h"
#include "async/runtime.h"
#include "async/timeout.h"
#include "support/captured_log.h"

namespace zandro::ice {
namespace {

using namespace std::chrono_literals;
using testutil::FakeBroker;
using testutil::http_reply;

const std::string credentials = "a=ice-ufrag:peer\r\na=ice-pwd:peerpasswordpeerpassword\r\n";

// A port on which nothing listens.
uint16_t closed_port() {
  asio::io_context io;
  asio::ip::udp::socket probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

class ConnectTest : public ::testing::Test {
 protected:
  ConnectTest() : api(api::Api::create(broker.url()).value()) {
    broker.script("/c/candidate", http_reply("200 OK"));
    broker.script("/s/candidate/fetch", http_reply("200 OK", "[]"));
  }

  // The outcome of a client's set-up with a fresh agent, which the test keeps.
  std::string connect_client(std::string peer_text, std::string peer_ip = "",
                             async::CancellationToken token = async::CancellationToken(),
                             const AgentSettings& settings = AgentSettings{}) {
    auto made = make_ice_agent(settings, {});
    EXPECT_TRUE(made.ok());
    agent.emplace(std::move(made).value());
    api::RemotePeer peer{std::move(peer_text), "u-9", std::move(peer_ip), "", ""};
    auto result = runtime.block_on(async::with_timeout(60s, connect(api, *agent, peer, std::move(token), false)));
    return result ? "connected" : result.error().chain();
  }

  test_support::CapturedLog log{"zandro_engine::ice=debug"};
  async::Runtime runtime;
  FakeBroker broker;
  api::Api api;
  std::optional<IceAgent> agent;
};

TEST_F(ConnectTest, UnusablePeerTextEndsTheCallBeforeAnyRequest) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "Missing ICE credentials"},
      {"a=ice-ufrag:peer\r\n", "Missing ICE credentials"},
      {"a=ice-ufrag:pe er\r\na=ice-pwd:p\r\n", "Invalid ICE credentials"},
      {credentials + "a=candidate:garbage\r\n", "Invalid ICE candidate: a=candidate:garbage"},
  };
  for (const Case& c : cases) EXPECT_EQ(connect_client(c.text), c.expected) << c.text;
  EXPECT_TRUE(broker.requests().empty());
  EXPECT_TRUE(log.lines_with("ICE connection failed").empty());
}

TEST_F(ConnectTest, TokenCancelledBeforehandEndsAtTheFirstWait) {
  async::CancellationToken token;
  token.cancel();
  EXPECT_EQ(connect_client(credentials, "", token), "Connection canceled");
  auto failed = log.lines_with("ICE connection failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("WARN zandro_engine::ice: ICE connection failed remote_candidates=0 "))
      << failed[0];
  EXPECT_TRUE(failed[0].ends_with(" error=Connection canceled")) << failed[0];
}

TEST_F(ConnectTest, FailedPublishEndsTheNegotiation) {
  broker.script("/c/candidate", http_reply("500 Internal Server Error"));
  EXPECT_EQ(connect_client(credentials),
            "HTTP status 500 Internal Server Error for URL " + broker.url() + "/c/candidate");
}

TEST_F(ConnectTest, FailedFetchEndsTheNegotiation) {
  broker.script("/s/candidate/fetch", http_reply("200 OK", "{}"));
  EXPECT_EQ(
      connect_client(credentials),
      "Invalid broker response: Could not decode the reply body: invalid type: map, expected a sequence at line 1 "
      "column 2");
}

TEST_F(ConnectTest, SilentPeerTimesOutAfterTenSeconds) {
  // Neither line counts as a candidate of the peer's text.
  std::string text = credentials + " a=candidate:1 1 UDP 2015363327 192.0.2.1 9 typ host\r\n" +
                     "candidate:1 1 UDP 2015363327 192.0.2.1 9 typ host\r\n";
  AgentSettings settings;
  settings.turn = TurnServer{"127.0.0.1", closed_port(), "user", "password"};
  EXPECT_EQ(connect_client(text, "2001:db8::1", async::CancellationToken(), settings),
            "Peer connection timed out after 10 seconds: Peer did not provide any ICE candidates");
  EXPECT_TRUE(agent->bypass_addresses.empty());
  EXPECT_EQ(log.lines_with("Configured TURN server did not provide a local relay candidate").size(), 1u);
  auto failed = log.lines_with("ICE connection failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(" local_relay_candidates=0 "), std::string::npos) << failed[0];
  EXPECT_TRUE(
      failed[0].ends_with(" error=Peer connection timed out after 10 seconds: Peer did not provide any ICE candidates"))
      << failed[0];
}

TEST_F(ConnectTest, AnsweredClientRaisesItsTimeoutAndReportsFailedChecks) {
  broker.script("/s/candidate/fetch",
                http_reply("200 OK", R"(["a=candidate:1 1 UDP 2015363327 192.0.2.1 9 typ host","done"])"));
  std::string outcome = connect_client(credentials, "192.0.2.1");
  EXPECT_TRUE(outcome.ends_with("Could not establish an ICE connection to the peer")) << outcome;
  EXPECT_EQ(outcome.find("10 seconds"), std::string::npos) << outcome;
  auto raised = log.lines_with("Peer responded; allowing time to complete ICE negotiation");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_TRUE(raised[0].ends_with(" seconds=30")) << raised[0];
  // Neither the peer's candidate nor the address the broker names for it
  // leaves the tunnel: no pair was selected.
  EXPECT_TRUE(agent->bypass_addresses.empty());
}

}  // namespace
}  // namespace zandro::ice
