// The client's search for an exit peer against a broker stand-in, and the
// restore steps that end every session once its tunnel has run. The broker
// names peers without ICE credentials, so each attempt that gets as far as
// ICE fails there at once.

#include "runtime/client_session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "apps/fake_nft.h"
#include "async/runtime.h"
#include "async/timeout.h"
#include "json/write.h"
#include "runtime/client_broker.h"
#include "runtime/exit_peer_fixture.h"
#include "support/captured_log.h"

namespace zandro::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ClientBroker;
using testing::eventually;
using testing::server_reply;
using testutil::http_reply;

// Held in host byte order. The search has to turn it into the dotted text that the broker receives
// as local_ip.
constexpr uint32_t tunnel_address = 0x0A9B0304;  // 10.155.3.4

std::string outcome(const Result<void>& r) {
  return r.ok() ? "ok" : r.error().chain();
}

// Serves results that carry a value. For Result<void> both overloads fit, and the compiler prefers
// the one that is no template.
template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().chain();
}

// The list of peers a request asked the broker to leave out, as written.
std::string excluded(const std::string& body) {
  // Captures from the opening bracket to the first closing one, which is enough as addresses
  // contain no brackets. A body without the field gives "none", so a missing list can be told from
  // an empty one.
  static const std::regex list(R"re("exclude_ips":(\[[^\]]*\]))re");
  std::smatch m;
  return std::regex_search(body, m, list) ? m[1].str() : "none";
}

class ConnectPeer : public ::testing::Test {
 protected:
  Result<PeerConnection> connect(const ClientBroker& broker) {
    ConnectParams params{broker.api(), "DE", tunnel_address, cancel, status};
    // A timeout comes back as an error in the same result as a failed search, so a search that
    // hangs fails the test's comparison instead of blocking it.
    return runtime.block_on(async::with_timeout(1min, connect_peer(std::move(params))));
  }

  std::vector<std::string> warnings() const { return log.lines_with("Peer connection failed"); }

  async::Runtime runtime;
  test_support::CapturedLog log{"zandro_engine=info"};
  async::CancellationToken cancel;
  // The search gets a copy that shares its state with this one, which is how the tests read the
  // phase and attempt afterwards.
  StatusSender status{api::Status::stopped()};
};

TEST_F(ConnectPeer, NoPeerAtTheFirstAttempt) {
  ClientBroker broker({});
  auto connected = connect(broker);
  EXPECT_EQ(outcome(connected),
            "No more peers available after trying 0 peer(s): No peers available for the selected country");
  api::Status s = status.get();
  EXPECT_EQ(s.phase, "connecting");
  // The attempt counts from its start, so a refusal at the first request still leaves 1 here while
  // the error speaks of 0 peers tried.
  EXPECT_EQ(s.connectionAttempt, 1u);
  EXPECT_EQ(s.connectionAttemptLimit, 10u);
  ASSERT_EQ(broker.init_bodies().size(), 1u);
  // The first request leaves the field out altogether instead of sending an empty list.
  EXPECT_EQ(excluded(broker.init_bodies()[0]), "none");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ConnectPeer, FailedPeersAreLoggedLeftOutAndCounted) {
  ClientBroker broker({server_reply("198.51.100.1"), server_reply("198.51.100.2"), server_reply("198.51.100.3")});
  // Planted so that the empty message checked below shows the search clearing it, not merely never
  // setting one.
  status.modify([](api::Status& s) { s.message = "an earlier failure"; });
  auto connected = connect(broker);
  EXPECT_EQ(outcome(connected),
            "No more peers available after trying 3 peer(s): No peers available for the selected country");
  api::Status s = status.get();
  EXPECT_EQ(s.phase, "retrying");
  // Three failed peers plus the attempt that met the refusal make 4. Each of them also fetched its
  // own agent configuration, the last one included, because that comes before the peer request.
  EXPECT_EQ(s.connectionAttempt, 4u);
  EXPECT_EQ(s.message, "");
  EXPECT_EQ(broker.agents(), 4u);

  std::vector<std::string> bodies = broker.init_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(excluded(bodies[1]), R"(["198.51.100.1"])");
  EXPECT_EQ(excluded(bodies[3]), R"(["198.51.100.1","198.51.100.2","198.51.100.3"])");
  std::vector<std::string> handed = broker.connect_bodies();
  // Each peer got the client's description before its attempt failed for want of credentials, so
  // the hand-over comes before that check.
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_NE(handed[0].find(R"("local_ip":"10.155.3.4")"), std::string::npos) << handed[0];

  std::vector<std::string> expected;
  // The fourth attempt adds no line: running out of peers ends the search and is not logged as a
  // failed peer.
  for (int n = 1; n <= 3; ++n) {
    expected.push_back("WARN zandro_engine::runtime: Peer connection failed; finding a new peer attempt=" +
                       std::to_string(n) + " country=DE error=Missing ICE credentials");
  }
  EXPECT_EQ(warnings(), expected);
  EXPECT_EQ(log.lines_with("Connecting to peer").size(), 3u);
}

