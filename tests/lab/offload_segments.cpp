/*
 * Cuts a TCP or UDP super-packet, a virtio header followed by an IP packet, into the wire packets
 * it stands for. The constructor checks the headers and records where the payload starts and how
 * it divides; segment_size() and write_segment() rely on that layout and check nothing again. When
 * the packet counts as one segment, both treat it as an opaque block and copy it unchanged.
 */
#include "offload_segments.h"

#include <algorithm>
#include <cstring>

namespace lab {
namespace {

constexpr uint8_t tcp_fin = 0x01;
constexpr uint8_t tcp_psh = 0x08;
constexpr uint8_t tcp_cwr = 0x80;

uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t{get16(p)} << 16 | get16(p + 2);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

size_t ipv4_header_size(const uint8_t* ip) {
  return size_t{4} * (ip[0] & 0x0fu);
}

// Big-endian 16-bit words; an odd last byte would be skipped, but the callers pass only even
// sizes: an IPv4 header, 8 or 32 bytes of addresses.
uint32_t sum16(const uint8_t* p, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += get16(p + i);
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

}  // namespace

OffloadedPacket::OffloadedPacket(std::span<const uint8_t> read) : read_(read) {
  if (read.size() < sizeof vnet_) return;
  std::memcpy(&vnet_, read.data(), sizeof vnet_);
  // The ECN bit may accompany a TCP type, so it is masked off before the types are compared.
  uint8_t gso = vnet_.gso_type & ~virtio_gso_ecn;
  if (gso == virtio_gso_none || !(vnet_.flags & virtio_needs_csum) || vnet_.gso_size == 0) return;
  std::span<const uint8_t> ip = read.subspan(sizeof vnet_);
  size_t l4 = vnet_.csum_start;
  if (ip.empty()) return;
  bool ipv4 = ip[0] >> 4 == 4;
  bool ipv6 = ip[0] >> 4 == 6;
  size_t ip_header = ipv4 ? ipv4_header_size(ip.data()) : 40;
  if (!(ipv4 || ipv6) || ip_header < 20 || l4 < ip_header || l4 + 8 > ip.size()) return;
  bool tcp = gso == virtio_gso_tcp_v4 || gso == virtio_gso_tcp_v6;
  if (!tcp && gso != virtio_gso_udp_l4) return;
  if ((gso == virtio_gso_tcp_v4 && !ipv4) || (gso == virtio_gso_tcp_v6 && !ipv6)) return;
  if (tcp && l4 + 20 > ip.size()) return;
  size_t l4_header = tcp ? size_t{4} * (ip[l4 + 12] >> 4) : 8;
  // At least one payload byte must follow the headers, so the rounded-up division below never
  // gives zero segments.
  if (l4_header < (tcp ? 20u : 8u) || l4 + l4_header >= ip.size()) return;
  if (vnet_.csum_offset != (tcp ? 16 : 6)) return;
  ipv4_ = ipv4;
  tcp_ = tcp;
  headers_ = l4 + l4_header;
  gso_size_ = vnet_.gso_size;
  // Rounded up: 3000 payload bytes at a gso_size_ of 1448 make 3 segments, of 1448, 1448 and 104
  // bytes.
  segments_ = (ip.size() - headers_ + gso_size_ - 1) / gso_size_;
}

size_t OffloadedPacket::segment_size(size_t i) const {
  if (segments_ == 1) return read_.size();
  size_t payload = read_.size() - sizeof vnet_ - headers_;
  // `i` must be below segments_, or the unsigned subtraction wraps.
  return sizeof vnet_ + headers_ + std::min(gso_size_, payload - i * gso_size_);
}

void OffloadedPacket::write_segment(size_t i, uint8_t* out) const {
  if (segments_ == 1) {
    std::memcpy(out, read_.data(), read_.size());
    return;
  }
  const uint8_t* ip_in = read_.data() + sizeof vnet_;
  size_t payload = segment_size(i) - sizeof vnet_ - headers_;
  VirtioNetHeader vnet = vnet_;
  // Flags and checksum offsets stay as read, so each segment still asks for its checksum to be
  // completed.
  vnet.gso_type = virtio_gso_none;
  vnet.gso_size = 0;
  vnet.hdr_len = 0;
  std::memcpy(out, &vnet, sizeof vnet);
  uint8_t* ip = out + sizeof vnet;
  std::memcpy(ip, ip_in, headers_);
  std::memcpy(ip + headers_, ip_in + headers_ + i * gso_size_, payload);

  size_t total = headers_ + payload;
  size_t l4 = vnet_.csum_start;
  size_t l4_length = total - l4;
  uint32_t pseudo = 0;
  if (ipv4_) {
    size_t ip_header = ipv4_header_size(ip);
    put16(ip + 2, static_cast<uint16_t>(total));
    put16(ip + 4, static_cast<uint16_t>(get16(ip_in + 4) + i));
    // The copied checksum must be zero while the header is summed, and length and ID must already
    // be final.
    put16(ip + 10, 0);
    put16(ip + 10, static_cast<uint16_t>(~fold(sum16(ip, ip_header))));
    pseudo = sum16(ip + 12, 8) + (tcp_ ? 6 : 17) + static_cast<uint32_t>(l4_length);
  } else {
    // IPv6's length field leaves out the fixed 40-byte header but counts extension headers.
    put16(ip + 4, static_cast<uint16_t>(total - 40));
    pseudo = sum16(ip + 8, 32) + (tcp_ ? 6 : 17) + static_cast<uint32_t>(l4_length >> 16) +
             static_cast<uint32_t>(l4_length & 0xffff);
  }
  uint8_t* transport = ip + l4;
  if (tcp_) {
    // Advances by the payload bytes before this segment, wrapping modulo 2^32: segment 2 at 1448
    // adds 2896.
    put32(transport + 4, get32(transport + 4) + static_cast<uint32_t>(i * gso_size_));
    // As the kernel cuts a super-packet: CWR on the first segment only, FIN
    // and PSH on the last only.
    if (i > 0) transport[13] &= ~tcp_cwr;
    if (i + 1 < segments_) transport[13] &= ~(tcp_fin | tcp_psh);
  } else {
    put16(transport + 4, static_cast<uint16_t>(l4_length));
  }
  // Left partial, as the kernel leaves it for offloaded checksumming: the
  // pseudo-header's sum, not complemented.
  put16(transport + vnet_.csum_offset, fold(pseudo));
}

}  // namespace lab
