// The session's routing against the kernel, in a private network namespace
// with two uplinks; needs root.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "support/network_namespace.h"
#include "tunnel/cleanup.h"
#include "tunnel/main_routes.h"
#include "tunnel/policy_routing.h"
#include "tunnel/privileges.h"

namespace zandro::tunnel {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;
using zandro::testing::NetworkNamespace;

// The account the local service runs as, in these tests.
constexpr uid_t service_uid = 65534;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Two uplinks, each with a default route of the main table: zv0a through
// 192.0.2.1 at priority 600, zv1a through 198.51.100.1 at priority 100.
class InstalledRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetworkNamespace::available()) GTEST_SKIP() << "needs root for network namespaces";
    ns.emplace();
    for (const char* command : {
             "ip link add zv0a type veth peer name zv0b",
             "ip link add zv1a type veth peer name zv1b",
             // No IPv6 link-local addresses: they would appear whenever
             // duplicate detection ends, in the middle of a comparison.
             "for i in zv0a zv0b zv1a zv1b; do ip link set $i addrgenmode none; done",
             "ip addr add 192.0.2.2/24 dev zv0a",
             "ip addr add 198.51.100.2/24 dev zv1a",
             "for i in zv0a zv0b zv1a zv1b; do ip link set $i up; done",
             "ip route add default via 192.0.2.1 dev zv0a metric 600",
             "ip route add default via 198.51.100.1 dev zv1a metric 100",
         }) {
      NetworkNamespace::shell(command);
    }
    keep_capabilities.emplace();
    runtime.emplace();
    auto created = create_tun(1350);
    ASSERT_TRUE(created.ok()) << created.error().chain();
    tun.emplace(std::move(created).value());
    auto opened = netlink_handle();
    ASSERT_TRUE(opened.ok()) << opened.error().chain();
    routing.emplace(std::move(opened).value());
  }

  // What the kernel holds, for comparing before and after.
  static std::string everything() {
    return NetworkNamespace::shell("ip rule show; ip route show table all; ip -6 rule show");
  }

  // The interface through which the kernel would send traffic for `query`
  // (`ip route get` arguments).
  static std::string route_for(const std::string& query) {
    std::string out = NetworkNamespace::shell("ip route get " + query);
    size_t at = out.find(" dev ");
    if (at == std::string::npos) return out;
    at += 5;
    return out.substr(at, out.find(' ', at) - at);
  }

  Result<void> install_as_service(const api::RoutingConfig& config) {
    testing::ActAs service(service_uid);
    return runtime->block_on(install_policy_routing(tun->device, *routing, config));
  }

  Result<void> cleanup() { return runtime->block_on(cleanup_routes(*routing)); }

  std::optional<NetworkNamespace> ns;
  std::optional<testing::KeepCapabilitiesOnUidChange> keep_capabilities;
  std::optional<async::Runtime> runtime;
  std::optional<CreatedTun> tun;
  std::optional<NetlinkRouting> routing;
};