TEST_F(ConnectPeer, OddPeerAddressesFailOnlyTheirAttempt) {
  // In order: an empty address, an octet above 255, an IPv4-mapped IPv6 address, the same IPv4
  // address in plain form, and an IPv6 address with capitals. The fourth must be recognised as a
  // repeat of the third.
  ClientBroker broker({server_reply(""), server_reply("198.51.100.300"), server_reply("::ffff:198.51.100.7"),
                       server_reply("198.51.100.7"), server_reply("2001:DB8::1")});
  auto connected = connect(broker);
  // Two peers were really tried, the third and the fifth reply, yet all five used up an attempt
  // and the refusal made the sixth.
  EXPECT_EQ(outcome(connected),
            "No more peers available after trying 2 peer(s): No peers available for the selected country");
  EXPECT_EQ(status.get().connectionAttempt, 6u);

  const char* invalid = "Broker returned an invalid peer IP: Not an IPv4 or IPv6 address";
  const std::string errors[] = {invalid, invalid, "Missing ICE credentials",
                                "Broker returned a previously attempted peer: 198.51.100.7", "Missing ICE credentials"};
  std::vector<std::string> lines = warnings();
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].ends_with("attempt=" + std::to_string(i + 1) + " country=DE error=" + errors[i])) << lines[i];
  }
  // The mapped address is the IPv4 peer it carries, in the log and in the
  // list the broker is given.
  std::vector<std::string> tries = log.lines_with("Connecting to peer");
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_TRUE(tries[0].ends_with("attempt=3 country=DE peer_ip=198.51.100.7")) << tries[0];
  EXPECT_TRUE(tries[1].ends_with("attempt=5 country=DE peer_ip=2001:db8::1")) << tries[1];
  // The unparsable addresses never enter the list and the repeated one is in it once.
  EXPECT_EQ(excluded(broker.init_bodies().back()), R"(["198.51.100.7","2001:db8::1"])");
}

TEST_F(ConnectPeer, GivesUpAfterTheTenthFailedAttempt) {
  std::vector<std::string> replies;
  // Twelve replies are more than the limit of ten, so it is the limit that ends the search and not
  // the broker's refusal.
  for (int n = 1; n <= 12; ++n) replies.push_back(server_reply("198.51.100." + std::to_string(n)));
  ClientBroker broker(replies);
  auto connected = connect(broker);
  EXPECT_EQ(outcome(connected), "Could not connect after 10 attempts: Missing ICE credentials");
  EXPECT_EQ(status.get().connectionAttempt, 10u);
  EXPECT_EQ(broker.init_bodies().size(), 10u);
  // The tenth failure is returned as the error instead of being logged, since no new peer is
  // looked for after it.
  EXPECT_EQ(warnings().size(), 9u);
}

