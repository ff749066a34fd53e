#include "apps/capabilities.h"

#include <gtest/gtest.h>

namespace zandro::apps {
namespace {

TEST(EffectiveCapabilities, ReadsTheFirstCapEffLine) {
  struct Case {
    std::string status;
    std::optional<uint64_t> capabilities;
  };
  const Case cases[] = {
      {"Name:\tzandro\nCapInh:\t0000000000000000\nCapEff:\t0000000000001000\nCapBnd:\t000001ffffffffff\n", 0x1000},
      {"CapEff:\t000001fffeffffff\n", 0x1fffeffffff},
      {"CapEff:\t0000000000000000\n", 0},
      {"CapEff:\t+1000\n", 0x1000},
      {"CapEff:\taBcDeF\n", 0xabcdef},
      {"CapEff:\tffffffffffffffff\n", 0xffffffffffffffff},
      {"CapEff:\t00000000000000001000\n", 0x1000},  // leading zeros do not count against 64 bits
      {"CapEff:\t1000", 0x1000},                    // no final line feed
      {"CapEff:\t1000\r\n", 0x1000},                // a carriage return before the line feed belongs to it
      {"CapEff: 1000\nCapEff:\t1000\n", 0x1000},    // only a tab makes the line count
      {"CapEff:\t1000\r", std::nullopt},            // no line feed, so the carriage return stays
      {"CapEff:\t1ffffffffffffffff\n", std::nullopt},
      {"CapEff:\t\n", std::nullopt},
      {"CapEff:\t+\n", std::nullopt},
      {"CapEff:\t++1000\n", std::nullopt},
      {"CapEff:\t-1000\n", std::nullopt},
      {"CapEff:\t0x1000\n", std::nullopt},
      {"CapEff:\t 1000\n", std::nullopt},
      {"CapEff:\t1000 \n", std::nullopt},
      {"CapEff:\t\t1000\n", std::nullopt},
      {"CapEff:\tzz\nCapEff:\t1000\n", std::nullopt},  // the first such line decides
      {"capeff:\t1000\n", std::nullopt},
      {" CapEff:\t1000\n", std::nullopt},
      {"CapPrm:\t1000\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_capabilities(c.status), c.capabilities) << c.status;
}

TEST(EffectiveCapabilities, NetAdminIsBitTwelve) {
  const std::pair<std::string, bool> cases[] = {
      {"CapEff:\t0000000000001000\n", true},
      {"CapEff:\t000001fffeffffff\n", true},
      {"CapEff:\t0000000000002000\n", false},
      {"CapEff:\t0000000000000fff\n", false},
      {"CapEff:\t000001ffffffefff\n", false},
      {"CapEff:\tnot hex\n", false},
      {"Name:\tzandro\n", false},
  };
  for (const auto& [status, held] : cases) EXPECT_EQ(holds_net_admin(status), held) << status;
}

}  // namespace
}  // namespace zandro::apps
