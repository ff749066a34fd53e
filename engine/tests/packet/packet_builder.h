#pragma once

// Well-formed IPv4 packets with chosen fields, for the packet module's tests.

#include <cstdint>
#include <span>
#include <vector>

#include "packet/bytes.h"
#include "packet/checksum.h"

namespace zandro::packet::testing {

struct Fields {
  uint16_t identification = 0x1234;
  uint16_t flags_and_offset = 0;
  uint8_t ttl = 64;
  uint8_t protocol = 17;
  uint32_t source = 0xc6120002;       // 198.18.0.2
  uint32_t destination = 0xcb007105;  // 203.0.113.5
  size_t header_length = 20;          // beyond 20 filled with option bytes 0x01 (no-operation)
};

inline std::vector<uint8_t> make_packet(const Fields& f, std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(f.header_length, 0x01);
  p[0] = static_cast<uint8_t>(0x40 | f.header_length / 4);
  p[1] = 0;
  store16(&p[2], static_cast<uint16_t>(f.header_length + payload.size()));
  store16(&p[4], f.identification);
  store16(&p[6], f.flags_and_offset);
  p[8] = f.ttl;
  p[9] = f.protocol;
  store16(&p[10], 0);
  store32(&p[12], f.source);
  store32(&p[16], f.destination);
  store16(&p[10], internet_checksum(std::span(p)));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// Bytes `start` to `start + n` of one fixed payload, so that fragments cut
// from it join up to payload_bytes(total).
inline std::vector<uint8_t> payload_bytes(size_t n, size_t start = 0) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((start + i) * 7 + (start + i) / 251);
  return out;
}

}  // namespace zandro::packet::testing