TEST_F(ConnectPeer, AnAgentThatCannotBeBuiltEndsTheSearch) {
  ClientBroker broker({server_reply("198.51.100.1")}, http_reply("500 Internal Server Error"));
  auto connected = connect(broker);
  ASSERT_FALSE(connected.ok());
  EXPECT_NE(outcome(connected).find("500"), std::string::npos) << outcome(connected);
  EXPECT_EQ(status.get().connectionAttempt, 1u);
  EXPECT_EQ(broker.agents(), 1u);
  // The agent is built before a peer is asked for, so its failure costs no peer. It is also final:
  // one configuration request, no retry and no warning.
  EXPECT_TRUE(broker.init_bodies().empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ConnectPeer, CancelledWhileRetrying) {
  ClientBroker broker({server_reply("not an address"), server_reply("198.51.100.1")},
                      http_reply("200 OK", testing::no_ice_servers), true);
  ConnectParams params{broker.api(), "DE", tunnel_address, cancel, status};
  auto searching = async::spawn(connect_peer(std::move(params)));
  // Waiting for the hand-over ensures that the first, unparsable reply has failed and the search
  // sits in the held call of attempt 2.
  ASSERT_TRUE(eventually([&] { return broker.handing_over(); }));
  EXPECT_EQ(status.get().phase, "retrying");
  EXPECT_EQ(status.get().connectionAttempt, 2u);
  cancel.cancel();
  auto ended = runtime.block_on(async::with_timeout(1min, searching.join()));
  ASSERT_TRUE(ended.ok());
  // At this level a cancellation is an error. Turning it into a success is left to the code around
  // the search.
  EXPECT_EQ(outcome(*ended), "Connection canceled");
  EXPECT_TRUE(broker.held_call_released());
  // The one warning is for the unparsable address. The cancelled attempt is not logged as a failed
  // peer.
  EXPECT_EQ(warnings().size(), 1u);
}

// A netlink connection that acknowledges or refuses every request.
class CountingNetlink final : public tunnel::NetlinkConnection {
 public:
  explicit CountingNetlink(bool refuse) : refuse_(refuse) {}

  Task<Result<std::vector<tunnel::NetlinkMessage>>> request(uint16_t, uint16_t, tunnel::NetlinkMessage) override {
    // Counted before the refusal, so the number covers failed requests too.
    ++requests;
    if (refuse_) co_return Error::system(EPERM);
    co_return std::vector<tunnel::NetlinkMessage>{};
  }

  // Atomic because the coroutine may run on a runtime thread while the test reads the count from
  // its own.
  std::atomic<int> requests{0};

 private:
  bool refuse_;
};

// The order of precedence is: failed application routing, failed route removal, then the tunnel's
// own error, which a cancellation suppresses. In the first case all three go wrong and the
// application routing error is the one returned.
TEST(RestoreClientSession, RestoresEverythingAndRanksTheOutcomes) {
  struct Case {
    const char* name;
    bool apps_fail;
    bool routes_fail;
    bool cancelled;
    std::optional<std::string> tunnel_error;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"both removals fail", true, true, true, "Peer disconnected", "Could not restore application routing: "},
      {"routes fail after a cancel", false, true, true, std::nullopt,
       "Could not restore routing: Route cleanup failed: "},
      {"routes fail after the tunnel failed", false, true, false, "Peer disconnected", "Could not restore routing: "},
      {"cancelled: the tunnel's error is dropped", false, false, true, "Peer disconnected", "ok"},
      {"the tunnel's error stands", false, false, false, "Peer disconnected", "Peer disconnected"},
      {"cancelled cleanly", false, false, true, std::nullopt, "ok"},
  };
  async::Runtime runtime;
  apps::testing::FakeNft failing_nft("echo 'Error: refused' >&2\nexit 1\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto netlink = std::make_shared<CountingNetlink>(c.routes_fail);
    // One recorded route means exactly one removal request, whether netlink accepts it or refuses
    // it.
    tunnel::NetlinkRouting routing{netlink, {tunnel::NetlinkMessage(12, 0)}, {}};
    auto agent = ice::make_ice_agent(ice::AgentSettings{}, {});
    ASSERT_TRUE(agent.ok());
    auto context = std::make_shared<apps::AppRoutingContext>();
    // With nothing recorded there is nothing to remove, and nothing fails.
    if (c.apps_fail) *runtime.block_on(context->lock()) = "user.slice/user-1000.slice";
    async::CancellationToken cancel;
    // Cancelled before the restore begins, which shows that the cleanup still runs with a token
    // that has already fired.
    if (c.cancelled) cancel.cancel();
    StatusSender status{api::Status::stopped()};
    // Starts from connected, so the phase checked below must have been set by the restore step.
    status.modify([](api::Status& s) { s.phase = api::phase::connected; });
    Result<void> ran;
    if (c.tunnel_error) ran = Error(*c.tunnel_error);

    RestoreParams params{status, apps::AppRouting{context, 1000}, routing, *agent, cancel, failing_nft.system()};
    auto restored = runtime.block_on(async::with_timeout(1min, restore_client_session(std::move(params), ran)));
    std::string got = outcome(restored);
    EXPECT_TRUE(got.starts_with(c.expected_prefix)) << got;
    EXPECT_EQ(status.get().phase, "stopping");
    // Route removal runs whatever happened to application routing.
    EXPECT_EQ(netlink->requests.load(), 1);
    // A refused route stays in the record and an accepted one leaves it, so the record keeps
    // matching what is still installed.
    EXPECT_EQ(routing.routes.size(), c.routes_fail ? 1u : 0u);
  }
}

}  // namespace
}  // namespace zandro::runtime
