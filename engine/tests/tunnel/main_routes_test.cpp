#include "tunnel/main_routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "tunnel/message_text.h"

namespace zandro::tunnel {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;

// A route as a dump lists it: a default route of the main table unless told
// otherwise.
class Dumped {
 public:
  Dumped& to(const char* destination, uint8_t prefix) {
    destination_ = destination;
    prefix_ = prefix;
    return *this;
  }
  Dumped& table(uint8_t table) {
    table_ = table;
    return *this;
  }
  Dumped& priority(uint32_t priority) {
    priority_ = priority;
    return *this;
  }
  Dumped& oif(uint32_t oif) {
    oif_ = oif;
    return *this;
  }
  // IPv4 or IPv6 text.
  Dumped& gateway(const char* gateway) {
    gateway_ = gateway;
    return *this;
  }
  // A gateway given as RTA_VIA.
  Dumped& via() {
    via_ = true;
    return *this;
  }

  NetlinkMessage message() const {
    rtmsg header{};
    header.rtm_family = AF_INET;
    header.rtm_dst_len = prefix_;
    header.rtm_table = table_;
    header.rtm_protocol = RTPROT_BOOT;
    header.rtm_type = RTN_UNICAST;
    MessageBuilder message(header);
    message.u32(RTA_TABLE, table_);
    if (destination_) {
      in_addr address{};
      ::inet_pton(AF_INET, destination_, &address);
      message.attribute(RTA_DST, &address, sizeof address);
    }
    if (priority_) message.u32(RTA_PRIORITY, *priority_);
    if (gateway_) {
      uint8_t address[16] = {};
      bool v6 = std::string_view(gateway_).find(':') != std::string_view::npos;
      ::inet_pton(v6 ? AF_INET6 : AF_INET, gateway_, address);
      message.attribute(RTA_GATEWAY, address, v6 ? 16 : 4);
    }
    if (via_) {
      uint8_t via[18] = {AF_INET6};
      message.attribute(RTA_VIA, via, sizeof via);
    }
    if (oif_) message.u32(RTA_OIF, *oif_);
    return message.take();
  }

 private:
  const char* destination_ = nullptr;
  uint8_t prefix_ = 0;
  uint8_t table_ = RT_TABLE_MAIN;
  std::optional<uint32_t> priority_;
  std::optional<uint32_t> oif_;
  const char* gateway_ = nullptr;
  bool via_ = false;
};

std::string chosen(const std::vector<Dumped>& routes, uint32_t tun_index = 9) {
  std::vector<NetlinkMessage> dump;
  dump.reserve(routes.size());
  for (const auto& route : routes) dump.push_back(route.message());
  Result<DefaultRoute> route = choose_default_route(dump, tun_index);
  if (!route) return route.error().chain();
  std::string out = "dev " + std::to_string(route->interface);
  if (route->gateway) {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &*route->gateway, text, sizeof text);
    out += std::string(" via ") + text;
  }
  return out;
}

