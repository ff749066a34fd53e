/*
 * Feeds fragments to a Reassembler and checks when a packet comes out, what it contains and how
 * many incomplete packets stay pending. push() returns nothing both for a stored and for a refused
 * fragment, so pending() is what tells the two apart. Fragments of one packet take their bytes
 * from the same payload_bytes sequence, which lets expect_whole compare the result with a payload
 * generated in one piece. Time is passed in with each push, so expiry is tested without waiting.
 */
#include "packet/reassembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/ipv4.h"
#include "packet_builder.h"

namespace zandro::packet {
namespace {

using namespace std::chrono_literals;
using testing::Fields;
using testing::make_packet;
using testing::payload_bytes;

// One reassembler with a clock that only moves when the test says so.
class ReassemblerTest : public ::testing::Test {
 protected:
  // A fragment of packet `id`: payload bytes [offset, offset + length) of it.
  static std::vector<uint8_t> fragment(uint16_t id, size_t offset, size_t length, bool more, Fields f = {}) {
    // The identification and fragment word of `f` are overwritten; its other fields reach the
    // packet as given.
    f.identification = id;
    // `offset` must be a multiple of 8, since the division drops any remainder.
    f.flags_and_offset = static_cast<uint16_t>(offset / 8 | (more ? flag_more_fragments : 0));
    return make_packet(f, payload_bytes(length, offset));
  }

  std::optional<std::vector<uint8_t>> push(const std::vector<uint8_t>& packet) {
    return reassembler.push(packet, start + elapsed);
  }

  Reassembler reassembler;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed{};
};

TEST_F(ReassemblerTest, WholePacketsComeBackAtOnce) {
  // With neither an offset nor the more-fragments flag a packet is whole, whether or not
  // don't-fragment (0x4000) is set.
  for (uint16_t word : {0x0000, 0x4000}) {
    auto packet = make_packet(Fields{.flags_and_offset = word}, payload_bytes(100));
    EXPECT_EQ(push(packet), packet) << std::hex << word;
  }
  EXPECT_EQ(reassembler.pending(), 0u);
}

TEST_F(ReassemblerTest, MalformedPacketsAreDropped) {
  auto first = fragment(1, 0, 8, true);
  auto bad_version = first;
  bad_version[0] = 0x65;
  auto bad_length = first;
  bad_length.push_back(0);
  auto short_header = first;
  short_header[0] = 0x44;
  // In order: version 6, one byte more than the total length, a 16-byte header, and a packet cut
  // to 19 bytes.
  for (const auto& packet :
       {bad_version, bad_length, short_header, std::vector<uint8_t>(first.begin(), first.begin() + 19)}) {
    EXPECT_FALSE(push(packet));
  }
  EXPECT_EQ(reassembler.pending(), 0u);
}

// A whole packet of `payload` bytes made from the fragments of packet `id`.
void expect_whole(const std::optional<std::vector<uint8_t>>& packet, uint16_t id, uint8_t ttl, size_t payload) {
  // A failed ASSERT leaves only this function; the calling test goes on. The sizes below assume a
  // header without options.
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet->size(), 20 + payload);
  auto h = parse_ipv4(*packet);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->total_length, 20 + payload);
  EXPECT_EQ(h->flags_and_offset, 0);
  EXPECT_EQ(h->identification, id);
  EXPECT_EQ(h->ttl, ttl);
  EXPECT_TRUE(header_checksum_ok(*packet, *h));
  EXPECT_EQ(std::vector<uint8_t>(packet->begin() + 20, packet->end()), payload_bytes(payload));
}

TEST_F(ReassemblerTest, TwoFragmentsInEitherOrder) {
  // The second fragment has another time to live: the header is the first one's.
  auto first = fragment(7, 0, 1480, true, Fields{.ttl = 64});
  auto second = fragment(7, 1480, 20, false, Fields{.ttl = 3});
  EXPECT_FALSE(push(first));
  expect_whole(push(second), 7, 64, 1500);
  EXPECT_EQ(reassembler.pending(), 0u);

  // The same identification can be used again at once, because completing the packet removed its
  // entry.
  EXPECT_FALSE(push(second));
  expect_whole(push(first), 7, 64, 1500);
  EXPECT_EQ(reassembler.pending(), 0u);
}

