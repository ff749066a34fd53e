#pragma once

// A packet as a TUN interface with IFF_VNET_HDR and offloads hands it over:
// a virtio header, then an IP packet that may be a TCP or UDP super-packet the
// kernel left whole (GSO), to be cut into wire-sized segments by whoever needs
// them. The impaired link passes super-packets whole, which is what lets it
// carry gigabits, and cuts one only when its segments meet different fates.

#include <cstddef>
#include <cstdint>
#include <span>

namespace lab {

// struct virtio_net_hdr, whose kernel header C++ cannot include, in the host's
// byte order as a TUN interface uses it.
struct VirtioNetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(VirtioNetHeader) == 10);

constexpr uint8_t virtio_needs_csum = 1;
constexpr uint8_t virtio_gso_none = 0;
constexpr uint8_t virtio_gso_tcp_v4 = 1;
constexpr uint8_t virtio_gso_tcp_v6 = 4;
constexpr uint8_t virtio_gso_udp_l4 = 5;
constexpr uint8_t virtio_gso_ecn = 0x80;

// Header lengths and offsets are checked against the packet; a packet that
// cannot be segmented soundly counts as one segment and is passed whole.
class OffloadedPacket {
 public:
  explicit OffloadedPacket(std::span<const uint8_t> read);

  // Wire packets it stands for.
  size_t segments() const { return segments_; }
  // Bytes of segment `i` as written back: virtio header and IP packet.
  size_t segment_size(size_t i) const;
  // Writes segment `i` to `out` (segment_size(i) bytes): headers fixed up
  // (lengths, IPv4 identification and checksum, TCP sequence number and
  // flags), its TCP or UDP checksum left for the kernel to complete.
  void write_segment(size_t i, uint8_t* out) const;

 private:
  std::span<const uint8_t> read_;
  VirtioNetHeader vnet_{};
  size_t segments_ = 1;
  size_t headers_ = 0;  // IP and transport headers, after the virtio header
  size_t gso_size_ = 0;
  bool ipv4_ = false;
  bool tcp_ = false;
};

}  // namespace lab
