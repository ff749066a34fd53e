/*
 * Reads TCP segments out of received IPv4 payloads and builds outgoing TCP packets behind a
 * 20-byte IPv4 header without options. On the way in, parse_tcp copies the fixed fields and walks
 * the option list, while the payload stays a view of the caller's bytes. On the way out,
 * start_tcp_packet writes both headers around a finished TcpOptions, the data goes in at
 * tcp_payload, and finish_tcp_packet comes last because the TCP checksum covers that data.
 */
#include "netstack/tcp_segment.h"

#include <algorithm>
#include <cstring>

#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/ipv4.h"

namespace zandro::netstack {

namespace {

constexpr size_t ip_header_size = 20;
constexpr size_t tcp_header_size = 20;
constexpr uint8_t default_ttl = 64;

void parse_options(std::span<const uint8_t> options, TcpSegment& segment) {
  size_t i = 0;
  while (i < options.size()) {
    uint8_t kind = options[i];
    if (kind == 0) return;  // end of list
    if (kind == 1) {        // no-operation
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) return;
    size_t length = options[i + 1];
    // The length counts the kind and length bytes too, so anything below 2 is invalid, and 0 would
    // leave i in place and loop forever. Options stored before the bad one stay set.
    if (length < 2 || i + length > options.size()) return;
    const uint8_t* value = options.data() + i + 2;
    if (kind == 2 && length == 4) segment.mss = packet::load16(value);
    if (kind == 3 && length == 3) segment.window_scale = value[0];
    if (kind == 4 && length == 2) segment.sack_permitted = true;
    // Blocks take 8 bytes each after the 2-byte prefix: length 10 carries one, 34 carries four.
    // The cap keeps a larger count inside the array.
    if (kind == 5 && length >= 10 && (length - 2) % 8 == 0) {
      size_t count = std::min<size_t>((length - 2) / 8, segment.sack.size());
      for (size_t b = 0; b < count; ++b) {
        segment.sack[b] = {packet::load32(value + 8 * b), packet::load32(value + 8 * b + 4)};
      }
      segment.sack_count = static_cast<uint8_t>(count);
    }
    i += length;
  }
}

}  // namespace

std::optional<TcpSegment> parse_tcp(std::span<const uint8_t> transport, uint32_t source, uint32_t destination) {
  if (transport.size() < tcp_header_size) return std::nullopt;
  const uint8_t* p = transport.data();
  // The high nibble counts 32-bit words: 0x50 gives 5 * 4 = 20 bytes, a header without options.
  size_t header_size = size_t{static_cast<uint8_t>(p[12] >> 4)} * 4;
  if (header_size < tcp_header_size || header_size > transport.size()) return std::nullopt;
  TcpSegment s;
  s.source_address = source;
  s.destination_address = destination;
  s.source_port = packet::load16(p);
  s.destination_port = packet::load16(p + 2);
  s.seq = packet::load32(p + 4);
  s.ack = packet::load32(p + 8);
  s.flags = p[13] & 0x3f;
  s.window = packet::load16(p + 14);
  parse_options(transport.subspan(tcp_header_size, header_size - tcp_header_size), s);
  s.payload = transport.subspan(header_size);
  return s;
}

void TcpOptions::pad() {
  while (size_ % 4 != 0) bytes_[size_++] = 1;
}

void TcpOptions::add_mss(uint16_t mss) {
  bytes_[size_] = 2;
  bytes_[size_ + 1] = 4;
  packet::store16(bytes_ + size_ + 2, mss);
  size_ += 4;
}

// A leading no-op (kind 1) rounds the 3-byte option up to 4, so size_ stays a multiple of 4.
void TcpOptions::add_window_scale(uint8_t shift) {
  bytes_[size_++] = 1;
  bytes_[size_++] = 3;
  bytes_[size_++] = 3;
  bytes_[size_++] = shift;
}

void TcpOptions::add_sack_permitted() {
  bytes_[size_++] = 1;
  bytes_[size_++] = 1;
  bytes_[size_++] = 4;
  bytes_[size_++] = 2;
}

void TcpOptions::add_sack(std::span<const SackBlock> blocks) {
  // Sets aside 4 bytes for two no-ops, kind and length, then 8 per block. With 12 bytes already
  // used, (40 - 12 - 4) / 8 = 3 blocks fit, and later ones are left out.
  size_t count = std::min<size_t>(blocks.size(), (sizeof bytes_ - size_ - 4) / 8);
  if (count == 0) return;
  bytes_[size_++] = 1;
  bytes_[size_++] = 1;
  bytes_[size_++] = 5;
  bytes_[size_++] = static_cast<uint8_t>(2 + 8 * count);
  for (size_t i = 0; i < count; ++i) {
    packet::store32(bytes_ + size_, blocks[i].left);
    packet::store32(bytes_ + size_ + 4, blocks[i].right);
    size_ += 8;
  }
  pad();
}

std::vector<uint8_t> start_tcp_packet(const TcpHeader& header, const TcpOptions& options, size_t payload_size,
                                      uint16_t ip_id) {
  size_t tcp_size = tcp_header_size + options.bytes().size();
  // The vector starts zeroed, which leaves both checksum fields at 0 as finish_tcp_packet needs.
  std::vector<uint8_t> packet(ip_header_size + tcp_size + payload_size);
  uint8_t* ip = packet.data();
  ip[0] = 0x45;
  packet::store16(ip + 2, static_cast<uint16_t>(packet.size()));
  packet::store16(ip + 4, ip_id);
  packet::store16(ip + 6, packet::flag_dont_fragment);
  ip[8] = default_ttl;
  ip[9] = packet::protocol_tcp;
  packet::store32(ip + 12, header.source_address);
  packet::store32(ip + 16, header.destination_address);
  uint8_t* tcp = ip + ip_header_size;
  packet::store16(tcp, header.source_port);
  packet::store16(tcp + 2, header.destination_port);
  packet::store32(tcp + 4, header.seq);
  packet::store32(tcp + 8, header.ack);
  // Header size in 32-bit words, in the high nibble: 24 bytes gives 6, stored as 0x60.
  tcp[12] = static_cast<uint8_t>(tcp_size / 4 << 4);
  tcp[13] = header.flags;
  packet::store16(tcp + 14, header.window);
  if (!options.bytes().empty()) std::memcpy(tcp + tcp_header_size, options.bytes().data(), options.bytes().size());
  return packet;
}

// Reads the data offset back from the packet, so start_tcp_packet must have written the headers.
uint8_t* tcp_payload(std::vector<uint8_t>& packet) {
  return packet.data() + ip_header_size + size_t{static_cast<uint8_t>(packet[ip_header_size + 12] >> 4)} * 4;
}

// Run this once per packet: a second run would sum the stored checksums in and overwrite them with
// 0.
void finish_tcp_packet(std::vector<uint8_t>& packet) {
  uint8_t* ip = packet.data();
  packet::store16(ip + 10, packet::internet_checksum({ip, ip_header_size}));
  std::span<const uint8_t> tcp(ip + ip_header_size, packet.size() - ip_header_size);
  packet::store16(ip + ip_header_size + 16, packet::transport_checksum(packet::load32(ip + 12), packet::load32(ip + 16),
                                                                       packet::protocol_tcp, tcp));
}

std::vector<uint8_t> build_tcp_packet(const TcpHeader& header, const TcpOptions& options,
                                      std::span<const uint8_t> payload, uint16_t ip_id) {
  auto packet = start_tcp_packet(header, options, payload.size(), ip_id);
  if (!payload.empty()) std::memcpy(tcp_payload(packet), payload.data(), payload.size());
  finish_tcp_packet(packet);
  return packet;
}

}  // namespace zandro::netstack
