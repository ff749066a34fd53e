/*
 * Parses IPv4 headers and checks which packets are accepted, which are refused and what the
 * checksum covers. Each test builds a correct packet with make_packet and, for the failing cases,
 * damages single bytes or the size afterwards. header_checksum_ok takes the parsed header, so a
 * packet must get through parse_ipv4 before its checksum can be tested.
 */
#include "packet/ipv4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet_builder.h"

namespace zandro::packet {
namespace {

using testing::Fields;
using testing::make_packet;
using testing::payload_bytes;

TEST(ParseIpv4, ReadsTheFieldsOfAWellFormedPacket) {
  // 0x2003 sets more-fragments together with offset 3; the parser hands back the whole word
  // without separating the two.
  Fields f{.identification = 0xbeef, .flags_and_offset = 0x2003, .ttl = 9, .protocol = protocol_tcp};
  auto packet = make_packet(f, payload_bytes(11));
  auto h = parse_ipv4(packet);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header_length, 20u);
  EXPECT_EQ(h->total_length, 31);
  EXPECT_EQ(h->identification, 0xbeef);
  EXPECT_EQ(h->flags_and_offset, 0x2003);
  EXPECT_EQ(h->ttl, 9);
  EXPECT_EQ(h->protocol, protocol_tcp);
  EXPECT_EQ(h->source, 0xc6120002u);
  EXPECT_EQ(h->destination, 0xcb007105u);
  EXPECT_TRUE(header_checksum_ok(packet, *h));
}

TEST(ParseIpv4, HeaderLengthCountsOptions) {
  // 60 is the largest header the 4-bit length field can express, 15 words of 4 bytes.
  auto packet = make_packet(Fields{.header_length = 60}, payload_bytes(4));
  auto h = parse_ipv4(packet);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header_length, 60u);
  EXPECT_TRUE(header_checksum_ok(packet, *h));
}

TEST(ParseIpv4, HeaderOnlyPacketIsWellFormed) {
  EXPECT_TRUE(parse_ipv4(make_packet(Fields{}, {})));
  EXPECT_TRUE(parse_ipv4(make_packet(Fields{.header_length = 24}, {})));
}

TEST(ParseIpv4, RefusesMalformedPackets) {
  struct Case {
    std::string name;
    std::vector<uint8_t> packet;
  };
  // The default packet is built anew for each call, and calls nest to change several bytes:
  // with(3, 19, with(2, 0)) sets the total length to 19.
  auto with = [](size_t at, uint8_t value, std::vector<uint8_t> p = make_packet(Fields{}, payload_bytes(8))) {
    p[at] = value;
    return p;
  };
  auto truncated = make_packet(Fields{}, {});
  truncated.pop_back();
  auto longer = make_packet(Fields{}, payload_bytes(8));
  longer.push_back(0);
  auto shorter = make_packet(Fields{}, payload_bytes(8));
  shorter.pop_back();
  // The undamaged packet is 28 bytes long. A first byte of 0x4f claims a 60-byte header in it, and
  // 0x44 one of 16 bytes, below the minimum of 20.
  const Case cases[] = {
      {"empty", {}},
      {"19 bytes", truncated},
      {"version 6", with(0, 0x65)},
      {"version 0", with(0, 0x05)},
      {"header length 16", with(0, 0x44)},
      {"header length 0", with(0, 0x40)},
      {"header longer than the packet", with(0, 0x4f)},
      {"total length below the header length", with(3, 19, with(2, 0))},
      {"total length 0", with(3, 0, with(2, 0))},
      {"packet longer than its total length", longer},
      {"packet shorter than its total length", shorter},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_ipv4(c.packet)) << c.name;
}

TEST(ParseIpv4, ChecksumTestSeesAnyChangedHeaderByte) {
  auto packet = make_packet(Fields{.header_length = 24}, payload_bytes(8));
  for (size_t i = 0; i < 24; ++i) {
    auto changed = packet;
    changed[i] ^= 0x10;
    auto h = parse_ipv4(changed);
    // Flipping the bit in byte 0 changes the version, and in bytes 2 and 3 the total length, so
    // the parser refuses those packets; the other bytes are left to the checksum.
    if (h) {
      EXPECT_FALSE(header_checksum_ok(changed, *h)) << "byte " << i;
    }
  }
  // The payload is not covered.
  packet[30] ^= 0xff;
  EXPECT_TRUE(header_checksum_ok(packet, *parse_ipv4(packet)));
}

}  // namespace
}  // namespace zandro::packet
