#pragma once

// Cutting IPv4 packets down to the tunnel's MTU.

#include <cstdint>
#include <span>
#include <vector>

namespace zandro::packet {

// Writes the total length and the flags-and-offset word, then recomputes the
// header checksum. The packet must be at least 12 bytes long and no shorter
// than the header length its first byte gives.
void set_length_and_fragment(std::span<uint8_t> packet, size_t total_length, uint16_t flags_and_offset);

// The packets to send for one packet: a copy when it fits the MTU, otherwise
// its fragments in offset order, all under one fresh identification. Empty
// when the packet is malformed or its header leaves no room for 8 payload
// bytes.
std::vector<std::vector<uint8_t>> fragment(std::span<const uint8_t> packet, uint16_t mtu);

}  // namespace zandro::packet
