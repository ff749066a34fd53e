#pragma once

// The Internet checksum (RFC 1071) for IPv4 headers and TCP/UDP segments.

#include <cstdint>
#include <span>

namespace zandro::packet {

// Adds the bytes, read as big-endian 16-bit words (an odd last byte padded
// with zero), to a running ones'-complement sum. Sums can be chained as long
// as every span but the last has an even length.
uint64_t add_words(uint64_t sum, std::span<const uint8_t> bytes);

// Folds a running sum to 16 bits and complements it: the checksum to write.
uint16_t finish(uint64_t sum);

// The header checksum of the bytes (zero the checksum field first, or check
// that the result over a received header is 0).
uint16_t internet_checksum(std::span<const uint8_t> bytes);

// The TCP or UDP checksum over the IPv4 pseudo-header and the segment (whose
// own checksum field must be zero when computing, or kept when verifying: a
// valid segment then gives 0). Addresses in host order.
uint16_t transport_checksum(uint32_t source, uint32_t destination, uint8_t protocol, std::span<const uint8_t> segment);

}  // namespace zandro::packet