TEST_F(ReassemblerTest, DontFragmentBitIsCleared) {
  // 0x6000 is don't-fragment and more-fragments together, at offset 0.
  auto first = make_packet(Fields{.identification = 7, .flags_and_offset = 0x6000}, payload_bytes(8));
  EXPECT_FALSE(push(first));
  expect_whole(push(fragment(7, 8, 5, false)), 7, 64, 13);
}

TEST_F(ReassemblerTest, ManySmallFragmentsInAnyOrder) {
  // 8-byte fragments of a 4001-byte payload, pushed odd offsets first, then even.
  std::vector<std::vector<uint8_t>> fragments;
  // This makes 501 fragments, the last holding the single byte at offset 4000.
  for (size_t offset = 0; offset < 4001; offset += 8) {
    fragments.push_back(fragment(9, offset, std::min<size_t>(8, 4001 - offset), offset + 8 < 4001));
  }
  for (size_t i = 1; i < fragments.size(); i += 2) EXPECT_FALSE(push(fragments[i]));
  // The last index, 500, is even too. The bound stops at 498 and leaves that fragment as the only
  // gap, so nothing may complete before the final push.
  for (size_t i = 0; i + 2 < fragments.size(); i += 2) EXPECT_FALSE(push(fragments[i]));
  expect_whole(push(fragments.back()), 9, 64, 4001);
}

TEST_F(ReassemblerTest, OptionsOfTheFirstFragmentAreKept) {
  // Only the first fragment has options; the second comes with a plain 20-byte header, and the
  // result must still have 28.
  auto first = fragment(5, 0, 16, true, Fields{.header_length = 28});
  EXPECT_FALSE(push(first));
  auto packet = push(fragment(5, 16, 3, false));
  ASSERT_TRUE(packet);
  auto h = parse_ipv4(*packet);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header_length, 28u);
  EXPECT_EQ(h->total_length, 28 + 19);
  EXPECT_TRUE(header_checksum_ok(*packet, *h));
  EXPECT_TRUE(std::equal(packet->begin() + 20, packet->begin() + 28, first.begin() + 20));
  EXPECT_EQ(std::vector<uint8_t>(packet->begin() + 28, packet->end()), payload_bytes(19));
}

TEST_F(ReassemblerTest, FragmentLimits) {
  struct Case {
    std::string name;
    size_t offset;
    size_t length;
    bool more;
    bool taken;
  };
  // A non-final fragment must carry a non-zero multiple of 8 bytes: 1480 is 185 * 8, 1481 is not.
  // A final one may have any length but 0. No fragment may end beyond 65,515, which is the largest
  // total length, 65,535, less a 20-byte header.
  const Case cases[] = {
      {"non-final, 1481 bytes", 0, 1481, true, false},
      {"final, 1481 bytes", 8, 1481, false, true},
      {"non-final, 1480 bytes", 0, 1480, true, true},
      {"non-final, empty", 8, 0, true, false},
      {"final, empty", 8, 0, false, false},
      {"ends at 65,516", 65512, 4, false, false},
      {"ends at 65,515", 65512, 3, false, true},
      {"non-final at the highest offset", 65528, 8, true, false},
  };
  // A fresh identification for each case, so a fragment that is taken always adds one entry and
  // never completes another.
  uint16_t id = 100;
  for (const auto& c : cases) {
    size_t before = reassembler.pending();
    EXPECT_FALSE(push(fragment(id++, c.offset, c.length, c.more)));
    EXPECT_EQ(reassembler.pending(), before + (c.taken ? 1 : 0)) << c.name;
  }
}

TEST_F(ReassemblerTest, LargestPacketCompletesOnlyWithA20ByteHeader) {
  // 65,512 + 3 payload bytes and a 20-byte header make exactly 65,535.
  EXPECT_FALSE(push(fragment(1, 0, 65512, true)));
  expect_whole(push(fragment(1, 65512, 3, false)), 1, 64, 65515);

  // With a 24-byte header the packet would be 65,539 bytes: it goes as soon as
  // the header and the end are known, before the middle has arrived.
  EXPECT_FALSE(push(fragment(2, 65512, 3, false, Fields{.header_length = 24})));
  // The final fragment's own 24-byte header does not settle the size; the packet gets the header
  // of the fragment at offset 0, still to come.
  EXPECT_EQ(reassembler.pending(), 1u);
  EXPECT_FALSE(push(fragment(2, 0, 8, true, Fields{.header_length = 24})));
  EXPECT_EQ(reassembler.pending(), 0u);
}