TEST_F(InstalledRouting, EachModeInstallsItsRulesAndRoutesAndCleanupRestoresEverything) {
  struct Probe {
    std::string query;
    std::string interface;
  };
  struct Case {
    const char* name;
    api::RoutingConfig config;
    std::vector<std::string> rules;
    std::vector<std::string> table;
    std::vector<Probe> probes;
  };
  const std::string service_account = "15550:\tfrom all uidrange 65534-65534 lookup main proto 242";
  const std::string main_without_default = "from all lookup main suppress_prefixlength 0 proto 242";
  const std::string local_traffic = "from all iif lo lookup 15555 proto 242";
  const std::string from_tunnel = "15553:\tfrom all iif zandro0 lookup 15555 proto 242";
  const std::string normal[] = {service_account, "15551:\t" + main_without_default, "15552:\t" + local_traffic,
                                from_tunnel};
  const Case cases[] = {
      {"all",
       {api::RoutingMode::all, {}},
       {normal, normal + 4},
       {"default dev zandro0 proto 242 scope link"},
       {{"203.0.113.1", "zandro0"},
        {"203.0.113.1 uid 65534", "zv1a"},
        // The main table's own networks stay reachable.
        {"192.0.2.77", "zv0a"}}},
      {"exclude, with a range given with host bits",
       {api::RoutingMode::exclude, {"10.1.2.3/8"}},
       {normal, normal + 4},
       {"default dev zandro0 proto 242 scope link", "throw 10.0.0.0/8 proto 242"},
       {{"10.1.1.1", "zv1a"}, {"203.0.113.1", "zandro0"}}},
      {"exclude everything",
       {api::RoutingMode::exclude, {"0.0.0.0/0"}},
       {normal, normal + 4},
       {"throw default proto 242"},
       {{"203.0.113.1", "zv1a"}}},
      {"include, even an address of the main table's own network",
       {api::RoutingMode::include, {"192.168.5.7", "192.0.2.77"}},
       {service_account, "15551:\t" + local_traffic, "15552:\t" + main_without_default, from_tunnel},
       {"192.0.2.77 dev zandro0 proto 242 scope link", "192.168.5.7 dev zandro0 proto 242 scope link"},
       {{"192.0.2.77", "zandro0"}, {"192.168.5.7", "zandro0"}, {"192.0.2.78", "zv0a"}, {"203.0.113.1", "zv1a"}}},
      {"apps",
       {api::RoutingMode::apps, {}},
       {service_account, "15551:\t" + main_without_default,
        "15552:\tfrom all fwmark 0x7a610001 iif lo lookup 15555 proto 242", from_tunnel},
       {"default dev zandro0 proto 242 scope link"},
       {{"203.0.113.1 mark 0x7a610001", "zandro0"}, {"203.0.113.1", "zv1a"}, {"203.0.113.1 mark 0x7a610003", "zv1a"}}},
  };

  const std::string before = everything();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installed = install_as_service(c.config);
    ASSERT_TRUE(installed.ok()) << installed.error().chain();
    EXPECT_EQ(routing->rules.size(), 4u);
    EXPECT_EQ(lines(NetworkNamespace::shell("ip rule show | grep '^1555'")), lines([&] {
                std::string joined;
                for (const auto& rule : c.rules) joined += rule + "\n";
                return joined;
              }()));
    EXPECT_EQ(lines(NetworkNamespace::shell("ip route show table 15555")),
              std::vector<std::string>(c.table.begin(), c.table.end()));
    for (const auto& probe : c.probes) EXPECT_EQ(route_for(probe.query), probe.interface) << probe.query;

    auto cleaned = cleanup();
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().chain();
    EXPECT_EQ(everything(), before);
  }
}

TEST_F(InstalledRouting, LeftoversOfAnyOwnerBlockTheSessionUntouched) {
  struct Case {
    const char* plant;
    const char* remove;
    std::string expected;
  };
  const Case cases[] = {
      {"ip rule add priority 15552 table 100", "ip rule del priority 15552",
       "Zandro routing rule priorities are already in use"},
      {"ip rule add priority 15550 lookup main protocol 242", "ip rule del priority 15550",
       "Zandro routing rule priorities are already in use"},
      {"ip route add 192.0.2.0/24 dev zv0a table 15555 proto static", "ip route del 192.0.2.0/24 table 15555",
       "Zandro routing table is already in use"},
      {"ip route add throw 10.0.0.0/8 table 15555 proto 242", "ip route del throw 10.0.0.0/8 table 15555",
       "Zandro routing table is already in use"},
      // Next to the rules, not among them.
      {"ip rule add priority 15554 table 100", "ip rule del priority 15554", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plant);
    NetworkNamespace::shell(c.plant);
    const std::string before = everything();
    auto installed = install_as_service({api::RoutingMode::all, {}});
    EXPECT_EQ(installed.ok() ? "ok" : installed.error().chain(), c.expected);
    if (!installed.ok()) {
      EXPECT_TRUE(routing->rules.empty());
      EXPECT_TRUE(routing->routes.empty());
    }
    auto cleaned = cleanup();
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().chain();
    EXPECT_EQ(everything(), before);
    NetworkNamespace::shell(c.remove);
  }
}

