#include <algorithm>
#include <string>

#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/ipv4.h"
#include "proxy/udp_relay.h"

namespace zandro::proxy {

namespace {

constexpr size_t ip_header_size = 20;
constexpr size_t udp_header_size = 8;
constexpr uint8_t reply_ttl = 64;

}  // namespace

Result<std::vector<uint8_t>> frame_udp_reply(std::span<const uint8_t> payload, netstack::SocketAddress remote,
                                             netstack::SocketAddress client) {
  if (payload.size() > largest_udp_reply) {
    return Error("A UDP reply of " + std::to_string(payload.size()) + " bytes does not fit one IPv4 packet");
  }
  const size_t udp_length = udp_header_size + payload.size();
  std::vector<uint8_t> packet(ip_header_size + udp_length);
  uint8_t* ip = packet.data();
  ip[0] = 0x45;
  packet::store16(ip + 2, static_cast<uint16_t>(packet.size()));
  // Identification 0 is safe only because DF is set: the reply is never
  // fragmented on the way, only by us, and fragment() gives the pieces an
  // identification of their own.
  packet::store16(ip + 6, packet::flag_dont_fragment);
  ip[8] = reply_ttl;
  ip[9] = packet::protocol_udp;
  packet::store32(ip + 12, remote.address);
  packet::store32(ip + 16, client.address);
  packet::store16(ip + 10, packet::internet_checksum(std::span<const uint8_t>(ip, ip_header_size)));

  uint8_t* udp = ip + ip_header_size;
  packet::store16(udp, remote.port);
  packet::store16(udp + 2, client.port);
  packet::store16(udp + 4, static_cast<uint16_t>(udp_length));
  std::copy(payload.begin(), payload.end(), udp + udp_header_size);
  uint16_t checksum = packet::transport_checksum(remote.address, client.address, packet::protocol_udp,
                                                 std::span<const uint8_t>(udp, udp_length));
  // On the wire 0 means "no checksum"; the same sum in ones' complement is
  // 0xFFFF (RFC 768).
  packet::store16(udp + 6, checksum == 0 ? 0xffff : checksum);
  return packet;
}

}  // namespace zandro::proxy
