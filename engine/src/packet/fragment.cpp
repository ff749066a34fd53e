#include "packet/fragment.h"

#include <algorithm>

#include "base/random.h"
#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/ipv4.h"

namespace zandro::packet {

void set_length_and_fragment(std::span<uint8_t> packet, size_t total_length, uint16_t flags_and_offset) {
  uint8_t* p = packet.data();
  store16(p + 2, static_cast<uint16_t>(total_length));
  store16(p + 6, flags_and_offset);
  store16(p + 10, 0);
  size_t header_length = size_t{p[0] & 0x0fu} * 4;
  store16(p + 10, internet_checksum(packet.first(header_length)));
}

std::vector<std::vector<uint8_t>> fragment(std::span<const uint8_t> packet, uint16_t mtu) {
  if (packet.size() <= mtu) return {std::vector<uint8_t>(packet.begin(), packet.end())};
  auto header = parse_ipv4(packet);
  if (!header) return {};
  size_t hl = header->header_length;
  size_t chunk = (mtu > hl ? mtu - hl : 0) & ~size_t{7};
  // A packet longer than the MTU always has payload once a chunk fits.
  if (chunk == 0) return {};
  // From the secure generator, so that nobody who sees earlier packets can
  // tell the next identification and send a fragment that joins this packet.
  auto identification = static_cast<uint16_t>(secure_random_u64());

  std::span<const uint8_t> payload = packet.subspan(hl);
  std::vector<std::vector<uint8_t>> fragments;
  fragments.reserve((payload.size() + chunk - 1) / chunk);
  for (size_t offset = 0; offset < payload.size(); offset += chunk) {
    size_t length = std::min(chunk, payload.size() - offset);
    std::vector<uint8_t>& out = fragments.emplace_back();
    out.reserve(hl + length);
    out.insert(out.end(), packet.begin(), packet.begin() + static_cast<ptrdiff_t>(hl));
    auto part = payload.subspan(offset, length);
    out.insert(out.end(), part.begin(), part.end());
    store16(out.data() + 4, identification);
    bool more = offset + length < payload.size();
    auto word = static_cast<uint16_t>(offset / 8 | (more ? flag_more_fragments : 0));
    set_length_and_fragment(out, out.size(), word);
  }
  return fragments;
}

}  // namespace zandro::packet
