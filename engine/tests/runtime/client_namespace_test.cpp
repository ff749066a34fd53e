// The client session against the kernel, in a private network namespace with
// one uplink: the TUN interface it makes and drops, and the foreground
// routing of its tunnel with a socket pair standing in for the exit peer.
// Needs root.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/runtime.h"
#include "async/timeout.h"
#include "async/watch.h"
#include "ice/socket_pair_conn.h"
#include "packet/ipv4.h"
#include "runtime/client_broker.h"
#include "runtime/client_session.h"
#include "runtime/client_tunnel.h"
#include "support/client_config.h"
#include "support/network_namespace.h"
#include "support/recv_one.h"
#include "tunnel/tun_device.h"

namespace zandro::runtime {
namespace {

using namespace std::chrono_literals;
using testing::ClientBroker;
using testing::eventually;
using testing::server_reply;
using zandro::testing::NetworkNamespace;

// Flattens a result to text, so that a failed comparison prints the whole error chain and not just
// that the call failed.
std::string outcome(const Result<void>& r) {
  return r.ok() ? "ok" : r.error().chain();
}

// The client's end of a socket pair standing in for the ICE connection, with
// a remote address the test moves as ICE moves to another pair, and, when
// asked, a receive that throws as a fault of the runtime would.
class StandInConn final : public ice::IceConn {
 public:
  // The remote address given here is only what the connection reports. Traffic goes to the inner
  // pair's other end whatever this address says.
  StandInConn(std::shared_ptr<ice::IceConn> inner, ice::Endpoint remote, bool receive_throws = false)
      : inner_(std::move(inner)), remote_(std::move(remote)), receive_throws_(receive_throws) {}

  // Changes the reported address and wakes nobody. A test that wants the tunnel to look again must
  // also touch the progress it subscribed to. The lock is needed because the tunnel may read the
  // address on a runtime thread meanwhile.
  void move_to(ice::Endpoint remote) {
    std::lock_guard lock(mutex_);
    remote_ = std::move(remote);
  }

  Task<Result<size_t>> send(std::span<const uint8_t> datagram) override { return inner_->send(datagram); }
  Task<Result<void>> send_batch(std::span<const std::span<const uint8_t>> datagrams) override {
    return inner_->send_batch(datagrams);
  }
  Task<Result<void>> recv_batch(std::vector<ice::Datagram>& out, size_t max) override {
    // This function is no coroutine, so the exception leaves at the call itself, before there is a
    // task to await.
    if (receive_throws_) throw std::runtime_error("injected fault");
    return inner_->recv_batch(out, max);
  }
  std::optional<ice::Endpoint> remote_addr() const override {
    std::lock_guard lock(mutex_);
    return remote_;
  }
  Task<Result<void>> close() override { return inner_->close(); }

 private:
  std::shared_ptr<ice::IceConn> inner_;
  mutable std::mutex mutex_;
  ice::Endpoint remote_;
  bool receive_throws_;
};

// The address must be a well-formed literal, since make_address throws on anything else.
ice::Endpoint endpoint(const char* address, uint16_t port) {
  return ice::Endpoint(boost::asio::ip::make_address(address), port);
}

// Each test gets its own namespace and runtime. Members are destroyed in reverse order, so the
// runtime goes before the namespace its sockets live in.
class ClientInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetworkNamespace::available()) GTEST_SKIP() << "needs root for network namespaces";
    ns.emplace();
    for (const char* command : {
             "ip link add zv0a type veth peer name zv0b",
             "ip addr add 192.0.2.2/24 dev zv0a",
             "ip link set zv0a up",
             "ip link set zv0b up",
             "ip route add default via 192.0.2.1 dev zv0a",
         }) {
      NetworkNamespace::shell(command);
    }
    // Started after the namespace because on Linux a network namespace belongs to a thread, and
    // new threads inherit their creator's. Workers started earlier would make their interfaces and
    // routes elsewhere.
    runtime.emplace();
  }

  // With no match grep exits with 1, so "|| true" keeps the command successful and no interface
  // comes back as an empty string.
  static std::string tunnel_interfaces() { return NetworkNamespace::shell("ip -o link show | grep zandro || true"); }
  static std::string routes() { return NetworkNamespace::shell("ip route show"); }

  // A whole client session against `broker`; cancelled once `cancel_when`
  // holds, when given.
  Result<void> run_session(const ClientBroker& broker, StatusSender status,
                           const std::function<bool()>& cancel_when = nullptr) {
    api::EngineConfig config = test_support::client_config();
    config.apiUrl = broker.url();
    SessionParams params{config, std::move(status), cancel, std::nullopt, false};
    api::Api api = broker.api();
    // The session runs on the runtime while this thread polls `cancel_when`. If the condition
    // never holds, the failure is recorded and the session is cancelled all the same, so the join
    // below still has an end to wait for.
    auto session = async::spawn(run_client_session(SessionContext{params, api, counters}));
    if (cancel_when) {
      EXPECT_TRUE(eventually(cancel_when));
      cancel.cancel();
    }
    // Two results are nested here: the outer one tells whether the session ended within the
    // minute, the inner one is what the session returned.
    auto ended = runtime->block_on(async::with_timeout(1min, session.join()));
    EXPECT_TRUE(ended.ok()) << "the session did not end";
    return ended ? std::move(ended).value() : Result<void>(Error("not ended"));
  }

  std::optional<NetworkNamespace> ns;
  std::optional<async::Runtime> runtime;
  async::CancellationToken cancel;
  std::shared_ptr<TrafficCounters> counters = std::make_shared<TrafficCounters>();
};

