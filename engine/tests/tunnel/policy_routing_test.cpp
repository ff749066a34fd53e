#include "tunnel/policy_routing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "async/runtime.h"
#include "tunnel/message_text.h"

namespace zandro::tunnel {
namespace {

using api::Ipv4Network;
using api::RoutingMode;
using testing::route_text;
using testing::rule_text;

std::vector<std::string> texts(const std::vector<NetlinkMessage>& messages,
                               std::string (*text)(const NetlinkMessage&)) {
  std::vector<std::string> out;
  out.reserve(messages.size());
  for (const auto& message : messages) out.push_back(text(message));
  return out;
}

// Headers of the routes through the interface (scope link, unicast) and of
// throw routes (scope universe, type throw), as the kernel gets them.
const std::string through_tun = "family=2 dst_len=%d src_len=0 tos=0 table=254 protocol=242 scope=253 type=1 flags=0";
const std::string thrown = "family=2 dst_len=%d src_len=0 tos=0 table=254 protocol=242 scope=0 type=9 flags=0";

std::string header(const std::string& pattern, int prefix) {
  std::string out = pattern;
  out.replace(out.find("%d"), 2, std::to_string(prefix));
  return out;
}

std::string tun_route(const char* destination, int prefix) {
  return header(through_tun, prefix) + " RTA_TABLE=15555 RTA_DST=" + destination + " RTA_OIF=7";
}

std::string throw_route(const char* destination, int prefix) {
  return header(thrown, prefix) + " RTA_TABLE=15555 RTA_DST=" + destination;
}

TEST(PolicyRoutes, EachModeFillsTheTunnelTable) {
  struct Case {
    const char* name;
    RoutingMode mode;
    std::vector<Ipv4Network> ranges;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"all", RoutingMode::all, {}, {tun_route("0.0.0.0", 0)}},
      {"apps", RoutingMode::apps, {}, {tun_route("0.0.0.0", 0)}},
      {"include: the ranges and no default route",
       RoutingMode::include,
       {{0xc0a80507, 32}, {0xcb007100, 24}},
       {tun_route("192.168.5.7", 32), tun_route("203.0.113.0", 24)}},
      {"exclude: throw routes, then the default route",
       RoutingMode::exclude,
       {{0x0a000000, 8}, {0xc0000200, 24}},
       {throw_route("10.0.0.0", 8), throw_route("192.0.2.0", 24), tun_route("0.0.0.0", 0)}},
      {"exclude everything: the throw route stands in for the default route",
       RoutingMode::exclude,
       {{0, 0}},
       {throw_route("0.0.0.0", 0)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(policy_routes(c.mode, c.ranges, 7), route_text), c.expected) << c.name;
  }
}

TEST(PolicyRules, FourRulesWithIncludesSwapAndTheApplicationMark) {
  const std::string header = "family=2 dst_len=0 src_len=0 tos=0 table=254 action=1 flags=0";
  const std::string service_account = header + " FRA_PRIORITY=15550 FRA_PROTOCOL=242 FRA_UID_RANGE=998-998";
  auto main_without_default = [&](int priority) {
    return header + " FRA_PRIORITY=" + std::to_string(priority) + " FRA_PROTOCOL=242 FRA_SUPPRESS_PREFIXLEN=0";
  };
  auto local_traffic = [&](int priority) {
    return header + " FRA_PRIORITY=" + std::to_string(priority) + " FRA_TABLE=15555 FRA_PROTOCOL=242 FRA_IFNAME=\"lo\"";
  };
  const std::string from_tunnel =
      header + " FRA_PRIORITY=15553 FRA_TABLE=15555 FRA_PROTOCOL=242 FRA_IFNAME=\"zandro3\"";
  const std::string normal_order[] = {service_account, main_without_default(15551), local_traffic(15552), from_tunnel};

  struct Case {
    RoutingMode mode;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {RoutingMode::all, {normal_order, normal_order + 4}},
      {RoutingMode::exclude, {normal_order, normal_order + 4}},
      {RoutingMode::include, {service_account, local_traffic(15551), main_without_default(15552), from_tunnel}},
      {RoutingMode::apps,
       {service_account, main_without_default(15551),
        local_traffic(15552) + " FRA_FWMARK=0x7a610001 FRA_FWMASK=0xffffffff", from_tunnel}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(policy_rules(c.mode, 998, "zandro3"), rule_text), c.expected) << api::to_text(c.mode);
  }
}

// Answers every request with nothing; remembers that it was asked.
class CountingConnection : public NetlinkConnection {
 public:
  Task<Result<std::vector<NetlinkMessage>>> request(uint16_t, uint16_t, NetlinkMessage) override {
    ++requests;
    co_return std::vector<NetlinkMessage>{};
  }
  int requests = 0;
};

TEST(PolicyRouting, RefusalsComeBeforeAnyRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "the refusal of root needs root";
  async::Runtime runtime;
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
  Fd other(ends[1]);
  auto tun = TunDevice::adopt(Fd(ends[0]));
  ASSERT_TRUE(tun.ok()) << tun.error().chain();

  struct Case {
    api::RoutingConfig config;
    std::string expected;
  };
  const Case cases[] = {
      {{RoutingMode::all, {}}, "Concurrent VPN requires the dedicated zandro service account"},
      {{RoutingMode::exclude, {"10.0.0.0/8"}}, "Concurrent VPN requires the dedicated zandro service account"},
      // The list is checked first, whoever runs the session.
      {{RoutingMode::include, {}}, "Add at least one IPv4 address or range for split tunneling"},
      {{RoutingMode::exclude, {"10.0.0.300"}},
       "Invalid IPv4 address or CIDR: 10.0.0.300. Use an IP such as 203.0.113.7 or a range such as 203.0.113.0/24"},
  };
  for (const auto& c : cases) {
    auto connection = std::make_shared<CountingConnection>();
    NetlinkRouting routing{connection, {}, {}};
    auto installed = runtime.block_on(install_policy_routing(*tun, routing, c.config));
    EXPECT_EQ(installed.ok() ? "ok" : installed.error().chain(), c.expected);
    EXPECT_EQ(connection->requests, 0);
  }
}

}  // namespace
}  // namespace zandro::tunnel
