#include "api/config.h"

#include <gtest/gtest.h>

#include "json/read.h"

namespace zandro::api {
namespace {

EngineConfig valid_config() {
  EngineConfig c;
  c.mode = Mode::client;
  c.country = "DE";
  c.mtu = 1350;
  c.apiUrl = "https://broker.example.net/api";
  return c;
}

std::string validation_error(const EngineConfig& c) {
  auto r = c.validate();
  return r.ok() ? "ok" : r.error().chain();
}

const std::string entry_error = ". Use an IP such as 203.0.113.7 or a range such as 203.0.113.0/24";

TEST(EngineConfigValidate, ChecksInOrderAndReportsFirstFailure) {
  struct Case {
    std::string name;
    void (*change)(EngineConfig&);
    std::string expected;
  };
  const Case cases[] = {
      {"valid", [](EngineConfig&) {}, "ok"},
      {"country before everything",
       [](EngineConfig& c) {
         c.country = "de";
         c.mtu = 1;
         c.apiUrl = "nope";
         c.routing.cidrs.assign(200, "x");
       },
       "Country must be a two-letter uppercase code"},
      {"mtu before url",
       [](EngineConfig& c) {
         c.mtu = 575;
         c.apiUrl = "nope";
       },
       "MTU must be between 576 and 1400"},
      {"url before list",
       [](EngineConfig& c) {
         c.apiUrl = "ftp://u@host/";
         c.routing.cidrs.assign(200, "x");
       },
       "The broker requires HTTPS (HTTP is allowed only on loopback for tests)"},
      {"list size before empty split list",
       [](EngineConfig& c) {
         c.routing.mode = RoutingMode::all;
         c.routing.cidrs.assign(129, "10.0.0.1");
       },
       "At most 128 IP addresses or ranges are allowed"},
      {"empty include", [](EngineConfig& c) { c.routing.mode = RoutingMode::include; },
       "Add at least one IPv4 address or range for split tunneling"},
      {"empty exclude", [](EngineConfig& c) { c.routing.mode = RoutingMode::exclude; },
       "Add at least one IPv4 address or range for split tunneling"},
      {"empty apps list", [](EngineConfig& c) { c.routing.mode = RoutingMode::apps; }, "ok"},
      {"bad entry under all",
       [](EngineConfig& c) {
         c.routing.cidrs = {"10.0.0.1", "office"};
       },
       "Invalid IPv4 address or CIDR: office" + entry_error},
      {"128 entries pass",
       [](EngineConfig& c) {
         c.routing.mode = RoutingMode::include;
         c.routing.cidrs.assign(128, "10.0.0.1");
       },
       "ok"},
      {"server with bad list",
       [](EngineConfig& c) {
         c.mode = Mode::server;
         c.routing.cidrs = {""};
       },
       "Invalid IPv4 address or CIDR: " + entry_error},
      {"broker url parse failure keeps its cause", [](EngineConfig& c) { c.apiUrl = "broker.example"; },
       "Invalid broker URL: relative URL without a base"},
  };
  for (const Case& tc : cases) {
    EngineConfig c = valid_config();
    tc.change(c);
    EXPECT_EQ(validation_error(c), tc.expected) << tc.name;
  }
}

TEST(EngineConfigValidate, CountryAndMtuEdges) {
  const std::pair<std::string, bool> countries[] = {
      {"NN", true},  {"ZZ", true},  {"AZ", true},         {"N", false}, {"NNN", false}, {"N1", false},
      {"nn", false}, {"Nn", false}, {"\xc3\x84N", false}, {"", false},  {"N ", false},
  };
  for (const auto& [country, ok] : countries) {
    EngineConfig c = valid_config();
    c.country = country;
    EXPECT_EQ(c.validate().ok(), ok) << country;
  }
  const std::pair<uint16_t, bool> mtus[] = {{576, true}, {1400, true}, {575, false}, {1401, false}, {0, false}};
  for (const auto& [mtu, ok] : mtus) {
    EngineConfig c = valid_config();
    c.mtu = mtu;
    EXPECT_EQ(c.validate().ok(), ok) << mtu;
  }
}

TEST(BrokerUrl, Rule) {
  const std::string https_only = "The broker requires HTTPS (HTTP is allowed only on loopback for tests)";
  const std::pair<std::string, std::string> cases[] = {
      {"https://broker.example.net:8443/a/b", "ok"},
      {"  https://broker.example.net  ", "ok"},
      {"http://127.0.0.1/", "ok"},
      {"http://127.0.0.1:8080", "ok"},
      {"http://[::1]:9/", "ok"},
      {"http://localhost", "ok"},
      {"http://LOCALHOST:80/", "ok"},
      {"http://127.1/", "ok"},
      {"http://[0:0:0:0:0:0:0:1]/", "ok"},
      {"HTTPS://Broker.Example/", "ok"},
      {"http://127.0.0.2/", https_only},
      {"http://localhost./", https_only},
      {"http://broker.example/", https_only},
      {"ftp://user@broker.example/", https_only},
      {"file:///etc/passwd", https_only},
      {"wss://broker.example/", https_only},
      {"https://user@broker.example/", "Invalid broker URL"},
      {"https://user:pw@broker.example/", "Invalid broker URL"},
      {"https://:pw@broker.example/", "Invalid broker URL"},
      {"https://broker.example/?", "Invalid broker URL"},
      {"https://broker.example/?a=1", "Invalid broker URL"},
      {"https://broker.example/#", "Invalid broker URL"},
      {"https://broker.example/#top", "Invalid broker URL"},
      {"broker.example", "Invalid broker URL: relative URL without a base"},
      {"", "Invalid broker URL: relative URL without a base"},
      {"https://", "Invalid broker URL: empty host"},
      {"https://broker.example:70000/", "Invalid broker URL: invalid port number"},
      {"https://[::1/", "Invalid broker URL: invalid IPv6 address"},
      {"https://1.2.3.256/", "Invalid broker URL: invalid IPv4 address"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = validate_broker_url(text);
    EXPECT_EQ(r.ok() ? "ok" : r.error().chain(), expected) << text;
  }
}

TEST(ParseCidr, AcceptsAddressesAndRanges) {
  const std::pair<std::string, std::string> cases[] = {
      {"203.0.113.7", "203.0.113.7/32"},
      {" 203.0.113.7 ", "203.0.113.7/32"},
      {"\t\u00a0203.0.113.7\u3000\u2029", "203.0.113.7/32"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"1.2.3.4/0", "0.0.0.0/0"},
      {"010.1.1.1", "10.1.1.1/32"},
      {"10.0.0.0/08", "10.0.0.0/8"},
      {"255.255.255.255", "255.255.255.255/32"},
      {"192.168.1.77/31", "192.168.1.76/31"},
  };
  for (const auto& [entry, expected] : cases) {
    auto r = parse_cidr(entry);
    ASSERT_TRUE(r.ok()) << entry << ": " << r.error().chain();
    EXPECT_EQ(r->to_string(), expected) << entry;
  }
}

TEST(ParseCidr, RefusalEchoesTrimmedEntry) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.3.4/33", "1.2.3.4/33"},
      {"1.2.3.4/", "1.2.3.4/"},
      {"1.2.3.256", "1.2.3.256"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4/032", "1.2.3.4/032"},
      {"1.2.3.4/8/9", "1.2.3.4/8/9"},
      {"10.0.0.0 /8", "10.0.0.0 /8"},
      {"  bad entry  ", "bad entry"},
      {"", ""},
      {" \t ", ""},
      {"0x7f.0.0.1", "0x7f.0.0.1"},
      {"1234.1.1.1", "1234.1.1.1"},
      {"::1", "::1"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"+1.2.3.4", "+1.2.3.4"},
  };
  for (const auto& [entry, echo] : cases) {
    auto r = parse_cidr(entry);
    ASSERT_FALSE(r.ok()) << entry;
    EXPECT_EQ(r.error().chain(), std::string("Invalid IPv4 address or CIDR: ").append(echo).append(entry_error));
  }
}

std::vector<std::string> ranges_of(RoutingMode mode, std::vector<std::string> cidrs) {
  RoutingConfig r{mode, std::move(cidrs)};
  auto blocks = r.ranges();
  if (!blocks) return {blocks.error().chain()};
  std::vector<std::string> out;
  for (const auto& b : *blocks) out.push_back(b.to_string());
  return out;
}

TEST(RoutingRanges, MergesToMinimalBlocks) {
  using V = std::vector<std::string>;
  const std::pair<V, V> cases[] = {
      {{"10.0.0.0/25", "10.0.0.128/25"}, {"10.0.0.0/24"}},
      {{"10.0.0.0", "10.0.0.1"}, {"10.0.0.0/31"}},
      {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1/32", "10.0.0.2/32"}},
      {{"10.0.0.0/24", "10.0.1.0/24", "10.0.2.0/24"}, {"10.0.0.0/23", "10.0.2.0/24"}},
      {{"192.168.1.0/24", "10.0.0.0/8"}, {"10.0.0.0/8", "192.168.1.0/24"}},
      {{" 1.2.3.4", "1.2.3.4/32"}, {"1.2.3.4/32"}},
      {{"0.0.0.0/0", "10.0.0.0/8"}, {"0.0.0.0/0"}},
      {{"255.255.255.255"}, {"255.255.255.255/32"}},
      {{"255.255.255.254", "255.255.255.255"}, {"255.255.255.254/31"}},
      {{"0.0.0.0", "0.0.0.1", "0.0.0.2"}, {"0.0.0.0/31", "0.0.0.2/32"}},
      {{"0.0.0.0/1", "128.0.0.0/1"}, {"0.0.0.0/0"}},
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6"},
       {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {{"128.0.0.0/1", "127.255.255.255"}, {"127.255.255.255/32", "128.0.0.0/1"}},
      {{"10.0.0.0/8", "10.20.0.0/16"}, {"10.0.0.0/8"}},
  };
  for (const auto& [entries, expected] : cases) {
    EXPECT_EQ(ranges_of(RoutingMode::include, entries), expected);
    EXPECT_EQ(ranges_of(RoutingMode::exclude, entries), expected);
  }
}

TEST(RoutingRanges, ListChecksComeFirst) {
  EXPECT_EQ(ranges_of(RoutingMode::all, {}), std::vector<std::string>{});
  EXPECT_EQ(ranges_of(RoutingMode::apps, {"10.0.0.0/8"}), std::vector<std::string>{});
  EXPECT_EQ(ranges_of(RoutingMode::include, {}),
            std::vector<std::string>{"Add at least one IPv4 address or range for split tunneling"});
  EXPECT_EQ(ranges_of(RoutingMode::all, std::vector<std::string>(129, "1.1.1.1")),
            std::vector<std::string>{"At most 128 IP addresses or ranges are allowed"});
  EXPECT_EQ(ranges_of(RoutingMode::apps, {"x"}),
            std::vector<std::string>{"Invalid IPv4 address or CIDR: x" + entry_error});
}

// Exhaustive check on a small universe: the blocks cover exactly the union,
// do not overlap, and come out in order.
TEST(RoutingRanges, CoverExactlyTheUnionOfRandomLists) {
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245 + 12345; };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> cidrs;
    std::vector<bool> expected(256, false);
    for (int n = 1 + static_cast<int>(next() % 6); n > 0; --n) {
      uint32_t host = (next() >> 8) & 0xFF;
      uint32_t prefix = 24 + (next() >> 8) % 9;
      uint32_t size = 1u << (32 - prefix);
      uint32_t start = host & ~(size - 1);
      for (uint32_t a = start; a < start + size; ++a) expected[a] = true;
      cidrs.push_back("198.18.0." + std::to_string(host) + "/" + std::to_string(prefix));
    }
    auto blocks = RoutingConfig{RoutingMode::include, cidrs}.ranges().value();
    std::vector<bool> covered(256, false);
    uint64_t last_end = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      uint32_t start = blocks[i].address & 0xFF;
      uint32_t size = 1u << (32 - blocks[i].prefix);
      ASSERT_TRUE(i == 0 || start >= last_end);
      for (uint32_t a = start; a < start + size; ++a) covered[a] = true;
      last_end = start + size;
    }
    ASSERT_EQ(covered, expected) << ::testing::PrintToString(cidrs);
  }
}

Result<EngineConfig> config_from(std::string_view text) {
  return json::from_text(text, EngineConfig::deserialize);
}

TEST(EngineConfigJson, WritesCompactInFieldOrderAndReadsBack) {
  EngineConfig c = valid_config();
  c.routing = {RoutingMode::exclude, {" 10.0.0.0/8 ", "caf\xc3\xa9\"\n"}};
  std::string out;
  c.serialize(out);
  EXPECT_EQ(out, R"({"mode":"client","country":"DE","mtu":1350,"apiUrl":"https://broker.example.net/api",)"
                 R"("routing":{"mode":"exclude","cidrs":[" 10.0.0.0/8 ","caf)"
                 "\xc3\xa9"
                 R"(\"\n"]}})");
  EXPECT_EQ(config_from(out).value(), c);
}

