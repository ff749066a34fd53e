#include "packet/checksum.h"

#include <gtest/gtest.h>

#include <vector>

#include "packet/bytes.h"

namespace zandro::packet {
namespace {

// The plain RFC 1071 sum, one 16-bit word at a time.
uint16_t reference_checksum(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    sum += uint32_t{bytes[i]} << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(~sum);
}

TEST(InternetChecksum, KnownVectors) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint16_t checksum;
  };
  const Case cases[] = {
      {{}, 0xffff},
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},  // sums to 0xddf2
      {{0x01}, 0xfeff},                                            // odd byte padded on the right
      {{0x00, 0x01, 0xf2}, 0x0dfe},
      {{0xff, 0xff}, 0x0000},
      {{0xff, 0xff, 0x00, 0x01}, 0xfffe},  // carry folded back
      // A UDP packet's header with its checksum field zeroed.
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
       0xb861},
  };
  for (const auto& c : cases) EXPECT_EQ(internet_checksum(c.bytes), c.checksum) << c.bytes.size() << " bytes";
}

TEST(InternetChecksum, AgreesWithWordByWordSumForEveryLength) {
  // Covers the eight-byte steps, the word tail and the odd byte at each length,
  // with bytes high enough for every kind of carry.
  std::vector<uint8_t> bytes;
  for (size_t n = 0; n < 70; ++n) {
    EXPECT_EQ(internet_checksum(bytes), reference_checksum(bytes)) << n << " bytes";
    bytes.push_back(static_cast<uint8_t>(0xff - n * 3));
  }
  std::vector<uint8_t> ones(4001, 0xff);
  EXPECT_EQ(internet_checksum(ones), reference_checksum(ones));
}

TEST(InternetChecksum, ChainedSpansGiveTheWholeSum) {
  std::vector<uint8_t> bytes(37);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 200);
  std::span all(bytes);
  for (size_t cut : {0, 2, 6, 8, 10, 24, 36}) {
    uint64_t sum = add_words(add_words(0, all.first(cut)), all.subspan(cut));
    EXPECT_EQ(finish(sum), internet_checksum(all)) << "cut at " << cut;
  }
}

TEST(InternetChecksum, HeaderWithItsChecksumVerifiesToZero) {
  std::vector<uint8_t> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                 0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(internet_checksum(header), 0);
}

// A reset that a Linux kernel sent from 127.0.0.1 port 9 to port 49360,
// captured with its checksum 0x2ec7.
const std::vector<uint8_t> kernel_reset = {0x00, 0x09, 0xc0, 0xd0, 0x00, 0x00, 0x00, 0x00, 0x1c, 0x4d,
                                           0xa5, 0xe0, 0x50, 0x14, 0x00, 0x00, 0x2e, 0xc7, 0x00, 0x00};
constexpr uint32_t loopback = 0x7f000001;

TEST(TransportChecksum, RealTcpSegmentVerifiesToZero) {
  EXPECT_EQ(transport_checksum(loopback, loopback, 6, kernel_reset), 0);
}

TEST(TransportChecksum, ComputesTheChecksumTheKernelWrote) {
  auto segment = kernel_reset;
  store16(&segment[16], 0);
  EXPECT_EQ(transport_checksum(loopback, loopback, 6, segment), 0x2ec7);
  // Every pseudo-header field counts.
  EXPECT_NE(transport_checksum(loopback + 1, loopback, 6, segment), 0x2ec7);
  EXPECT_NE(transport_checksum(loopback, 0x7f010001, 6, segment), 0x2ec7);
  EXPECT_NE(transport_checksum(loopback, loopback, 17, segment), 0x2ec7);
}

TEST(TransportChecksum, OddLengthSegmentVerifiesOnceItsChecksumIsWritten) {
  // A UDP datagram with a 3-byte payload and addresses that carry out of 16 bits.
  std::vector<uint8_t> datagram = {0xff, 0xf0, 0x00, 0x35, 0x00, 0x0b, 0x00, 0x00, 0xfe, 0xdc, 0xba};
  uint32_t source = 0xfffffffe;
  uint32_t destination = 0xcb0071ff;
  uint16_t checksum = transport_checksum(source, destination, 17, datagram);
  std::vector<uint8_t> pseudo = {0xff, 0xff, 0xff, 0xfe, 0xcb, 0x00, 0x71, 0xff, 0x00, 17, 0x00, 0x0b};
  pseudo.insert(pseudo.end(), datagram.begin(), datagram.end());
  EXPECT_EQ(checksum, reference_checksum(pseudo));
  store16(&datagram[6], checksum);
  EXPECT_EQ(transport_checksum(source, destination, 17, datagram), 0);
}

}  // namespace
}  // namespace zandro::packet
