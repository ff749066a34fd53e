// Super-packets cut as the kernel would cut them: every segment must be a
// packet the receiver accepts (checksums complete to the right value) and the
// segments together must carry the payload once, in order.

#include "offload_segments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

namespace lab {
namespace {

// Reads a field in network byte order, which IP, TCP and UDP headers use whatever the host's order
// is.
uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t{get16(p)} << 16 | get16(p + 2);
}

// Adds big-endian 16-bit words to a running Internet checksum without folding the carries. An odd
// last byte counts as the high half of a word padded with zero, so only the last piece of a chain
// may have an odd size.
uint32_t add(uint32_t sum, const uint8_t* p, size_t size) {
  for (size_t i = 0; i < size; i += 2) sum += i + 1 < size ? get16(p + i) : uint32_t{p[i]} << 8;
  return sum;
}

// Folds the carries back in until 16 bits are left, then inverts. Data that already holds its own
// correct checksum sums to 0xffff and so gives 0, which the IPv4 header check relies on.
uint16_t complement(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One super-packet shape: `payload` counts the bytes after all headers, `gso_size` the most
// payload one segment may carry.
struct Case {
  const char* name;
  bool ipv6;
  bool tcp;
  size_t payload;
  uint16_t gso_size;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// A super-packet as the kernel hands it over: IP header, a TCP header with
// 12 bytes of options (or a UDP header), the payload bytes 0, 1, 2, ...
std::vector<uint8_t> super_packet(const Case& c) {
  size_t ip = c.ipv6 ? 40 : 20;
  size_t l4 = c.tcp ? 32 : 8;
  std::vector<uint8_t> p(sizeof(VirtioNetHeader) + ip + l4 + c.payload);
  // Checksum start and header length count from the IP header, not from the virtio header. The
  // checksum field lies 16 bytes into a TCP header and 6 into a UDP header.
  VirtioNetHeader vnet{virtio_needs_csum,
                       c.tcp ? (c.ipv6 ? virtio_gso_tcp_v6 : virtio_gso_tcp_v4) : virtio_gso_udp_l4,
                       static_cast<uint16_t>(ip + l4),
                       c.gso_size,
                       static_cast<uint16_t>(ip),
                       static_cast<uint16_t>(c.tcp ? 16 : 6)};
  std::memcpy(p.data(), &vnet, sizeof vnet);
  uint8_t* h = p.data() + sizeof vnet;
  size_t total = ip + l4 + c.payload;
  if (c.ipv6) {
    h[0] = 0x60;
    // IPv6 counts only what follows its fixed 40-byte header; the IPv4 total length below includes
    // the header. The IPv4 header checksum stays zero here, so a correct one in a segment must
    // come from write_segment.
    h[4] = static_cast<uint8_t>((total - 40) >> 8), h[5] = static_cast<uint8_t>(total - 40);
    h[6] = c.tcp ? 6 : 17;
    h[7] = 64;
    h[8] = 0x20, h[9] = 0x01, h[23] = 1;    // 2001::1
    h[24] = 0x20, h[25] = 0x01, h[39] = 2;  // 2001::2
  } else {
    h[0] = 0x45;
    h[2] = static_cast<uint8_t>(total >> 8), h[3] = static_cast<uint8_t>(total);
    h[4] = 0xff, h[5] = 0xfe;  // identification about to wrap
    h[6] = 0x40;               // DF
    h[8] = 64;
    h[9] = c.tcp ? 6 : 17;
    h[12] = 198, h[13] = 18, h[14] = 0, h[15] = 1;
    h[16] = 198, h[17] = 18, h[18] = 1, h[19] = 2;
  }
  uint8_t* t = h + ip;
  t[0] = 0x9c, t[1] = 0x40, t[2] = 0x01, t[3] = 0xbb;
  if (c.tcp) {
    t[4] = 0xff, t[5] = 0xff, t[6] = 0xfc, t[7] = 0x00;  // sequence number about to wrap
    // The data offset counts 32-bit words: 8 words are the 32 bytes of `l4`.
    t[12] = 8 << 4;
    // The flags differ in where they belong after cutting: CWR on the first segment, PSH and FIN
    // on the last, ACK on all.
    t[13] = 0x80 | 0x10 | 0x08 | 0x01;  // CWR ACK PSH FIN
  } else {
    t[4] = static_cast<uint8_t>((l4 + c.payload) >> 8), t[5] = static_cast<uint8_t>(l4 + c.payload);
  }
  // The pattern repeats every 256 bytes, and no `gso_size` in the cases is a multiple of that, so
  // swapped or repeated segments show up. With 1310, the second segment starts with 210, not 0.
  for (size_t i = 0; i < c.payload; ++i) t[l4 + i] = static_cast<uint8_t>(i * 7);
  return p;
}

// What the receiver computes: the checksum over pseudo-header and segment.
uint16_t full_checksum(const uint8_t* ip, size_t total, bool ipv6, bool tcp, size_t l4) {
  std::vector<uint8_t> segment(ip + l4, ip + total);
  // The checksum field counts as zero in its own computation; clearing it in a copy leaves the
  // segment under test intact.
  std::memset(segment.data() + (tcp ? 16 : 6), 0, 2);
  // The pseudo-header is both addresses, the protocol number and the transport length.
  uint32_t sum = ipv6 ? add(0, ip + 8, 32) : add(0, ip + 12, 8);
  sum += (tcp ? 6 : 17) + static_cast<uint32_t>(segment.size());
  return complement(add(sum, segment.data(), segment.size()));
}

class OffloadSegments : public testing::TestWithParam<Case> {};

TEST_P(OffloadSegments, SegmentsAreWholePacketsCarryingThePayloadOnce) {
  const Case& c = GetParam();
  std::vector<uint8_t> read = super_packet(c);
  // The packet keeps only a span of `read`, which must therefore outlive it.
  OffloadedPacket packet(read);
  // Rounds up: 2627 bytes at 1310 give 3 segments, the last with 7 bytes.
  size_t expected = (c.payload + c.gso_size - 1) / c.gso_size;
  ASSERT_EQ(packet.segments(), expected);
  size_t ip_header = c.ipv6 ? 40 : 20;
  size_t headers = ip_header + (c.tcp ? 32 : 8);
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < expected; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> out(packet.segment_size(i));
    packet.write_segment(i, out.data());
    VirtioNetHeader vnet;
    std::memcpy(&vnet, out.data(), sizeof vnet);
    EXPECT_EQ(vnet.gso_type, virtio_gso_none);
    EXPECT_EQ(vnet.flags, virtio_needs_csum);
    const uint8_t* ip = out.data() + sizeof vnet;
    size_t total = out.size() - sizeof vnet;
    size_t size = std::min<size_t>(c.gso_size, c.payload - i * c.gso_size);
    ASSERT_EQ(total, headers + size);
    if (c.ipv6) {
      EXPECT_EQ(get16(ip + 4), total - 40);
    } else {
      EXPECT_EQ(get16(ip + 2), total);
      // The identification wraps at 16 bits: 0xfffe, 0xffff, then 0.
      EXPECT_EQ(get16(ip + 4), static_cast<uint16_t>(0xfffe + i));
      EXPECT_EQ(complement(add(0, ip, 20)), 0) << "IPv4 header checksum";
    }
    const uint8_t* t = ip + ip_header;
    if (c.tcp) {
      // The cast wraps the sum at 32 bits: 0xfffffc00 + 1310 becomes 286.
      EXPECT_EQ(get32(t + 4), static_cast<uint32_t>(0xfffffc00u + i * c.gso_size));
      uint8_t flags = 0x10 | (i == 0 ? 0x80 : 0) | (i + 1 == expected ? 0x08 | 0x01 : 0);
      EXPECT_EQ(t[13], flags);
    } else {
      EXPECT_EQ(get16(t + 4), total - ip_header);
    }
    // The kernel completes the partial checksum: the sum from csum_start on,
    // complemented, at csum_offset.
    uint16_t completed = complement(add(0, t, total - ip_header));
    // Equal only if write_segment left the pseudo-header sum for this segment's own length in the
    // checksum field, since the sum above includes that field.
    EXPECT_EQ(completed, full_checksum(ip, total, c.ipv6, c.tcp, ip_header));
    payload.insert(payload.end(), ip + headers, ip + total);
  }
  std::vector<uint8_t> original(read.end() - static_cast<ptrdiff_t>(c.payload), read.end());
  EXPECT_EQ(payload, original);
}

// The sizes cover an exact multiple, short last segments and odd lengths, where the checksum needs
// its padding; udp4 ends in a segment with a single payload byte.
INSTANTIATE_TEST_SUITE_P(Cases, OffloadSegments,
                         testing::Values(Case{"tcp4", false, true, size_t{3} * 1310, 1310},
                                         Case{"tcp4_short_last", false, true, size_t{2} * 1310 + 7, 1310},
                                         Case{"tcp6_odd_sizes", true, true, 4001, 1221},
                                         Case{"udp4", false, false, size_t{3} * 1400 + 1, 1400},
                                         Case{"udp6", true, false, size_t{2} * 1350 + 100, 1350}),
                         [](const auto& info) { return std::string(info.param.name); });

// Packets it cannot cut soundly stand for one wire packet and go back as read.
TEST(OffloadSegments, PacketsItCannotCutPassWhole) {
  // Unaltered, this packet would make three segments, so each change below must by itself prevent
  // the cut.
  Case tcp{"", false, true, 3000, 1000};
  std::vector<uint8_t> plain = super_packet(tcp);
  plain[1] = virtio_gso_none;
  std::vector<uint8_t> short_header = super_packet(tcp);
  // Leaves the 20-byte IPv4 header and only 10 of the 32 TCP header bytes.
  short_header.resize(sizeof(VirtioNetHeader) + 30);
  std::vector<uint8_t> no_partial_checksum = super_packet(tcp);
  no_partial_checksum[0] = 0;
  std::vector<uint8_t> wrong_version = super_packet(tcp);
  // Version 6 in the IP header contradicts the TCPv4 type in the virtio header.
  wrong_version[sizeof(VirtioNetHeader)] = 0x65;
  std::vector<uint8_t> start_past_end = super_packet(tcp);
  // These two bytes are `csum_start`; 0xffff reads the same in either byte order and lies far
  // beyond the 3052-byte IP packet.
  start_past_end[6] = start_past_end[7] = 0xff;
  for (const auto& read : {plain, short_header, no_partial_checksum, wrong_version, start_past_end}) {
    OffloadedPacket packet(read);
    ASSERT_EQ(packet.segments(), 1u);
    std::vector<uint8_t> out(packet.segment_size(0));
    packet.write_segment(0, out.data());
    EXPECT_EQ(out, read);
  }
}

}  // namespace
}  // namespace lab
