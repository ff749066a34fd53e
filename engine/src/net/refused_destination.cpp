#include "net/refused_destination.h"

#include <array>

namespace zandro::net {

namespace {

struct Range {
  uint32_t network;
  int prefix;
};

constexpr uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Nothing a client may reach through the exit host: the networks behind it,
// the tunnel range, addresses that only mean something on one link, and
// multicast.
constexpr std::array<Range, 9> refused_ranges = {{
    {ipv4(0, 0, 0, 0), 8},
    {ipv4(10, 0, 0, 0), 8},
    {ipv4(100, 64, 0, 0), 10},
    {ipv4(127, 0, 0, 0), 8},
    {ipv4(169, 254, 0, 0), 16},
    {ipv4(172, 16, 0, 0), 12},
    {ipv4(192, 168, 0, 0), 16},
    {ipv4(224, 0, 0, 0), 4},
    {ipv4(240, 0, 0, 0), 4},
}};

}  // namespace

bool is_refused_destination(uint32_t address) {
  for (const Range& range : refused_ranges) {
    uint32_t mask = ~uint32_t{0} << (32 - range.prefix);
    if ((address & mask) == range.network) return true;
  }
  return false;
}

}  // namespace zandro::net