TEST_F(ReassemblerTest, RepeatedFragmentChangesNothing) {
  auto first = fragment(3, 0, 16, true);
  auto middle = fragment(3, 16, 16, true);
  EXPECT_FALSE(push(first));
  EXPECT_FALSE(push(middle));
  // An exact repeat is no overlap: it neither discards the packet nor counts as new data.
  EXPECT_FALSE(push(middle));
  EXPECT_FALSE(push(first));
  EXPECT_EQ(reassembler.pending(), 1u);
  expect_whole(push(fragment(3, 32, 5, false)), 3, 64, 37);
}

TEST_F(ReassemblerTest, RepeatedFinalFragmentChangesNothing) {
  auto last = fragment(3, 16, 5, false);
  // The repeat names the same end, 21, so it does not contradict the first one.
  EXPECT_FALSE(push(last));
  EXPECT_FALSE(push(last));
  EXPECT_FALSE(push(fragment(3, 0, 8, true)));
  expect_whole(push(fragment(3, 8, 8, true)), 3, 64, 21);
}

// Parts [16, 24) and [40, 48) are pending; a fragment [offset, offset + length)
// either joins them or discards the packet.
TEST_F(ReassemblerTest, OverlapDiscardsThePendingPacket) {
  struct Case {
    std::string name;
    size_t offset;
    size_t length;
    bool more;
    bool kept;
  };
  // The fragments of 4, 7 and 9 bytes are final because a non-final one of such a length would be
  // refused for its size and leave the pending packet alone.
  const Case cases[] = {
      {"touching the first part from below", 8, 8, true, true},
      {"touching both parts", 24, 16, true, true},
      {"one byte into the first part", 8, 9, false, false},
      {"inside the first part", 16, 4, false, false},
      {"same offset, shorter", 16, 7, false, false},
      {"same offset, longer", 16, 16, true, false},
      {"ending inside the second part", 24, 24, true, false},
      {"covering the first part", 8, 24, true, false},
      {"covering both parts", 0, 56, true, false},
      {"one byte into the second part", 32, 9, false, false},
  };
  uint16_t id = 200;
  for (const auto& c : cases) {
    ++id;
    ASSERT_FALSE(push(fragment(id, 16, 8, true)));
    ASSERT_FALSE(push(fragment(id, 40, 8, true)));
    // Packets from earlier kept cases are still pending, so the count is compared with its value
    // just before the push.
    size_t before = reassembler.pending();
    EXPECT_FALSE(push(fragment(id, c.offset, c.length, c.more)));
    EXPECT_EQ(reassembler.pending(), c.kept ? before : before - 1) << c.name;
  }
}

TEST_F(ReassemblerTest, SameRangeWithOtherBytesDiscards) {
  auto first = fragment(4, 0, 16, true);
  EXPECT_FALSE(push(first));
  // The last byte is payload, so the header and its checksum stay valid and only the data differs.
  first.back() ^= 1;
  EXPECT_FALSE(push(first));
  EXPECT_EQ(reassembler.pending(), 0u);
  // The rest of the packet now opens a new entry and completes nothing.
  EXPECT_FALSE(push(fragment(4, 16, 4, false)));
  // Had bytes 0 to 15 survived, this final fragment would have completed a 20-byte payload.
  EXPECT_EQ(reassembler.pending(), 1u);
}

TEST_F(ReassemblerTest, ContradictingFinalFragmentsDiscard) {
  EXPECT_FALSE(push(fragment(6, 16, 4, false)));
  // The first final fragment puts the end at 20, this one at 36.
  EXPECT_FALSE(push(fragment(6, 32, 4, false)));
  EXPECT_EQ(reassembler.pending(), 0u);
  // With the fragment at 16 still stored this would complete 20 bytes; a new entry shows that the
  // discard removed the parts as well.
  EXPECT_FALSE(push(fragment(6, 0, 16, true)));
  EXPECT_EQ(reassembler.pending(), 1u);
}

