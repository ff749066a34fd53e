/*
 * Rewrites IPv4 headers and cuts packets into fragments that fit an MTU, then checks the resulting
 * bytes. Packets come from make_packet and their payload from payload_bytes, so the content at any
 * offset can be predicted. Results are read back with parse_ipv4 and the checksum functions, and
 * the last test passes the fragments through a Reassembler to tie both directions together.
 * fragment() picks the identification of a split packet itself, so the tests compare it between
 * fragments or copy it from one instead of expecting a fixed value.
 */
#include "packet/fragment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/ipv4.h"
#include "packet/reassembler.h"
#include "packet_builder.h"

namespace zandro::packet {
namespace {

using testing::Fields;
using testing::make_packet;
using testing::payload_bytes;

TEST(SetLengthAndFragment, WritesBothFieldsAndTheChecksum) {
  // The length, fragment and checksum fields start out with stale values (0, 0x2005, 0x1234). None
  // of them may leak into the new sum: the words with 0x73 and 0x4000 in place add up to 0x2479c,
  // which folds to 0x479e, and its complement is 0xb861.
  std::vector<uint8_t> header = {0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x05, 0x40, 0x11,
                                 0x12, 0x34, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  set_length_and_fragment(header, 0x73, 0x4000);
  EXPECT_EQ(load16(&header[2]), 0x73);
  EXPECT_EQ(load16(&header[6]), 0x4000);
  EXPECT_EQ(load16(&header[10]), 0xb861);
}

TEST(SetLengthAndFragment, ChecksumCoversTheOptions) {
  auto packet = make_packet(Fields{.header_length = 24}, payload_bytes(30));
  packet[22] = 0x94;  // an option byte the old checksum did not see
  set_length_and_fragment(packet, packet.size(), 0x2001);
  // A header summed together with its own correct checksum gives 0, so this holds only if all 24
  // bytes were covered.
  EXPECT_EQ(internet_checksum(std::span(packet).first(24)), 0);
  // The payload is left alone.
  EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 24, packet.end()), payload_bytes(30));
}

TEST(Fragment, PacketThatFitsComesBackUnchanged) {
  auto packet = make_packet(Fields{.flags_and_offset = 0x4000}, payload_bytes(1330));
  ASSERT_EQ(packet.size(), 1350u);
  auto out = fragment(packet, 1350);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], packet);
  // Even when malformed: it is only checked once it must be split.
  std::vector<uint8_t> junk(100, 0xee);
  EXPECT_EQ(fragment(junk, 1350), std::vector<std::vector<uint8_t>>{junk});
}

TEST(Fragment, SplitsAtTheMtuOnEightByteBoundaries) {
  auto packet =
      make_packet(Fields{.identification = 0x0101, .flags_and_offset = 0x4000, .ttl = 33}, payload_bytes(1331));
  auto out = fragment(packet, 1350);
  // The packet is 1351 bytes, one too many. Of the 1330 bytes left after the header, 1328 is the
  // largest multiple of 8, so the fragments carry 1328 and 3 payload bytes.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 1348u);
  EXPECT_EQ(out[1].size(), 23u);
  auto first = parse_ipv4(out[0]);
  auto last = parse_ipv4(out[1]);
  ASSERT_TRUE(first && last);
  EXPECT_EQ(first->flags_and_offset, 0x2000);
  // Offsets count 8-byte units: 1328 / 8 = 166 = 0xa6. The don't-fragment bit of the input is gone
  // from both fragments.
  EXPECT_EQ(last->flags_and_offset, 0x00a6);
  EXPECT_EQ(first->identification, last->identification);
  for (const auto& f : out) {
    auto h = parse_ipv4(f);
    EXPECT_TRUE(header_checksum_ok(f, *h));
    EXPECT_EQ(h->ttl, 33);
    EXPECT_EQ(h->protocol, 17);
    EXPECT_EQ(h->source, 0xc6120002u);
    EXPECT_EQ(h->destination, 0xcb007105u);
  }
  std::vector<uint8_t> payload(out[0].begin() + 20, out[0].end());
  payload.insert(payload.end(), out[1].begin() + 20, out[1].end());
  EXPECT_EQ(payload, payload_bytes(1331));
}

