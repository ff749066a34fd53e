// Packets toward the client: cut to the MTU, counted only when sent whole,
// one at a time or a burst at a time.

#include "proxy/send_to_peer.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "async/runtime.h"
#include "client_packet.h"
#include "packet/reassembler.h"
#include "scripted_conn.h"

namespace zandro::proxy {
namespace {

using namespace testing;

// Runs send_to_peer and send_burst against a ScriptedConn and compares three things per case: the
// datagrams that were attempted, the result returned, and the bytes added to the traffic counters.
// Packets come from udp_packet, whose last argument is the payload size, so 28 bytes of IPv4 and
// UDP header are taken off to reach a wanted total. The single-packet tests look at sizes and at
// reassembly, while the burst test also checks fragment offsets and that everything leaves in one
// batch.
std::vector<size_t> sizes(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<size_t> out;
  out.reserve(datagrams.size());
  for (const auto& d : datagrams) out.push_back(d.size());
  return out;
}

TEST(SendToPeer, FragmentsToTheMtuAndCountsOnlyWholeSends) {
  const auto fits = udp_packet(public_ip, client_ip, 1350 - 28);
  const auto large = udp_packet(public_ip, client_ip, 3000 - 28);
  auto malformed = large;
  // Bytes 2 and 3 of an IPv4 header are its total length. Claiming 2999 in a buffer of 3000 makes
  // the two disagree, and such a packet is expected to be dropped without an error.
  packet::store16(&malformed[2], 2999);

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::deque<Answer> script;
    // Sizes of the datagrams handed to the connection, including the one whose send failed. A
    // 3000-byte packet has 2980 bytes after its header. At an MTU of 1350 a fragment has room for
    // 1330, rounded down to 1328 because offsets count in units of 8, so the sizes are 1348, 1348
    // and 324 + 20 = 344.
    std::vector<size_t> attempted;
    std::string outcome;
    // Each whole fragment counts by itself: when the second one falls short, the 1348 bytes of the
    // first remain counted.
    uint64_t counted;
  };
  const Case cases[] = {
      {"fits the MTU", fits, {}, {1350}, "ok", 1350},
      {"three fragments", large, {}, {1348, 1348, 344}, "ok", 1348 + 1348 + 344},
      {"malformed, too large", malformed, {}, {}, "ok", 0},
      {"short send", fits, {Answer::short_by_one}, {1350}, "Short ICE send", 0},
      {"second fragment short", large, {Answer::whole, Answer::short_by_one}, {1348, 1348}, "Short ICE send", 1348},
      {"send fails", large, {Answer::error}, {1348}, "Connection refused by the scripted peer", 0},
  };

  async::Runtime runtime;
  for (const Case& c : cases) {
    ScriptedConn conn(c.script);
    ice::TrafficCounters counters;
    Result<void> sent = runtime.block_on(send_to_peer(conn, c.packet, counters, 1350));
    EXPECT_EQ(sent ? "ok" : sent.error().chain(), c.outcome) << c.name;
    EXPECT_EQ(sizes(conn.sent), c.attempted) << c.name;
    EXPECT_EQ(counters.sent.load(), c.counted) << c.name;
    EXPECT_EQ(counters.received.load(), 0u) << c.name;
  }
}

TEST(SendToPeer, FragmentsRebuildThePacket) {
  const auto large = udp_packet(public_ip, client_ip, 3000 - 28);
  async::Runtime runtime;
  ScriptedConn conn;
  ice::TrafficCounters counters;
  ASSERT_TRUE(runtime.block_on(send_to_peer(conn, large, counters, 1350)).ok());

  packet::Reassembler reassembler;
  std::optional<std::vector<uint8_t>> whole;
  for (const auto& fragment : conn.sent) {
    // Checked before each push, so a packet that was complete too early is caught when the next
    // fragment comes up.
    EXPECT_FALSE(whole.has_value()) << "complete before the last fragment";
    whole = reassembler.push(fragment);
  }
  ASSERT_TRUE(whole.has_value());
  // Identification and header checksum are new; everything else is the packet.
  EXPECT_TRUE(std::equal(whole->begin() + 20, whole->end(), large.begin() + 20, large.end()));
  // Bytes 12 to 19 are the source and destination addresses.
  EXPECT_TRUE(std::equal(whole->begin() + 12, whole->begin() + 20, large.begin() + 12));
}

// A datagram's size, and its offset when it is a fragment.
std::vector<std::string> shapes(const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<std::string> out;
  for (const auto& d : datagrams) {
    uint16_t flags_and_offset = packet::load16(&d[6]);
    std::string shape = std::to_string(d.size());
    // The first fragment has offset 0 and is known only by its more-fragments flag; the last has
    // that flag clear and is known only by its offset. Testing both catches every fragment, and a
    // don't-fragment flag is ignored.
    if ((flags_and_offset & (packet::flag_more_fragments | packet::offset_mask)) != 0) {
      // The field holds the offset divided by 8: a stored 166 is byte 1328.
      shape += "@" + std::to_string((flags_and_offset & packet::offset_mask) * 8);
    }
    out.push_back(shape);
  }
  return out;
}

TEST(SendBurst, CutsOnlyWhatIsTooLargeKeepsTheOrderAndCountsOnlyABurstSentWhole) {
  const auto fits = udp_packet(public_ip, client_ip, 1350 - 28);
  const auto small = udp_packet(public_ip, client_ip, 100 - 28);
  const auto large = udp_packet(public_ip, client_ip, 3000 - 28);
  auto malformed = large;
  packet::store16(&malformed[2], 2999);

  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    std::deque<Answer> script;
    std::vector<std::string> attempted;
    std::string outcome;
    // A burst counts all or nothing: 4490 bytes when the batch goes out, 0 when it is refused,
    // unlike the fragment-by-fragment count of send_to_peer.
    uint64_t counted;
  };
  const std::vector<std::string> mixed{"1350", "1348@0", "1348@1328", "344@2656", "100"};
  const Case cases[] = {
      {"fragments between whole packets", {fits, large, small}, {}, mixed, "ok", 1350 + 1348 + 1348 + 344 + 100},
      {"a malformed packet adds nothing", {small, malformed, small}, {}, {"100", "100"}, "ok", 200},
      {"nothing to send", {malformed}, {}, {}, "ok", 0},
      {"the send fails", {fits, large, small}, {Answer::error}, mixed, "Connection refused by the scripted peer", 0},
  };

  async::Runtime runtime;
  // One burst for every case: what a burst held is gone once it is cleared.
  PeerBurst burst(1350);
  for (const Case& c : cases) {
    ScriptedConn conn(c.script);
    ice::TrafficCounters counters;
    burst.clear();
    for (const auto& p : c.packets) burst.add(p);
    Result<void> sent = runtime.block_on(send_burst(conn, burst, counters));
    EXPECT_EQ(sent ? "ok" : sent.error().chain(), c.outcome) << c.name;
    EXPECT_EQ(shapes(conn.sent), c.attempted) << c.name;
    const std::vector<size_t> one_batch{c.attempted.size()};
    // A burst left empty by a malformed packet must not call send_batch at all, rather than call
    // it with nothing.
    EXPECT_EQ(conn.batch_sizes, c.attempted.empty() ? std::vector<size_t>{} : one_batch) << c.name;
    EXPECT_EQ(counters.sent.load(), c.counted) << c.name;
  }
}

}  // namespace
}  // namespace zandro::proxy