TEST_F(InstalledRouting, MainRoutesPinTheTransportToTheBestDefaultRouteAndTakeTheRest) {
  std::set<address_v4> bypass;
  for (const char* address : {"203.0.113.5", "203.0.113.9",
                              // A private address behind the router.
                              "192.168.1.1",
                              // One of the machine's own addresses.
                              "198.51.100.2",
                              // Never pinned.
                              "10.155.3.4", "127.0.0.53", "0.0.0.0", "169.254.169.254"}) {
    bypass.insert(make_address_v4(address));
  }
  const std::string before = everything();

  auto installed = runtime->block_on(install_main_routes(tun->device, *routing, bypass));
  ASSERT_TRUE(installed.ok()) << installed.error().chain();
  // The main table's static routes (the filter leaves the protocol out).
  EXPECT_EQ(lines(NetworkNamespace::shell("ip route show table main proto static")),
            (std::vector<std::string>{
                "0.0.0.0/1 dev zandro0",
                "128.0.0.0/1 dev zandro0",
                "192.168.1.1 via 198.51.100.1 dev zv1a",
                "203.0.113.5 via 198.51.100.1 dev zv1a",
                "203.0.113.9 via 198.51.100.1 dev zv1a",
            }));
  EXPECT_EQ(NetworkNamespace::shell("ip route show table all proto static | wc -l"), "5\n");
  EXPECT_EQ(route_for("203.0.113.5"), "zv1a");
  EXPECT_EQ(route_for("203.0.113.6"), "zandro0");
  EXPECT_EQ(route_for("192.0.2.77"), "zv0a");

  auto cleaned = cleanup();
  ASSERT_TRUE(cleaned.ok()) << cleaned.error().chain();
  EXPECT_EQ(everything(), before);
}

// ICE moves from pair to pair: the selected remote address moves with it,
// on the default route of the moment; the servers' routes stay throughout.
TEST_F(InstalledRouting, TheBypassRouteFollowsTheSelectedPair) {
  const std::set<address_v4> servers = {make_address_v4("203.0.113.5")};
  const std::string before = everything();
  std::set<address_v4> pinned = servers;
  pinned.insert(make_address_v4("203.0.113.20"));
  auto installed = runtime->block_on(install_main_routes(tun->device, *routing, pinned));
  ASSERT_TRUE(installed.ok()) << installed.error().chain();

  const std::string halves[] = {"0.0.0.0/1 dev zandro0", "128.0.0.0/1 dev zandro0"};
  const struct {
    const char* what;
    const char* from;
    const char* to;
    std::vector<std::string> pinned;  // besides the two halves
  } steps[] = {
      {"to a private address behind the router",
       "203.0.113.20",
       "10.20.30.40",
       {"10.20.30.40 via 198.51.100.1 dev zv1a", "203.0.113.5 via 198.51.100.1 dev zv1a"}},
      {"to a server's address, which stays", "10.20.30.40", "203.0.113.5", {"203.0.113.5 via 198.51.100.1 dev zv1a"}},
      {"away from it, after the better uplink went",
       "203.0.113.5",
       "203.0.113.21",
       {"203.0.113.21 via 192.0.2.1 dev zv0a", "203.0.113.5 via 198.51.100.1 dev zv1a"}},
      {"to an address that never leaves the tunnel",
       "203.0.113.21",
       "10.155.3.4",
       {"203.0.113.5 via 198.51.100.1 dev zv1a"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.to == std::string("203.0.113.21")) NetworkNamespace::shell("ip route del default via 198.51.100.1");
    auto moved = runtime->block_on(
        move_bypass(tun->device, *routing, servers, make_address_v4(step.from), make_address_v4(step.to)));
    ASSERT_TRUE(moved.ok()) << moved.error().chain();
    std::vector<std::string> expected(std::begin(halves), std::end(halves));
    expected.insert(expected.end(), step.pinned.begin(), step.pinned.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines(NetworkNamespace::shell("ip route show table main proto static")), expected);
  }

  NetworkNamespace::shell("ip route add default via 198.51.100.1 dev zv1a metric 100");
  auto cleaned = cleanup();
  ASSERT_TRUE(cleaned.ok()) << cleaned.error().chain();
  EXPECT_EQ(everything(), before);
}

TEST_F(InstalledRouting, MainRoutesRefuseADefaultRouteIntoTheTunnel) {
  NetworkNamespace::shell("ip route del default via 198.51.100.1");
  NetworkNamespace::shell("ip route add default dev zandro0 metric 50");
  const std::string before = everything();
  const std::set<address_v4> bypass = {make_address_v4("203.0.113.5")};
  auto installed = runtime->block_on(install_main_routes(tun->device, *routing, bypass));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().chain(), "Default route points to TUN");
  EXPECT_TRUE(routing->routes.empty());
  EXPECT_EQ(everything(), before);
}

}  // namespace
}  // namespace zandro::tunnel
