#pragma once

// IPv4 header fields at their RFC 791 positions.

#include <cstdint>
#include <optional>
#include <span>

namespace zandro::packet {

inline constexpr uint8_t protocol_tcp = 6;
inline constexpr uint8_t protocol_udp = 17;
inline constexpr uint16_t flag_dont_fragment = 0x4000;
inline constexpr uint16_t flag_more_fragments = 0x2000;
inline constexpr uint16_t offset_mask = 0x1fff;

struct Ipv4Header {
  size_t header_length;  // bytes, options included
  uint16_t total_length;
  uint16_t identification;
  uint16_t flags_and_offset;
  uint8_t ttl;
  uint8_t protocol;
  uint32_t source;  // host order
  uint32_t destination;
};

// The header of a well-formed packet: at least 20 bytes, version 4, a header
// length of at least 20, and a total length from the header length up to and
// exactly equal to the packet's length. The header checksum is not checked.
std::optional<Ipv4Header> parse_ipv4(std::span<const uint8_t> packet);

// Whether the header checksum of a well-formed packet is right.
bool header_checksum_ok(std::span<const uint8_t> packet, const Ipv4Header& header);

}  // namespace zandro::packet
