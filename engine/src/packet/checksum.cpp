#include "packet/checksum.h"

#include <cstring>

#include "packet/bytes.h"

namespace zandro::packet {

uint64_t add_words(uint64_t sum, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  // Eight bytes at a time: summing 32-bit big-endian halves in a 64-bit
  // accumulator gives the same ones'-complement result once folded.
  while (n >= 8) {
    uint32_t hi = load32(p);
    uint32_t lo = load32(p + 4);
    sum += uint64_t{hi} + lo;
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    sum += load16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += uint64_t{p[0]} << 8;
  return sum;
}

uint16_t finish(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t internet_checksum(std::span<const uint8_t> bytes) {
  return finish(add_words(0, bytes));
}

uint16_t transport_checksum(uint32_t source, uint32_t destination, uint8_t protocol, std::span<const uint8_t> segment) {
  uint64_t sum = uint64_t{source >> 16} + (source & 0xffff) + (destination >> 16) + (destination & 0xffff) + protocol +
                 segment.size();
  return finish(add_words(sum, segment));
}

}  // namespace zandro::packet
