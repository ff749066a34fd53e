/*
 * Parses IPv4 headers into host-order fields and checks header checksums; parse_ipv4 comes first,
 * as its length checks let header_checksum_ok slice header_length bytes.
 */
#include "packet/ipv4.h"

#include "packet/bytes.h"
#include "packet/checksum.h"

namespace zandro::packet {

std::optional<Ipv4Header> parse_ipv4(std::span<const uint8_t> packet) {
  if (packet.size() < 20 || packet[0] >> 4 != 4) return std::nullopt;
  const uint8_t* p = packet.data();
  Ipv4Header h{};
  h.header_length = size_t{p[0] & 0x0fu} * 4;
  h.total_length = load16(p + 2);
  // The low nibble can claim up to 60 bytes, so header_length is bounded by the real packet size
  // through total_length.
  if (h.header_length < 20 || h.total_length < h.header_length || h.total_length != packet.size()) {
    return std::nullopt;
  }
  h.identification = load16(p + 4);
  h.flags_and_offset = load16(p + 6);
  h.ttl = p[8];
  h.protocol = p[9];
  h.source = load32(p + 12);
  h.destination = load32(p + 16);
  return h;
}

bool header_checksum_ok(std::span<const uint8_t> packet, const Ipv4Header& header) {
  return internet_checksum(packet.first(header.header_length)) == 0;
}

}  // namespace zandro::packet