TEST_F(ClientInNamespace, SessionThatFindsNoPeerDropsItsInterface) {
  // With no scripted replies the first peer request is already refused, hence the count of 0 peers
  // in the error.
  ClientBroker broker({});
  StatusSender status{api::Status::stopped()};
  EXPECT_EQ(outcome(run_session(broker, status)),
            "No more peers available after trying 0 peer(s): No peers available for the selected country");
  api::Status s = status.get();
  // The address proves that an interface was made at all. Without this check the empty interface
  // list below would also pass for a session that never got that far.
  ASSERT_TRUE(s.localIp.has_value());
  EXPECT_TRUE(s.localIp->starts_with("10.155.")) << *s.localIp;
  EXPECT_EQ(tunnel_interfaces(), "");
}

TEST_F(ClientInNamespace, SessionCancelledWhileRetryingSucceeds) {
  // The first reply fails when its address is parsed, before any hand-over, so the held call
  // belongs to attempt 2 and cancelling there is deterministic.
  ClientBroker broker({server_reply("not an address"), server_reply("198.51.100.2")},
                      testing::http_reply("200 OK", testing::no_ice_servers), true);
  StatusSender status{api::Status::stopped()};
  // The second attempt is held at its hand-over: cancel there.
  auto result = run_session(broker, status, [&] { return broker.handing_over(); });
  // A cancelled session counts as a success, although the peer search on its own reports a
  // cancellation as an error.
  EXPECT_EQ(outcome(result), "ok");
  EXPECT_EQ(status.get().phase, "retrying");
  EXPECT_EQ(status.get().connectionAttempt, 2u);
  EXPECT_EQ(tunnel_interfaces(), "");
}