TEST(DefaultRoute, TheMainTablesLowestPriorityWins) {
  struct Case {
    const char* name;
    std::vector<Dumped> dump;
    std::string expected;
  };
  const Case cases[] = {
      {"the lower of 600 and 100",
       {Dumped().priority(600).oif(2).gateway("192.0.2.1"), Dumped().priority(100).oif(3).gateway("198.51.100.1")},
       "dev 3 via 198.51.100.1"},
      {"no priority counts as 0", {Dumped().priority(100).oif(2), Dumped().oif(3)}, "dev 3"},
      {"of equals, the earlier", {Dumped().oif(2), Dumped().oif(3), Dumped().priority(0).oif(4)}, "dev 2"},
      {"another table is no candidate",
       {Dumped().table(100).oif(2), Dumped().priority(50).oif(3).gateway("192.0.2.1")},
       "dev 3 via 192.0.2.1"},
      {"a route with a destination is no candidate",
       {Dumped().oif(2).to("192.0.2.0", 24), Dumped().priority(900).oif(3)},
       "dev 3"},
      {"only other tables", {Dumped().table(100).oif(2), Dumped().table(255).oif(1)}, "No IPv4 default route found"},
      {"nothing at all", {}, "No IPv4 default route found"},
      {"an IPv6 gateway is ignored", {Dumped().oif(2).gateway("2001:db8::1")}, "dev 2"},
      {"a gateway given as RTA_VIA is ignored", {Dumped().oif(2).via()}, "dev 2"},
      {"no interface attribute (a multipath route)", {Dumped().gateway("192.0.2.1")}, "Default route has no interface"},
      {"into the tunnel itself", {Dumped().oif(9).gateway("192.0.2.1")}, "Default route points to TUN"},
      {"the chosen one decides, not the others",
       {Dumped().priority(10).oif(2), Dumped().priority(5).oif(9)},
       "Default route points to TUN"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(c.dump), c.expected) << c.name;
}

// A server or peer may sit at a private or shared address behind a router;
// only what no gateway leads to, and the tunnel's own network, stays in.
TEST(Bypass, AnyAddressAGatewayLeadsToMayLeaveTheTunnel) {
  struct Case {
    const char* address;
    bool bypass;
  };
  const Case cases[] = {
      {"203.0.113.5", true},     {"8.8.8.8", true},         {"100.64.0.1", true},      {"9.255.255.255", true},
      {"10.0.0.1", true},        {"10.154.255.255", true},  {"10.155.0.0", false},     {"10.155.0.1", false},
      {"10.155.255.255", false}, {"10.156.0.0", true},      {"10.255.255.255", true},  {"172.16.0.0", true},
      {"172.31.255.255", true},  {"192.168.0.1", true},     {"192.168.255.255", true}, {"127.0.0.1", false},
      {"127.0.0.53", false},     {"126.255.255.255", true}, {"128.0.0.0", true},       {"169.254.1.1", false},
      {"169.253.255.255", true}, {"169.255.0.0", true},     {"224.0.0.1", false},      {"239.255.255.250", false},
      {"223.255.255.255", true}, {"240.0.0.1", true},       {"0.0.0.0", false},        {"0.0.0.1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(may_bypass(make_address_v4(c.address)), c.bypass) << c.address;
}

TEST(Bypass, RoutesAscendOnTheDefaultRouteAndSkipWhatMustOrNeedNotLeave) {
  std::set<address_v4> bypass;
  for (const char* a : {"203.0.113.5", "0.0.0.0", "127.0.0.53", "192.168.1.10", "10.155.3.4", "198.51.100.2",
                        "192.0.2.9", "169.254.169.254", "224.0.0.251"}) {
    bypass.insert(make_address_v4(a));
  }
  // 198.51.100.2 is one of the machine's own addresses; 192.0.2.0/24 only has
  // a network route, which does not count.
  std::vector<NetlinkMessage> dump = {
      Dumped().table(RT_TABLE_LOCAL).oif(2).to("198.51.100.2", 32).message(),
      Dumped().oif(2).to("192.0.2.0", 24).message(),
  };
  uint32_t gateway;
  ::inet_pton(AF_INET, "198.51.100.1", &gateway);

  const std::string header = "family=2 dst_len=32 src_len=0 tos=0 table=254 protocol=4 scope=0 type=1 flags=0";
  std::vector<std::string> with_gateway, without_gateway;
  for (const auto& route : bypass_routes(bypass, dump, DefaultRoute{3, gateway})) {
    with_gateway.push_back(testing::route_text(route));
  }
  for (const auto& route : bypass_routes(bypass, dump, DefaultRoute{3, std::nullopt})) {
    without_gateway.push_back(testing::route_text(route));
  }
  EXPECT_EQ(with_gateway, (std::vector<std::string>{
                              header + " RTA_DST=192.0.2.9 RTA_OIF=3 RTA_GATEWAY=198.51.100.1",
                              header + " RTA_DST=192.168.1.10 RTA_OIF=3 RTA_GATEWAY=198.51.100.1",
                              header + " RTA_DST=203.0.113.5 RTA_OIF=3 RTA_GATEWAY=198.51.100.1",
                          }));
  EXPECT_EQ(without_gateway, (std::vector<std::string>{
                                 header + " RTA_DST=192.0.2.9 RTA_OIF=3",
                                 header + " RTA_DST=192.168.1.10 RTA_OIF=3",
                                 header + " RTA_DST=203.0.113.5 RTA_OIF=3",
                             }));
  EXPECT_TRUE(bypass_routes({}, dump, DefaultRoute{3, gateway}).empty());
}

TEST(TunnelRoutes, TwoHalvesThroughTheInterface) {
  const std::string header = "family=2 dst_len=1 src_len=0 tos=0 table=254 protocol=4 scope=0 type=1 flags=0";
  std::vector<std::string> texts;
  for (const auto& route : tunnel_routes(9)) texts.push_back(testing::route_text(route));
  EXPECT_EQ(texts,
            (std::vector<std::string>{header + " RTA_DST=0.0.0.0 RTA_OIF=9", header + " RTA_DST=128.0.0.0 RTA_OIF=9"}));
}

}  // namespace
}  // namespace zandro::tunnel
