// What the core lets in: checksums, filters, protocols; and UDP both ways.

#include <gtest/gtest.h>

#include "netstack/core.h"
#include "packet/bytes.h"
#include "packet/checksum.h"
#include "scripted_peer.h"

namespace zandro::netstack {
namespace {

using namespace testing;

std::vector<uint8_t> syn_packet(uint32_t source = client_ip, uint32_t destination = server_ip) {
  TcpHeader h{source, destination, client_port, server_port, 1000, 0, tcp_flag::syn, 65535};
  return build_tcp_packet(h, TcpOptions{}, {}, 1);
}

std::vector<uint8_t> udp_packet(std::span<const uint8_t> payload, bool with_checksum = true) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  packet::store16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = packet::protocol_udp;
  packet::store32(&p[12], client_ip);
  packet::store32(&p[16], server_ip);
  packet::store16(&p[10], packet::internet_checksum({p.data(), 20}));
  packet::store16(&p[20], 5353);
  packet::store16(&p[22], 53);
  packet::store16(&p[24], static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  if (with_checksum) {
    packet::store16(&p[26], packet::transport_checksum(client_ip, server_ip, packet::protocol_udp,
                                                       std::span<const uint8_t>(p).subspan(20)));
  }
  return p;
}

void fix_ip_checksum(std::vector<uint8_t>& p) {
  packet::store16(&p[10], 0);
  packet::store16(&p[10], packet::internet_checksum({p.data(), 20}));
}

struct DamageCase {
  const char* name;
  bool tcp;
  size_t offset;  // byte flipped
  bool fix_ip;    // recompute the IP header checksum afterwards
};

class DamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamageTest, DamagedPacketsAreDroppedSilently) {
  const auto& c = GetParam();
  Core core(test_settings());
  auto p = c.tcp ? syn_packet() : udp_packet(pattern(30));
  p[c.offset] ^= 0x40;
  if (c.fix_ip) fix_ip_checksum(p);
  core.input(p, Time{});
  EXPECT_EQ(core.output_size(), 0u);
  EXPECT_EQ(core.connection_count(), 0u);
  EXPECT_FALSE(core.pop_datagram().has_value());
}

INSTANTIATE_TEST_SUITE_P(Checksums, DamageTest,
                         ::testing::Values(DamageCase{"ip_header", true, 8, false},
                                           DamageCase{"tcp_header", true, 24, true},
                                           DamageCase{"udp_payload", false, 40, false},
                                           DamageCase{"fragment", true, 7, true}, DamageCase{"icmp", true, 9, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketTest, IntactPacketsGetIn) {
  Core core(test_settings());
  core.input(syn_packet(), Time{});
  EXPECT_EQ(core.connection_count(), 1u);
  core.input(udp_packet(pattern(30)), Time{});
  core.input(udp_packet(pattern(31), false), Time{});  // no checksum at all is allowed
  auto first = core.pop_datagram();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload, pattern(30));
  EXPECT_EQ(first->source, (SocketAddress{client_ip, 5353}));
  EXPECT_EQ(first->destination, (SocketAddress{server_ip, 53}));
  ASSERT_TRUE(core.pop_datagram().has_value());
}

TEST(PacketTest, UdpQueueIsBounded) {
  auto settings = test_settings();
  settings.udp_input_queue = 3;
  Core core(settings);
  for (int i = 0; i < 5; ++i) core.input(udp_packet(pattern(10)), Time{});
  int n = 0;
  while (core.pop_datagram()) ++n;
  EXPECT_EQ(n, 3);
}

TEST(PacketTest, SentDatagramsCarryCorrectChecksums) {
  Core core(test_settings());
  for (size_t size : {0, 1, 1000, 3000}) {
    auto payload = pattern(size);
    ASSERT_TRUE(core.send_datagram(payload, {server_ip, 53}, {client_ip, 5353}));
    auto p = core.pop_output(Time{});
    ASSERT_TRUE(p.has_value());
    auto ip = packet::parse_ipv4(*p);
    ASSERT_TRUE(ip.has_value());
    EXPECT_TRUE(packet::header_checksum_ok(*p, *ip));
    auto udp = std::span<const uint8_t>(*p).subspan(20);
    EXPECT_EQ(packet::transport_checksum(server_ip, client_ip, packet::protocol_udp, udp), 0) << size;
    EXPECT_EQ(packet::load16(&udp[4]), size + 8);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), udp.begin() + 8));
  }
  EXPECT_FALSE(core.send_datagram(pattern(65535 - 28 + 1), {server_ip, 53}, {client_ip, 5353}));
}

TEST(PacketTest, SentSegmentsCarryCorrectChecksums) {
  Core core(test_settings());
  ScriptedPeer peer(core);
  auto id = peer.connect();
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(core.write(*id, pattern(5000), peer.now).status, IoStatus::done);
  auto sent = peer.take();
  ASSERT_FALSE(sent.empty());
  for (const auto& s : sent) {
    EXPECT_TRUE(packet::header_checksum_ok(s.packet, s.ip));
    auto tcp = std::span<const uint8_t>(s.packet).subspan(20);
    EXPECT_EQ(packet::transport_checksum(server_ip, client_ip, packet::protocol_tcp, tcp), 0);
  }
}

struct FilterCase {
  const char* name;
  uint32_t source;
  uint32_t destination;
  bool custom_allows;
  bool enters;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, DefaultFilterFirstThenCustomFiltersInOrder) {
  const auto& c = GetParam();
  std::vector<int> calls;
  auto settings = test_settings();
  settings.filters.push_back([&](const net::IpAddress& from, const net::IpAddress& to) {
    calls.push_back(1);
    EXPECT_EQ(from, net::IpAddress::v4(c.source));
    EXPECT_EQ(to, net::IpAddress::v4(c.destination));
    return c.custom_allows;
  });
  settings.filters.push_back([&](const net::IpAddress&, const net::IpAddress&) {
    calls.push_back(2);
    return true;
  });
  Core core(settings);
  core.input(syn_packet(c.source, c.destination), Time{});
  EXPECT_EQ(core.connection_count(), c.enters ? 1u : 0u);
  bool reached_custom = !calls.empty();
  bool default_refuses = !c.enters && c.custom_allows;
  EXPECT_EQ(reached_custom, !default_refuses);
  if (reached_custom) {
    EXPECT_EQ(calls, c.custom_allows ? std::vector<int>({1, 2}) : std::vector<int>({1}));
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, FilterTest,
                         ::testing::Values(FilterCase{"plain", client_ip, server_ip, true, true},
                                           FilterCase{"custom_refuses", client_ip, server_ip, false, false},
                                           FilterCase{"broadcast_destination", client_ip, 0xffffffff, true, false},
                                           FilterCase{"multicast_destination", client_ip, 0xe0000001, true, false},
                                           FilterCase{"multicast_high", client_ip, 0xefffffff, true, false},
                                           FilterCase{"unspecified_destination", client_ip, 0, true, false},
                                           FilterCase{"unspecified_source", 0, server_ip, true, false},
                                           FilterCase{"multicast_source", 0xe0000005, server_ip, true, false},
                                           FilterCase{"just_below_multicast", client_ip, 0xdfffffff, true, true},
                                           FilterCase{"just_above_multicast", client_ip, 0xf0000001, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zandro::netstack