TEST_F(ClientInNamespace, ForegroundTunnelRoutesThroughTheInterfaceUntilRestored) {
  auto created = tunnel::create_tun(1350);
  ASSERT_TRUE(created.ok()) << created.error().chain();
  tunnel::CreatedTun tun = std::move(created).value();
  // Taken after the interface exists and before the tunnel runs, so the comparison at the end
  // covers just what the tunnel adds.
  std::string before = routes();
  auto opened = tunnel::netlink_handle();
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  tunnel::NetlinkRouting routing = std::move(opened).value();
  auto agent = ice::make_ice_agent(ice::AgentSettings{}, {});
  ASSERT_TRUE(agent.ok());
  auto pair = ice::SocketPairConn::make_pair(runtime->worker_executor(),
                                             ice::Endpoint(boost::asio::ip::make_address("192.0.2.2"), 50000),
                                             ice::Endpoint(boost::asio::ip::make_address("192.0.2.50"), 40000))
                  .value();
  std::shared_ptr<ice::IceConn> peer = pair.second;
  std::set<boost::asio::ip::address_v4> bypass{boost::asio::ip::make_address_v4("192.0.2.50")};

  StatusSender status{api::Status::stopped()};
  // The same routing object goes to the tunnel and later to the restore step, which removes the
  // routes recorded in it. It has to outlive both.
  ClientTunnelParams params{false,       std::nullopt, tun.device,
                            tun.address, routing,      test_support::client_config(),
                            agent->lost, bypass,       agent->ice_agent->progress(),
                            cancel,      status,       pair.first,
                            counters};
  auto running = async::spawn(run_client_tunnel(std::move(params)));
  // The routes are read right after this wait, so the tunnel must have installed them before it
  // reports itself connected.
  ASSERT_TRUE(eventually([&] { return status.get().phase == "connected"; }));
  EXPECT_EQ(status.get().peer, "192.0.2.50:40000");
  std::string installed = routes();
  EXPECT_NE(installed.find("0.0.0.0/1 dev zandro"), std::string::npos) << installed;
  EXPECT_NE(installed.find("128.0.0.0/1 dev zandro"), std::string::npos) << installed;

  // A datagram of this machine to the Internet leaves through the tunnel,
  // from the tunnel address.
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(0xCB007101);  // 203.0.113.1
  const char payload[] = "through the tunnel";
  ASSERT_EQ(::sendto(udp.get(), payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(sizeof payload));
  // The kernel may send packets of its own through the new interface first.
  std::vector<uint8_t> buffer(tunnel_buffer_size);
  std::optional<packet::Ipv4Header> header;
  // Runs until a UDP header turns up, at most 20 datagrams with up to ten seconds for each. The
  // first pass always runs and each pass asserts a parsed header, so `header` holds a value after
  // the loop.
  for (int datagrams = 0; datagrams < 20 && !(header && header->protocol == packet::protocol_udp); ++datagrams) {
    auto received = runtime->block_on(async::with_timeout(10s, test_support::recv_one(*peer, buffer)));
    ASSERT_TRUE(received.ok()) << received.error().chain();
    // Limited to the bytes just received, because the buffer still holds the tail of any longer
    // datagram before it.
    header = packet::parse_ipv4(std::span<const uint8_t>(buffer.data(), *received));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->source, tun.address);
  }
  ASSERT_EQ(header->protocol, packet::protocol_udp);
  // The parsed header is in host byte order, so the constant is compared without the htonl used
  // for the socket address.
  EXPECT_EQ(header->destination, 0xCB007101u);

  cancel.cancel();
  auto ran = runtime->block_on(async::with_timeout(1min, running.join()));
  ASSERT_TRUE(ran.ok() && ran->ok());
  // Restoring waits for the join, so that the tunnel is no longer changing the routes it recorded,
  // and it takes the tunnel's own result as input.
  auto restored =
      runtime->block_on(restore_client_session(RestoreParams{status, std::nullopt, routing, *agent, cancel}, *ran));
  EXPECT_EQ(outcome(restored), "ok");
  EXPECT_EQ(routes(), before);
  EXPECT_EQ(status.get().phase, "stopping");
  // No exact amount is checked, since packets of the kernel's own may be counted too.
  EXPECT_GT(counters->sent.load(), 0u);
}

// What a foreground tunnel runs on, made in the namespace: the interface, the
// netlink record, an agent with one pinned server, the agent's progress as
// the test reports it, and the socket pair under the stand-in connection.
struct ForegroundParts {
  tunnel::CreatedTun tun;
  tunnel::NetlinkRouting routing;
  ice::IceAgent agent;
  std::shared_ptr<ice::IceConn> exit_end;
  std::shared_ptr<ice::IceConn> client_end;
  std::set<boost::asio::ip::address_v4> servers{boost::asio::ip::make_address_v4("203.0.113.5")};
  // Belongs to the test instead of the agent, so the test decides when the tunnel hears of a new
  // pair.
  async::WatchSender<ice::ConnectionProgress> progress{ice::ConnectionProgress{}};

  static ForegroundParts make(async::Runtime& runtime) {
    auto pair = ice::SocketPairConn::make_pair(runtime.worker_executor(), endpoint("192.0.2.2", 50000),
                                               endpoint("203.0.113.50", 40000))
                    .value();
    return ForegroundParts{tunnel::create_tun(1350).value(), tunnel::netlink_handle().value(),
                           ice::make_ice_agent(ice::AgentSettings{}, {}).value(), pair.second, pair.first};
  }

