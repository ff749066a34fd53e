// The ranges no packet through the tunnel may reach or come from, at their
// edges.

#include "net/refused_destination.h"

#include <gtest/gtest.h>

#include "net/ip_address.h"

namespace zandro::net {
namespace {

constexpr uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(RefusedDestination, RangesAndTheirEdges) {
  struct Case {
    uint32_t address;
    bool refused;
  };
  const Case cases[] = {
      {ipv4(0, 1, 2, 3), true},
      {ipv4(0, 0, 0, 0), true},
      {ipv4(1, 0, 0, 0), false},
      {ipv4(9, 255, 255, 255), false},
      {ipv4(10, 0, 0, 0), true},
      {ipv4(10, 255, 255, 255), true},
      {ipv4(11, 0, 0, 0), false},
      {ipv4(100, 63, 255, 255), false},
      {ipv4(100, 64, 0, 1), true},
      {ipv4(100, 127, 255, 255), true},
      {ipv4(100, 128, 0, 1), false},
      {ipv4(126, 255, 255, 255), false},
      {ipv4(127, 0, 0, 1), true},
      {ipv4(128, 0, 0, 0), false},
      {ipv4(169, 253, 0, 1), false},
      {ipv4(169, 254, 1, 1), true},
      {ipv4(169, 255, 0, 0), false},
      {ipv4(172, 15, 0, 1), false},
      {ipv4(172, 16, 0, 1), true},
      {ipv4(172, 31, 255, 255), true},
      {ipv4(172, 32, 0, 1), false},
      {ipv4(192, 167, 255, 255), false},
      {ipv4(192, 168, 0, 1), true},
      {ipv4(192, 169, 0, 0), false},
      // Documentation and benchmarking ranges count as public.
      {ipv4(198, 18, 0, 1), false},
      {ipv4(192, 0, 2, 1), false},
      {ipv4(203, 0, 113, 5), false},
      {ipv4(223, 255, 255, 255), false},
      {ipv4(224, 0, 0, 1), true},
      {ipv4(239, 255, 255, 250), true},
      {ipv4(240, 0, 0, 1), true},
      {ipv4(255, 255, 255, 255), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_refused_destination(c.address), c.refused) << format_ip(IpAddress::v4(c.address));
  }
}

}  // namespace
}  // namespace zandro::net
