#include "net/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace zandro::net {
namespace {

using namespace std::literals;

IpAddress groups(std::array<uint16_t, 8> g) {
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(g[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(g[i]);
  }
  return IpAddress::v6(bytes);
}

// Small, fixed generator so every run checks the same addresses.
class SplitMix {
 public:
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

 private:
  uint64_t state_ = 0x5eed;
};

struct Accepted {
  std::string_view text;
  IpAddress address;
};

TEST(IpParse, AcceptsStandardForms) {
  const Accepted cases[] = {
      {"0.0.0.0", IpAddress::v4(0)},
      {"255.255.255.255", IpAddress::v4(0xffffffff)},
      {"192.0.2.1", IpAddress::v4(0xc0000201)},
      {"10.0.100.9", IpAddress::v4(0x0a006409)},
      {"::", groups({})},
      {"::1", groups({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", groups({1})},
      {"2001:DB8::1", groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {"aBcD:EF01:2345:6789:abcd:ef01:2345:6789",
       groups({0xabcd, 0xef01, 0x2345, 0x6789, 0xabcd, 0xef01, 0x2345, 0x6789})},
      {"0:0:0:0:0:0:0:0", groups({})},
      // "::" standing for a single group, at either end and inside.
      {"1:2:3:4:5:6:7::", groups({1, 2, 3, 4, 5, 6, 7, 0})},
      {"::1:2:3:4:5:6:7", groups({0, 1, 2, 3, 4, 5, 6, 7})},
      {"1:2:3::5:6:7:8", groups({1, 2, 3, 0, 5, 6, 7, 8})},
      {"::ffff:192.0.2.1", groups({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201})},
      {"::1.2.3.4", groups({0, 0, 0, 0, 0, 0, 0x102, 0x304})},
      {"::0.0.0.0", groups({})},
      {"1:2:3:4:5:6:7.8.9.10", groups({1, 2, 3, 4, 5, 6, 0x708, 0x90a})},
      {"1:2:3:4:5::6.7.8.9", groups({1, 2, 3, 4, 5, 0, 0x607, 0x809})},
      {"1::255.255.255.255", groups({1, 0, 0, 0, 0, 0, 0xffff, 0xffff})},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ip(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.address) << c.text;
  }
}

TEST(IpParse, RefusesEverythingElse) {
  const std::string_view cases[] = {
      // Empty text and white space anywhere.
      "",
      " ",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1.2. 3.4",
      "::1\n",
      "\t::1",
      ":: 1",
      // Malformed IPv4.
      "1.2.3",
      "1.2.3.4.5",
      "1.2.3.",
      ".1.2.3",
      "1..2.3",
      "256.0.0.0",
      "1.2.3.256",
      "1000.0.0.0",
      "010.0.0.1",
      "00.0.0.0",
      "1.2.3.04",
      "0x1.2.3.4",
      "+1.2.3.4",
      "1.2.3.-4",
      "1.2.3.a",
      "1.2.3.4\0"sv,
      // Decorations that belong to other syntaxes.
      "[::1]",
      "::1%eth0",
      "fe80::1%1",
      "::1/128",
      "1.2.3.4/24",
      "2001:db8::/32",
      "1.2.3.4:80",
      // Colons in the wrong number or place.
      ":",
      ":::",
      "1:::2",
      "::1::",
      "1::2::3",
      ":1::",
      "::1:",
      ":1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:",
      ":1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:",
      "1:",
      ":1",
      // Group count and group width.
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1::2:3:4:5:6:7:8",
      "::1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8::",
      "12345::",
      "::00000",
      "g::",
      "::-1",
      "::+1",
      "0x1::",
      // IPv4 tails.
      "::1.2.3.4:1",
      "1.2.3.4::",
      "1.2.3.4::1",
      "::1.2.3",
      "::1.2.3.4.5",
      "::01.2.3.4",
      "::256.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:6::1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "::1.2.3.4:",
      "::ffff:1.2.3.4%1",
      "::1.2.3.4/96",
      "::ffff:1.2.3.4.",
  };
  for (auto text : cases) EXPECT_FALSE(parse_ip(text).has_value()) << '"' << text << '"';
}

struct FormatCase {
  std::string_view input;
  std::string_view canonical;
};

TEST(IpFormat, WritesCanonicalText) {
  const FormatCase cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8::0001", "2001:db8::1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"ABCD:EF01:0:0:0:0:0:0", "abcd:ef01::"},
      {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6"},
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      // A lone zero group is written out, never compressed.
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      // The longest run wins; the first of equal runs.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"0:0:1:2:3:4:0:0", "::1:2:3:4:0:0"},
      // Only ::ffff:0:0/96 gets the dotted tail.
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::FFFF:C000:0201", "::ffff:192.0.2.1"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"::1.2.3.4", "::102:304"},
      {"::0.0.0.1", "::1"},
      {"::ffff", "::ffff"},
      {"::ffff:0:102:304", "::ffff:0:102:304"},
      {"1::ffff:102:304", "1::ffff:102:304"},
      {"0:0:0:0:1:ffff:102:304", "::1:ffff:102:304"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ip(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    EXPECT_EQ(format_ip(*parsed), c.canonical) << c.input;
  }
}

TEST(IpFormat, V4FactoryTakesHostOrder) {
  IpAddress a = IpAddress::v4(0xc0000201);
  EXPECT_EQ(a.family, IpAddress::Family::v4);
  EXPECT_EQ(a.bytes[0], 0xc0);
  EXPECT_EQ(a.bytes[3], 0x01);
  EXPECT_EQ(format_ip(a), "192.0.2.1");
}

// About half the groups zero, so that zero runs of every length and position
// come up and the choice of run to compress gets exercised; the rest small or
// full-width. Some addresses are IPv4 or IPv4-mapped.
IpAddress random_address(SplitMix& rng) {
  if (rng.below(10) == 0) return IpAddress::v4(static_cast<uint32_t>(rng.next()));
  std::array<uint16_t, 8> g{};
  for (auto& group : g) {
    switch (rng.below(4)) {
      case 0: group = static_cast<uint16_t>(rng.below(16)); break;
      case 1: group = static_cast<uint16_t>(rng.next()); break;
      default: group = 0;
    }
  }
  if (rng.below(8) == 0) g = {0, 0, 0, 0, 0, 0xffff, g[6], g[7]};
  return groups(g);
}

TEST(IpFormat, RandomAddressesRoundTripAndMatchGlibcOutsideCompatibleRange) {
  SplitMix rng;
  for (int n = 0; n < 5000; ++n) {
    IpAddress a = random_address(rng);
    std::string text = format_ip(a);
    auto back = parse_ip(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(*back, a) << text;
    ASSERT_EQ(format_ip(*back), text);

    // glibc follows the same rules except that it writes ::a.b.c.d for
    // addresses whose first six groups are zero and seventh is not.
    bool compatible = a.bytes[12] != 0 || a.bytes[13] != 0;
    for (int i = 0; i < 12; ++i) compatible = compatible && a.bytes[i] == 0;
    if (a.family != IpAddress::Family::v6 || compatible) continue;
    char glibc[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, a.bytes.data(), glibc, sizeof glibc), nullptr);
    ASSERT_EQ(text, glibc);
  }
}

// IPv6 text without a dotted tail: groups of zero to five mixed-case digits,
// sometimes a "::", sometimes a stray token: well formed a bit over a third of the time.
std::string random_v6_text(SplitMix& rng) {
  static constexpr std::string_view digits = "0123456789abcdefABCDEF";
  static constexpr std::string_view strays[] = {":", "::", " ", "g", "%1", "/64", "[", "]"};
  uint32_t count = rng.below(10);
  uint32_t gap = rng.below(3) == 0 ? UINT32_MAX : rng.below(count + 1);
  std::string text;
  for (uint32_t i = 0; i <= count; ++i) {
    if (i == gap) {
      text += "::";
    } else if (i > 0 && i < count) {
      text += ':';
    }
    if (i == count) break;
    uint32_t width = rng.below(10) == 0 ? rng.below(2) * 5 : 1 + rng.below(4);
    for (uint32_t k = 0; k < width; ++k) text += digits[rng.below(digits.size())];
  }
  if (rng.below(6) == 0) text.insert(rng.below(text.size() + 1), strays[rng.below(std::size(strays))]);
  return text;
}

TEST(IpParse, AgreesWithInetPtonOnGeneratedIpv6Text) {
  SplitMix rng;
  int accepted = 0, refused = 0;
  for (int n = 0; n < 5000; ++n) {
    std::string text = random_v6_text(rng);
    uint8_t glibc[16];
    bool glibc_accepts = inet_pton(AF_INET6, text.c_str(), glibc) == 1;
    auto ours = parse_ip(text);
    ASSERT_EQ(ours.has_value(), glibc_accepts) << '"' << text << '"';
    if (!ours) {
      ++refused;
      continue;
    }
    ++accepted;
    EXPECT_EQ(std::memcmp(ours->bytes.data(), glibc, 16), 0) << text;
  }
  // Guards against a generator that drifted to one side.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace zandro::net
