#pragma once

// TCP segments inside IPv4 packets: reading a received one, writing one to
// send. Checksums are checked and filled in by the callers that own the whole
// packet.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zandro::netstack {

namespace tcp_flag {
inline constexpr uint8_t fin = 0x01;
inline constexpr uint8_t syn = 0x02;
inline constexpr uint8_t rst = 0x04;
inline constexpr uint8_t psh = 0x08;
inline constexpr uint8_t ack = 0x10;
}  // namespace tcp_flag

// Sequence-space comparisons, correct across the 32-bit wrap.
inline bool seq_lt(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) < 0;
}
inline bool seq_le(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) <= 0;
}
inline bool seq_gt(uint32_t a, uint32_t b) {
  return seq_lt(b, a);
}
inline bool seq_ge(uint32_t a, uint32_t b) {
  return seq_le(b, a);
}

struct SackBlock {
  uint32_t left = 0;
  uint32_t right = 0;  // one past the last byte
  bool operator==(const SackBlock&) const = default;
};

// Addresses in host order.
struct TcpHeader {
  uint32_t source_address = 0;
  uint32_t destination_address = 0;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
};

// A received segment: its header fields, the options the stack uses, and its
// data.
struct TcpSegment : TcpHeader {
  std::optional<uint16_t> mss;
  std::optional<uint8_t> window_scale;
  bool sack_permitted = false;
  std::array<SackBlock, 4> sack{};  // the first sack_count are valid
  uint8_t sack_count = 0;
  std::span<const uint8_t> payload;

  std::span<const SackBlock> sack_blocks() const { return std::span<const SackBlock>(sack).first(sack_count); }

  bool has(uint8_t flag) const { return (flags & flag) != 0; }
  // Sequence space taken: the data plus one for each of SYN and FIN.
  uint32_t length() const {
    return static_cast<uint32_t>(payload.size()) + (has(tcp_flag::syn) ? 1 : 0) + (has(tcp_flag::fin) ? 1 : 0);
  }
};

// The segment after an IPv4 header (`transport` is the TCP header and data),
// or nothing when the header is cut short or its data offset is impossible.
// Options the stack does not use are skipped; a malformed option list ends
// option parsing without failing the segment.
std::optional<TcpSegment> parse_tcp(std::span<const uint8_t> transport, uint32_t source, uint32_t destination);

// Options of an outgoing segment, already laid out (a multiple of 4 bytes).
class TcpOptions {
 public:
  void add_mss(uint16_t mss);
  void add_window_scale(uint8_t shift);
  void add_sack_permitted();
  // Up to four blocks fit with no other option.
  void add_sack(std::span<const SackBlock> blocks);
  std::span<const uint8_t> bytes() const { return {bytes_, size_}; }

 private:
  void pad();
  uint8_t bytes_[40] = {};
  size_t size_ = 0;
};

// A whole IPv4 packet with room for `payload_size` bytes of data at
// tcp_payload(packet); fill them, then call finish_tcp_packet.
std::vector<uint8_t> start_tcp_packet(const TcpHeader& header, const TcpOptions& options, size_t payload_size,
                                      uint16_t ip_id);
uint8_t* tcp_payload(std::vector<uint8_t>& packet);
// Writes both checksums.
void finish_tcp_packet(std::vector<uint8_t>& packet);

// The three steps at once, for segments whose data is at hand.
std::vector<uint8_t> build_tcp_packet(const TcpHeader& header, const TcpOptions& options,
                                      std::span<const uint8_t> payload, uint16_t ip_id);

}  // namespace zandro::netstack