  // The parameters refer to this object's routing, so the parts must live until the tunnel and its
  // restore step have ended.
  ClientTunnelParams tunnel_params(std::shared_ptr<ice::IceConn> conn, async::CancellationToken cancel,
                                   StatusSender status, std::shared_ptr<TrafficCounters> counters) {
    return ClientTunnelParams{false,
                              std::nullopt,
                              tun.device,
                              tun.address,
                              routing,
                              test_support::client_config(),
                              agent.lost,
                              servers,
                              progress.subscribe(),
                              std::move(cancel),
                              std::move(status),
                              std::move(conn),
                              std::move(counters)};
  }
};

TEST_F(ClientInNamespace, AForegroundTunnelThatThrowsStillRestoresRouting) {
  ForegroundParts parts = ForegroundParts::make(*runtime);
  std::string before = routes();
  auto conn = std::make_shared<StandInConn>(parts.client_end, endpoint("203.0.113.50", 40000), true);
  StatusSender status{api::Status::stopped()};
  ClientTunnelParams tunnel = parts.tunnel_params(conn, cancel, status, counters);
  RestoreParams restore{status, std::nullopt, parts.routing, parts.agent, cancel};
  auto session = async::spawn(run_tunnel_and_restore(std::move(tunnel), restore));
  auto ran = runtime->block_on(async::with_timeout(1min, session.join()));
  ASSERT_TRUE(ran.ok()) << "the session did not end";
  // The receive throws only once the routes are in.
  EXPECT_EQ(outcome(*ran), "task failed: injected fault");
  EXPECT_EQ(status.get().phase, "stopping");
  EXPECT_EQ(routes(), before);
  // The record must be empty as well as the kernel's table, or a later cleanup would try to remove
  // the same routes again.
  EXPECT_TRUE(parts.routing.routes.empty());
}

// ICE may move to another pair while connected: the new remote address gets
// its bypass route and the old one loses it, as many times as it moves.
TEST_F(ClientInNamespace, TheBypassRouteFollowsEachNewPair) {
  ForegroundParts parts = ForegroundParts::make(*runtime);
  std::string before = routes();
  auto conn = std::make_shared<StandInConn>(parts.client_end, endpoint("203.0.113.50", 40000));
  StatusSender status{api::Status::stopped()};
  ClientTunnelParams tunnel = parts.tunnel_params(conn, cancel, status, counters);
  auto running = async::spawn(run_client_tunnel(std::move(tunnel)));
  ASSERT_TRUE(eventually([&] { return status.get().phase == "connected"; }));
  auto pinned = [&](const std::string& address) {
    return routes().find(address + " via 192.0.2.1 dev zv0a") != std::string::npos;
  };
  EXPECT_TRUE(pinned("203.0.113.5"));
  EXPECT_TRUE(pinned("203.0.113.50"));

  // The last move returns to the starting address, which shows that an address whose route was
  // removed can be pinned again.
  for (const char* next : {"198.51.100.9", "10.20.30.40", "203.0.113.50"}) {
    SCOPED_TRACE(next);
    std::string previous = conn->remote_addr()->address().to_string();
    // The address moves before the progress is touched. In the other order the tunnel could wake,
    // read the old address and have no reason to look again.
    conn->move_to(endpoint(next, 3478));
    // From the second pass on the flag is already true, so following the pair cannot depend on it
    // changing from false to true.
    parts.progress.modify([](ice::ConnectionProgress& p) { p.pair_selected = true; });
    // Both conditions sit in one poll because adding the new route and removing the old one are
    // separate changes, and a look in between would see just one of them done.
    EXPECT_TRUE(eventually([&] { return pinned(next) && !pinned(previous); })) << routes();
    EXPECT_TRUE(pinned("203.0.113.5"));
  }

  cancel.cancel();
  auto ran = runtime->block_on(async::with_timeout(1min, running.join()));
  ASSERT_TRUE(ran.ok() && ran->ok());
  auto restored = runtime->block_on(
      restore_client_session(RestoreParams{status, std::nullopt, parts.routing, parts.agent, cancel}, *ran));
  EXPECT_EQ(outcome(restored), "ok");
  EXPECT_EQ(routes(), before);
}

}  // namespace
}  // namespace zandro::runtime
