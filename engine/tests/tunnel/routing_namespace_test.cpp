// Against the kernel, in a private network namespace; needs root.

#include <gtest/gtest.h>
#include <net/if.h>

#include <set>
#include <string>

#include "async/runtime.h"
#include "json/parse.h"
#include "support/network_namespace.h"
#include "tunnel/cleanup.h"
#include "tunnel/route_records.h"
#include "tunnel/routing_messages.h"

namespace zandro::tunnel {
namespace {

using zandro::testing::NetworkNamespace;

std::string text_of(const json::Value& object, std::string_view key, std::string_view absent) {
  for (const auto& m : object.members) {
    if (m.key == key) return m.value.text;
  }
  return std::string(absent);
}

class RoutingInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetworkNamespace::available()) GTEST_SKIP() << "needs root for network namespaces";
    ns.emplace();
    runtime.emplace();
  }

  // "priority table protocol" of every rule.
  static std::set<std::string> rules() {
    std::set<std::string> out;
    auto listed = json::parse(NetworkNamespace::shell("ip -j rule show"));
    EXPECT_TRUE(listed.ok());
    if (!listed.ok()) return out;
    for (const auto& rule : listed->items) {
      out.insert(text_of(rule, "priority", "") + " " + text_of(rule, "table", "") + " " +
                 text_of(rule, "protocol", "-"));
    }
    return out;
  }

  // "destination table protocol" of every IPv4 route outside the local table.
  static std::set<std::string> routes() {
    std::set<std::string> out;
    auto listed = json::parse(NetworkNamespace::shell("ip -4 -j route show table all"));
    EXPECT_TRUE(listed.ok());
    if (!listed.ok()) return out;
    for (const auto& route : listed->items) {
      std::string table = text_of(route, "table", "main");
      if (table == "local") continue;
      out.insert(text_of(route, "dst", "") + " " + table + " " + text_of(route, "protocol", "-"));
    }
    return out;
  }

  std::optional<NetworkNamespace> ns;
  std::optional<async::Runtime> runtime;
};

TEST_F(RoutingInNamespace, StaleCleanupRemovesExactlyTheLeftoversOfAnEarlierRun) {
  const char* plant[] = {
      "ip rule add priority 15550 table main protocol 242",
      "ip rule add priority 15551 table 15555 protocol 242",
      "ip rule add priority 15552 table main protocol 242",
      "ip rule add priority 15553 iif lo table 15555 protocol 242",
      // Left alone: another protocol, a priority paired with the wrong table,
      // a priority outside the range.
      "ip rule add priority 15552 table 15555 protocol static",
      "ip rule add priority 15550 table 15555 protocol 242",
      "ip rule add priority 15553 table main protocol 242",
      "ip rule add priority 15554 table 15555 protocol 242",
      "ip route add 192.0.2.0/24 dev lo table 15555 proto 242",
      "ip route add throw 10.0.0.0/8 table 15555 proto 242",
      // Left alone: a static route in the tunnel table, a main-table bypass route.
      "ip route add 198.51.100.0/24 dev lo table 15555 proto static",
      "ip route add 203.0.113.7 dev lo proto 242",
  };
  for (const char* command : plant) NetworkNamespace::shell(command);

  auto result = runtime->block_on(cleanup_stale());
  ASSERT_TRUE(result.ok()) << result.error().chain();

  EXPECT_EQ(rules(), (std::set<std::string>{
                         "0 local -",
                         "15550 15555 242",
                         "15552 15555 static",
                         "15553 main 242",
                         "15554 15555 242",
                         "32766 main -",
                         "32767 default -",
                     }));
  EXPECT_EQ(routes(), (std::set<std::string>{
                          "198.51.100.0/24 15555 static",
                          "203.0.113.7 main 242",
                      }));
}

TEST_F(RoutingInNamespace, StaleCleanupWithNothingLeftOverChangesNothing) {
  auto before_rules = rules();
  auto before_routes = routes();
  auto result = runtime->block_on(cleanup_stale());
  ASSERT_TRUE(result.ok()) << result.error().chain();
  EXPECT_EQ(rules(), before_rules);
  EXPECT_EQ(routes(), before_routes);
}

TEST_F(RoutingInNamespace, RecordsOnlyWhatTheKernelAcknowledgedAndRemovesIt) {
  auto opened = netlink_handle();
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  NetlinkRouting routing = std::move(opened).value();
  uint32_t lo = ::if_nametoindex("lo");
  auto route = testing::route_message("192.0.2.0", 242, 15555, lo);
  auto rule = testing::rule_message(15553, RT_TABLE_MAIN, 15555, 242, "lo");

  runtime->block_on([](NetlinkRouting& routing, NetlinkMessage route, NetlinkMessage rule) -> Task<void> {
    auto added = co_await add_route(routing, route);
    EXPECT_TRUE(added.ok()) << added.error().chain();
    auto again = co_await add_route(routing, route);
    EXPECT_FALSE(again.ok()) << "an identical route must be refused";
    if (!again.ok()) {
      EXPECT_EQ(again.error().os_code(), EEXIST);
    }
    auto rule_added = co_await add_rule(routing, rule);
    EXPECT_TRUE(rule_added.ok()) << rule_added.error().chain();
  }(routing, route, rule));
  EXPECT_EQ(routing.routes, std::vector<NetlinkMessage>{route});
  EXPECT_EQ(routing.rules, std::vector<NetlinkMessage>{rule});
  EXPECT_TRUE(routes().count("192.0.2.0/24 15555 242"));
  EXPECT_TRUE(rules().count("15553 15555 242"));

  auto cleaned = runtime->block_on(cleanup_routes(routing));
  ASSERT_TRUE(cleaned.ok()) << cleaned.error().chain();
  EXPECT_TRUE(routing.routes.empty());
  EXPECT_TRUE(routing.rules.empty());
  EXPECT_FALSE(routes().count("192.0.2.0/24 15555 242"));
  EXPECT_FALSE(rules().count("15553 15555 242"));
}

TEST_F(RoutingInNamespace, ARouteRemovedByHandStaysRecordedWithTheKernelsError) {
  auto opened = netlink_handle();
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  NetlinkRouting routing = std::move(opened).value();
  uint32_t lo = ::if_nametoindex("lo");
  auto kept = testing::route_message("192.0.2.0", 242, 15555, lo);
  auto removed = testing::route_message("198.51.100.0", 242, 15555, lo);
  ASSERT_TRUE(runtime->block_on(add_route(routing, kept)).ok());
  ASSERT_TRUE(runtime->block_on(add_route(routing, removed)).ok());
  NetworkNamespace::shell("ip route del 198.51.100.0/24 table 15555");

  auto cleaned = runtime->block_on(cleanup_routes(routing));
  ASSERT_FALSE(cleaned.ok());
  EXPECT_EQ(cleaned.error().chain(), "Route cleanup failed: No such process");
  EXPECT_EQ(routing.routes, std::vector<NetlinkMessage>{removed});
  EXPECT_FALSE(routes().count("192.0.2.0/24 15555 242"));
}

}  // namespace
}  // namespace zandro::tunnel
