#include "tunnel/cleanup.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <map>

#include "async/runtime.h"
#include "tunnel/routing_messages.h"

namespace zandro::tunnel {
namespace {

using testing::route_message;
using testing::rule_message;

TEST(StaleSelection, RulesNeedOurProtocolAndAPriorityPairedWithItsTable) {
  struct Case {
    const char* name;
    std::optional<uint32_t> priority;
    uint8_t header_table;
    std::optional<uint32_t> table;
    std::optional<uint8_t> protocol;
    bool stale;
  };
  const Case cases[] = {
      {"15550 to the main table", 15550, RT_TABLE_MAIN, std::nullopt, 242, true},
      {"15550 to the main table by attribute", 15550, RT_TABLE_COMPAT, 254, 242, true},
      {"15550 to the tunnel table", 15550, RT_TABLE_COMPAT, 15555, 242, false},
      {"15551 to the main table", 15551, RT_TABLE_MAIN, std::nullopt, 242, true},
      {"15551 to the tunnel table", 15551, RT_TABLE_COMPAT, 15555, 242, true},
      {"15551 to another table", 15551, RT_TABLE_COMPAT, 15556, 242, false},
      {"15552 to the tunnel table", 15552, RT_TABLE_COMPAT, 15555, 242, true},
      {"15552 to the tunnel table, static protocol", 15552, RT_TABLE_COMPAT, 15555, RTPROT_STATIC, false},
      {"15553 to the tunnel table", 15553, RT_TABLE_COMPAT, 15555, 242, true},
      {"15553 to the main table", 15553, RT_TABLE_MAIN, std::nullopt, 242, false},
      {"the table attribute wins over the header", 15553, RT_TABLE_MAIN, 15555, 242, true},
      {"the header does not rescue a wrong attribute", 15550, RT_TABLE_MAIN, 15555, 242, false},
      {"priority below the range", 15549, RT_TABLE_MAIN, std::nullopt, 242, false},
      {"priority above the range", 15554, RT_TABLE_COMPAT, 15555, 242, false},
      {"no priority", std::nullopt, RT_TABLE_MAIN, std::nullopt, 242, false},
      {"no protocol", 15550, RT_TABLE_MAIN, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_stale_rule(rule_message(c.priority, c.header_table, c.table, c.protocol)), c.stale) << c.name;
  }
}

TEST(StaleSelection, RoutesNeedOurProtocolAndTheTunnelTableAttribute) {
  struct Case {
    const char* name;
    uint8_t protocol;
    std::optional<uint32_t> table;
    std::optional<uint32_t> output_interface;
    bool stale;
  };
  const Case cases[] = {
      {"ours", 242, 15555, 1, true},
      {"our throw route", 242, 15555, std::nullopt, true},
      {"static route in the tunnel table", RTPROT_STATIC, 15555, 1, false},
      {"our protocol in the main table", 242, 254, 1, false},
      {"our protocol without a table attribute", 242, std::nullopt, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_stale_route(route_message("192.0.2.0", c.protocol, c.table, c.output_interface)), c.stale) << c.name;
  }
}

TEST(StaleSelection, MalformedMessagesAreNeverSelected) {
  NetlinkMessage rule = rule_message(15550, RT_TABLE_MAIN, std::nullopt, 242);
  NetlinkMessage route = route_message("192.0.2.0", 242, 15555, std::nullopt);
  EXPECT_FALSE(is_stale_rule(NetlinkMessage(rule.begin(), rule.begin() + 8)));
  EXPECT_FALSE(is_stale_route(NetlinkMessage(route.begin(), route.begin() + 8)));

  // The protocol attribute cut short: its length claims more than is left.
  NetlinkMessage truncated = rule;
  truncated.resize(truncated.size() - 4);
  EXPECT_FALSE(is_stale_rule(truncated));
}

// Answers every request, refusing the messages it was told to refuse.
class FakeConnection : public NetlinkConnection {
 public:
  struct Request {
    uint16_t type;
    uint16_t flags;
    NetlinkMessage message;
  };

  Task<Result<std::vector<NetlinkMessage>>> request(uint16_t type, uint16_t flags, NetlinkMessage message) override {
    requests.push_back({type, flags, message});
    if (auto refusal = refusals.find(message); refusal != refusals.end()) co_return Error::system(refusal->second);
    co_return std::vector<NetlinkMessage>{};
  }