TEST_F(ReassemblerTest, FragmentsOfOtherPacketsDoNotMix) {
  // Each differs from the default packet in one field. Together with the identification these
  // fields keep packets apart: any of these fragments would complete the 16-byte payload if its
  // field were ignored.
  const Fields others[] = {
      Fields{.protocol = 6},
      Fields{.source = 0xc6120003},
      Fields{.destination = 0xcb007106},
  };
  EXPECT_FALSE(push(fragment(8, 0, 8, true)));
  for (const auto& f : others) EXPECT_FALSE(push(fragment(8, 8, 8, false, f)));
  EXPECT_FALSE(push(fragment(9, 8, 8, false)));
  EXPECT_EQ(reassembler.pending(), 5u);
  expect_whole(push(fragment(8, 8, 8, false)), 8, 64, 16);
}

TEST_F(ReassemblerTest, PendingPacketsExpireAfter30Seconds) {
  EXPECT_FALSE(push(fragment(1, 0, 8, true)));
  elapsed = 20s;
  // Adding to a packet does not make it younger.
  EXPECT_FALSE(push(fragment(1, 8, 8, true)));
  // Packet 1 is one millisecond short of expiry here, so both packets are pending.
  elapsed = 29'999ms;
  EXPECT_FALSE(push(fragment(2, 0, 8, true)));
  EXPECT_EQ(reassembler.pending(), 2u);

  // Whole packets and dropped fragments leave the table as it is.
  elapsed = 31s;
  EXPECT_TRUE(push(make_packet(Fields{}, payload_bytes(8))));
  EXPECT_FALSE(push(fragment(3, 0, 0, true)));
  EXPECT_EQ(reassembler.pending(), 2u);

  // The next fragment of any packet clears it out: packet 1 now starts anew.
  EXPECT_FALSE(push(fragment(1, 16, 3, false)));
  // One entry left and one came in. Had packet 1 kept its first 16 bytes, the fragment at 16 would
  // have completed it.
  EXPECT_EQ(reassembler.pending(), 2u);
  EXPECT_FALSE(push(fragment(1, 0, 8, true)));
  expect_whole(push(fragment(1, 8, 8, true)), 1, 64, 19);
  // Packet 2 was about one second old when packet 1 expired, so it was kept.
  expect_whole(push(fragment(2, 8, 2, false)), 2, 64, 10);
}

TEST_F(ReassemblerTest, PacketJustUnder30SecondsOldCompletes) {
  EXPECT_FALSE(push(fragment(1, 0, 8, true)));
  elapsed = 29'900ms;
  expect_whole(push(fragment(1, 8, 8, false)), 1, 64, 16);
}

TEST_F(ReassemblerTest, AtMost64PendingPackets) {
  // Identifications 0 to 63 fill the table; the fragment with 64 is the first that needs a new
  // entry when there is no room.
  for (uint16_t id = 0; id < 64; ++id) EXPECT_FALSE(push(fragment(id, 0, 8, true)));
  EXPECT_EQ(reassembler.pending(), 64u);
  EXPECT_FALSE(push(fragment(64, 0, 8, true)));
  EXPECT_EQ(reassembler.pending(), 64u);

  // The pending ones still take fragments and complete.
  EXPECT_FALSE(push(fragment(5, 8, 8, true)));
  expect_whole(push(fragment(5, 16, 1, false)), 5, 64, 17);
  EXPECT_EQ(reassembler.pending(), 63u);

  // The refused fragment left nothing behind; there is room for one again.
  EXPECT_FALSE(push(fragment(64, 8, 1, false)));
  // Had the refused bytes 0 to 7 been stored, the final byte at offset 8 would have completed the
  // packet instead of opening an entry.
  EXPECT_EQ(reassembler.pending(), 64u);
  EXPECT_FALSE(push(fragment(65, 0, 8, true)));
  EXPECT_EQ(reassembler.pending(), 64u);

  // Expiry makes room before the count is checked.
  elapsed = 30s;
  // An age of exactly 30 seconds already counts as expired: all 64 entries go, and the new one is
  // left alone in the table.
  EXPECT_FALSE(push(fragment(65, 0, 8, true)));
  EXPECT_EQ(reassembler.pending(), 1u);
}

}  // namespace
}  // namespace zandro::packet