TEST(Fragment, OptionsAreCopiedIntoEveryFragment) {
  auto packet = make_packet(Fields{.header_length = 24}, payload_bytes(100));
  packet[21] = 0x94;
  set_length_and_fragment(packet, packet.size(), 0);
  auto out = fragment(packet, 60);  // 32 payload bytes a fragment
  // 60 - 24 leaves 36 bytes, rounded down to 32, so 100 payload bytes become 32 + 32 + 32 + 4.
  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 0; i < out.size(); ++i) {
    auto h = parse_ipv4(out[i]);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->header_length, 24u);
    EXPECT_TRUE(std::equal(out[i].begin() + 20, out[i].begin() + 24, packet.begin() + 20)) << i;
    EXPECT_EQ(internet_checksum(std::span(out[i]).first(24)), 0) << i;
    // Each full fragment advances the offset by 32 / 8 = 4 units, and the last one alone lacks the
    // more-fragments flag.
    EXPECT_EQ(h->flags_and_offset, i * 4 | (i < 3 ? flag_more_fragments : 0)) << i;
  }
  EXPECT_EQ(out[3].size(), 24u + 4);
}

TEST(Fragment, NothingWhenThePacketCannotBeSplit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    uint16_t mtu;
  };
  auto malformed = make_packet(Fields{}, payload_bytes(100));
  malformed[0] = 0x65;
  // Every packet here is larger than its MTU, so none can pass through unsplit. With MTU 27 only 7
  // bytes remain after the header, less than one 8-byte unit; with MTU 40 and a 60-byte header the
  // room would be negative.
  const Case cases[] = {
      {"MTU of the header alone", make_packet(Fields{}, payload_bytes(100)), 20},
      {"chunk rounds down to 0", make_packet(Fields{}, payload_bytes(100)), 27},
      {"MTU below the header", make_packet(Fields{.header_length = 60}, payload_bytes(100)), 40},
      {"malformed", malformed, 60},
  };
  for (const auto& c : cases) EXPECT_TRUE(fragment(c.packet, c.mtu).empty()) << c.name;
  // The smallest MTU that works with a 20-byte header: 8 bytes a fragment, so 100 bytes need 12
  // full fragments and one of 4.
  EXPECT_EQ(fragment(make_packet(Fields{}, payload_bytes(100)), 28).size(), 13u);
}

TEST(Fragment, EveryPacketGetsAFreshIdentification) {
  auto packet = make_packet(Fields{}, payload_bytes(100));
  std::set<uint16_t> seen;
  // The packet has to be split for this, since one that fits keeps its identification. Two calls
  // may draw the same value; only eight equal ones fail the test.
  for (int i = 0; i < 8; ++i) seen.insert(load16(&fragment(packet, 68)[0][4]));
  EXPECT_GT(seen.size(), 1u);
}

// Fragments, pushed in reverse order, make the packet again under the new
// identification with its flags cleared.
TEST(Fragment, FragmentsReassembleToThePacket) {
  struct Case {
    size_t header_length;
    size_t payload;
    uint16_t mtu;
  };
  // The cases include packets one byte over the MTU (24 + 9 at 32, 28 + 65507 at 65534) and the
  // largest total length, 65535, which at MTU 28 takes 8190 fragments.
  const Case cases[] = {
      {20, 1500, 1350}, {20, 1331, 1350},  {24, 9, 32},     {20, 9, 28},
      {60, 4000, 576},  {20, 65515, 1350}, {20, 65515, 28}, {28, 65507, 65534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.header_length << "+" << c.payload << " at MTU " << c.mtu);
    auto packet =
        make_packet(Fields{.flags_and_offset = 0x4000, .header_length = c.header_length}, payload_bytes(c.payload));
    auto out = fragment(packet, c.mtu);
    size_t chunk = (c.mtu - c.header_length) / 8 * 8;
    ASSERT_EQ(out.size(), (c.payload + chunk - 1) / chunk);
    for (const auto& f : out) EXPECT_LE(f.size(), c.mtu);

    Reassembler reassembler;
    std::optional<std::vector<uint8_t>> whole;
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
      // Checked before each push, so a packet completed before its last fragment arrived fails
      // here.
      EXPECT_FALSE(whole);
      whole = reassembler.push(*it);
    }
    ASSERT_TRUE(whole);
    auto expected = packet;
    std::copy_n(out[0].begin() + 4, 2, expected.begin() + 4);
    set_length_and_fragment(expected, expected.size(), 0);
    EXPECT_TRUE(*whole == expected);
  }
}

}  // namespace
}  // namespace zandro::packet
