/*
 * Builds UDP packets in IPv4, byte by byte, for tests that act as the client. Both checksums are
 * computed with their own field still zero, and the UDP one after the ports, length and payload
 * are in place.
 */
#pragma once

// IPv4 packets as a client of the exit relay sends them.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/ipv4.h"

namespace zandro::proxy::testing {

// Each part must be at most 255, or it spills into the one before it. ipv4(10, 155, 0, 8) gives
// 0x0a9b0008.
constexpr uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

inline constexpr uint32_t client_ip = ipv4(10, 155, 0, 8);
inline constexpr uint32_t public_ip = ipv4(198, 18, 0, 1);

// A UDP packet with both checksums right, so the stack takes it.
inline std::vector<uint8_t> udp_packet(uint32_t source, uint32_t destination, std::span<const uint8_t> payload,
                                       uint16_t destination_port = 53) {
  // 20 bytes of IPv4 header and 8 of UDP. Fields not written below stay zero, among them the
  // identification and the fragment word.
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  packet::store16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = packet::protocol_udp;
  packet::store32(&p[12], source);
  packet::store32(&p[16], destination);
  packet::store16(&p[10], packet::internet_checksum({p.data(), 20}));
  packet::store16(&p[20], 5353);
  packet::store16(&p[22], destination_port);
  packet::store16(&p[24], static_cast<uint16_t>(8 + payload.size()));
  std::ranges::copy(payload, p.begin() + 28);
  // The addresses enter this sum too, so changing one later invalidates both checksums.
  packet::store16(&p[26],
                  packet::transport_checksum(source, destination, packet::protocol_udp, std::span(p).subspan(20)));
  return p;
}

// For tests where only the size matters; the default makes a 40-byte packet.
inline std::vector<uint8_t> udp_packet(uint32_t source, uint32_t destination, size_t payload_size = 12) {
  std::vector<uint8_t> payload(payload_size, 0x5a);
  return udp_packet(source, destination, payload);
}

}  // namespace zandro::proxy::testing
