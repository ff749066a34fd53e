// Which datagrams from a client may reach the stack, and which destinations
// the exit host lets a client reach.

#include "proxy/destination_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "client_packet.h"
#include "packet/fragment.h"

namespace zandro::proxy {
namespace {

using namespace testing;

// The exit host's own networks in these tests.
std::shared_ptr<LocalAddresses> host_networks() {
  return LocalAddresses::fixed({{ipv4(198, 51, 100, 0), 24}, {ipv4(203, 0, 113, 77), 32}});
}

std::string dotted(uint32_t a) {
  // The shift binds tighter than the mask, so each term moves its byte down first and then cuts
  // off the higher ones.
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
         std::to_string(a & 255);
}

TEST(DestinationPolicy, MalformedOrForeignDatagramsAreDropped) {
  auto local = host_networks();
  auto valid = udp_packet(client_ip, public_ip);

  auto truncated = valid;
  // The total length field still says 40.
  truncated.resize(19);
  auto version6 = valid;
  version6[0] = 0x65;
  auto header_of_16 = valid;
  header_of_16[0] = 0x44;
  // The 28 header bytes are taken off so that the whole packet, and its total length field, come
  // to 100.
  auto one_byte_extra = udp_packet(client_ip, public_ip, 100 - 28);
  one_byte_extra.push_back(0);
  // A 24-byte header claimed by a 22-byte packet.
  auto header_beyond_total = valid;
  header_beyond_total.resize(22);
  header_beyond_total[0] = 0x46;
  // The total length is set to the real size, so the two agree and the 24-byte header is what does
  // not fit.
  packet::store16(&header_beyond_total[2], 22);
  // One below the client's address, so a check that compares only the network would let it
  // through.
  auto spoofed = udp_packet(ipv4(10, 155, 0, 7), public_ip);
  auto fragment = udp_packet(client_ip, public_ip, 100 - 28);
  // Sets more-fragments and refreshes the header checksum. A fragment is accepted on its header
  // and addresses, without waiting for the rest of the datagram.
  packet::set_length_and_fragment(fragment, fragment.size(), packet::flag_more_fragments);

  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool accepted;
  };
  const Case cases[] = {
      {"well formed", valid, true},
      {"fragment", fragment, true},
      {"19 bytes", truncated, false},
      {"version 6", version6, false},
      {"header length field 4", header_of_16, false},
      {"total length 100 in 101 bytes", one_byte_extra, false},
      {"header longer than total length", header_beyond_total, false},
      {"source 10.155.0.7", spoofed, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accepts_datagram(c.datagram, client_ip, *local), c.accepted) << c.name;
  }
}

// The refused ranges themselves are net::is_refused_destination's, tested
// with it; here, that the policy applies them and the exit host's networks.
TEST(DestinationPolicy, RefusedRangesAndHostNetworks) {
  auto local = host_networks();
  struct Case {
    uint32_t destination;
    bool allowed;
  };
  const Case cases[] = {
      {ipv4(10, 0, 0, 0), false},
      {ipv4(127, 0, 0, 1), false},
      {ipv4(224, 0, 0, 1), false},
      {ipv4(198, 18, 0, 1), true},
      // The exit host's own networks.
      {ipv4(198, 51, 99, 255), true},
      {ipv4(198, 51, 100, 0), false},
      {ipv4(198, 51, 100, 255), false},
      {ipv4(198, 51, 101, 0), true},
      {ipv4(203, 0, 113, 77), false},
      {ipv4(203, 0, 113, 78), true},
  };
  const auto client = net::IpAddress::v4(client_ip);
  for (const Case& c : cases) {
    // The datagram check and the stack's filter must agree.
    EXPECT_EQ(accepts_datagram(udp_packet(client_ip, c.destination), client_ip, *local), c.allowed)
        << dotted(c.destination);
    // The filter gets addresses rather than packet bytes, so the same destination goes through
    // both functions.
    EXPECT_EQ(is_allowed_packet(client_ip, client, net::IpAddress::v4(c.destination), *local), c.allowed)
        << dotted(c.destination);
  }
}

TEST(DestinationPolicy, OnlyIpv4FromTheClientPasses) {
  // With no host networks, a refusal below can come only from the addresses themselves.
  auto local = LocalAddresses::fixed({});
  const auto client = net::IpAddress::v4(client_ip);
  const auto destination = net::IpAddress::v4(public_ip);
  // The mapped forms carry the same IPv4 addresses as `client` and `destination`, but as IPv6
  // addresses. They must not count as equal to them.
  const auto mapped_client = *net::parse_ip("::ffff:10.155.0.8");
  const auto mapped_destination = *net::parse_ip("::ffff:198.18.0.1");
  const auto v6_destination = *net::parse_ip("2001:db8::1");

  // The accepted baseline; each call below changes a single address from it.
  EXPECT_TRUE(is_allowed_packet(client_ip, client, destination, *local));
  EXPECT_FALSE(is_allowed_packet(client_ip, net::IpAddress::v4(ipv4(10, 155, 0, 7)), destination, *local));
  EXPECT_FALSE(is_allowed_packet(client_ip, mapped_client, destination, *local));
  EXPECT_FALSE(is_allowed_packet(client_ip, client, mapped_destination, *local));
  EXPECT_FALSE(is_allowed_packet(client_ip, client, v6_destination, *local));
}

}  // namespace
}  // namespace zandro::proxy