  std::vector<Request> requests;
  std::map<NetlinkMessage, int> refusals;
};

class CleanupRoutes : public ::testing::Test {
 protected:
  CleanupRoutes() {
    for (uint32_t i = 0; i < 4; ++i) {
      rules.push_back(rule_message(15550 + i, RT_TABLE_MAIN, std::nullopt, 242));
      const char* destinations[] = {"10.1.0.0", "10.2.0.0", "10.3.0.0", "10.4.0.0"};
      routes.push_back(route_message(destinations[i], 242, 15555, 7));
    }
    routing.handle = connection;
    routing.rules = rules;
    routing.routes = routes;
  }

  Result<void> cleanup() { return runtime.block_on(cleanup_routes(routing)); }

  async::Runtime runtime;
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  std::vector<NetlinkMessage> rules;
  std::vector<NetlinkMessage> routes;
  NetlinkRouting routing;
};

TEST_F(CleanupRoutes, DeletesRulesThenRoutesNewestFirst) {
  ASSERT_TRUE(cleanup().ok());

  ASSERT_EQ(connection->requests.size(), 8u);
  for (size_t i = 0; i < 4; ++i) {
    const auto& rule = connection->requests[i];
    EXPECT_EQ(rule.type, RTM_DELRULE);
    EXPECT_EQ(rule.flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(rule.message, rules[3 - i]) << "rule deletion " << i;
    const auto& route = connection->requests[4 + i];
    EXPECT_EQ(route.type, RTM_DELROUTE);
    EXPECT_EQ(route.flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(route.message, routes[3 - i]) << "route deletion " << i;
  }
  EXPECT_TRUE(routing.rules.empty());
  EXPECT_TRUE(routing.routes.empty());
}

TEST_F(CleanupRoutes, WithNothingRecordedSendsNothing) {
  routing.rules.clear();
  routing.routes.clear();
  EXPECT_TRUE(cleanup().ok());
  EXPECT_TRUE(connection->requests.empty());
}

TEST_F(CleanupRoutes, KeepsWhatFailedAndReportsEveryFailureInOrder) {
  struct Case {
    const char* name;
    std::map<size_t, int> refused_rules;
    std::map<size_t, int> refused_routes;
    std::string message;
    std::vector<size_t> kept_rules;  // in the order the record holds them afterwards
    std::vector<size_t> kept_routes;
  };
  const Case cases[] = {
      {"one rule deleted by hand", {{2, ENOENT}}, {}, "Route cleanup failed: No such file or directory", {2}, {}},
      {"a rule and a route",
       {{0, ENOENT}},
       {{1, ESRCH}},
       "Route cleanup failed: No such file or directory; No such process",
       {0},
       {1}},
      {"two routes",
       {},
       {{0, ESRCH}, {3, ENODEV}},
       "Route cleanup failed: No such device; No such process",
       {},
       {3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connection->requests.clear();
    connection->refusals.clear();
    for (auto [index, error] : c.refused_rules) connection->refusals[rules[index]] = error;
    for (auto [index, error] : c.refused_routes) connection->refusals[routes[index]] = error;
    routing.rules = rules;
    routing.routes = routes;

    auto result = cleanup();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().chain(), c.message);
    EXPECT_EQ(connection->requests.size(), 8u) << "a failure must not stop the pass";
    std::vector<NetlinkMessage> kept_rules, kept_routes;
    for (size_t i : c.kept_rules) kept_rules.push_back(rules[i]);
    for (size_t i : c.kept_routes) kept_routes.push_back(routes[i]);
    EXPECT_EQ(routing.rules, kept_rules);
    EXPECT_EQ(routing.routes, kept_routes);
  }
}

TEST_F(CleanupRoutes, ALaterCallRetriesOnlyWhatFailed) {
  connection->refusals[rules[1]] = EBUSY;
  connection->refusals[routes[2]] = EBUSY;
  ASSERT_FALSE(cleanup().ok());

  connection->requests.clear();
  connection->refusals.clear();
  ASSERT_TRUE(cleanup().ok());
  ASSERT_EQ(connection->requests.size(), 2u);
  EXPECT_EQ(connection->requests[0].message, rules[1]);
  EXPECT_EQ(connection->requests[1].message, routes[2]);
  EXPECT_TRUE(routing.rules.empty());
  EXPECT_TRUE(routing.routes.empty());
}

}  // namespace
}  // namespace zandro::tunnel