TEST(EngineConfigJson, ReadingRules) {
  const std::string base = R"("mode":"server","country":"NN","mtu":1350,"apiUrl":"https://b.example")";
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the error
  };
  const Case cases[] = {
      {"{" + base + "}", "ok"},
      {"{" + base + R"(,"language":"de","extra":{"a":[1]}})", "ok"},
      {"[\"client\",\"NN\",1350,\"https://b.example\"]", "ok"},
      {R"({"mode":{"server":null},"country":"NN","mtu":1,"apiUrl":""})", "ok"},
      {"{" + base + R"(,"routing":["include",["1.1.1.1"]]})", "ok"},
      {"{" + base + R"(,"routing":[]})", "ok"},
      {R"({"country":"NN","mtu":1350,"apiUrl":"x"})", "missing field `mode` at line 1 column 40"},
      {R"({"mode":"client","mtu":1350})", "missing field `country` at line 1 column 28"},
      {"{" + base + R"(,"mode":"client"})", "duplicate field `mode` at line 1 column 78"},
      {R"({"mode":"Client","country":"NN","mtu":1350,"apiUrl":"x"})",
       "unknown variant `Client`, expected `client` or `server` at line 1 column 16"},
      {"{" + base + R"(,"routing":null})", "invalid type: null, expected struct RoutingConfig at line 1 column 86"},
      {"{" + base + R"(,"routing":{"mode":"split"}})",
       "unknown variant `split`, expected one of `all`, `include`, `exclude`, `apps` at line 1 column 97"},
      {"{" + base + R"(,"routing":{"cidrs":null}})", "invalid type: null, expected a sequence at line 1 column 95"},
      {"{" + base + R"(,"routing":{"language":"de"}})",
       "unknown field `language`, expected `mode` or `cidrs` at line 1 column 93"},
      {"{" + base + R"(,"routing":{"mode":"all","mode":"all"}})", "duplicate field `mode` at line 1 column 102"},
      {R"({"mode":"client","country":"NN","mtu":70000,"apiUrl":"x"})",
       "invalid value: integer `70000`, expected u16 at line 1 column 43"},
      {R"({"mode":"client","country":"NN","mtu":-1,"apiUrl":"x"})",
       "invalid value: integer `-1`, expected u16 at line 1 column 40"},
      {R"({"mode":"client","country":7,"mtu":1350,"apiUrl":"x"})",
       "invalid type: integer `7`, expected a string at line 1 column 28"},
      {R"(["client","NN",1350])", "invalid length 3, expected struct EngineConfig with 5 elements at line 1 column 20"},
      {"{" + base + R"(,"routing":{"cidrs":[1]}})", "invalid type: integer `1`, expected a string at line 1 column 93"},
      {"[]", "invalid length 0, expected struct EngineConfig with 5 elements at line 1 column 2"},
      {"\"client\"", "invalid type: string \"client\", expected struct EngineConfig at line 1 column 8"},
      {"{" + base + "} {}", "trailing characters at line 1 column 74"},
  };
  for (const Case& tc : cases) {
    auto r = config_from(tc.text);
    EXPECT_EQ(r.ok() ? "ok" : r.error().chain(), tc.expected) << tc.text;
  }
}

TEST(EngineConfigJson, AbsentRoutingMeansDefault) {
  auto c = config_from(R"({"mode":"client","country":"NN","mtu":1350,"apiUrl":"x"})").value();
  EXPECT_EQ(c.routing, RoutingConfig{});
  auto r = json::from_text(R"({"cidrs":["1.1.1.1"]})", RoutingConfig::deserialize).value();
  EXPECT_EQ(r.mode, RoutingMode::all);
}

}  // namespace
}  // namespace zandro::api
