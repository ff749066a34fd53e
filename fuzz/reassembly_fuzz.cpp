// Fragment reassembly and fragmentation on arbitrary packets. The input is a
// sequence of records, each a control byte, a 16-bit length, a 16-bit MTU and
// that many packet bytes; all go through one reassembler whose clock moves by
// the control byte's low six bits in half seconds. Bit 6 makes the packet's
// version and total length right, so that most records reach the fragment
// logic. Every packet the reassembler hands out must be well-formed and, when
// it was reassembled, carry a valid header checksum, no fragment flags and the
// bytes of the fragment that completed it. Every well-formed packet is also cut
// at the record's MTU; its fragments must fit the MTU and reassemble to it.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/fragment.h"
#include "packet/ipv4.h"
#include "packet/reassembler.h"

namespace {

using namespace zandro::packet;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool checksum_ok(std::span<const uint8_t> packet) {
  auto h = parse_ipv4(packet);
  return h && header_checksum_ok(packet, *h);
}

void check_pushed(std::span<const uint8_t> input, const Ipv4Header& in, const std::vector<uint8_t>& out) {
  auto h = parse_ipv4(out);
  if (!h) fail("a handed-out packet is malformed");
  if ((in.flags_and_offset & (flag_more_fragments | offset_mask)) == 0) {
    if (!std::ranges::equal(out, input)) fail("a whole packet came back changed");
    return;
  }
  if (!header_checksum_ok(out, *h)) fail("a reassembled packet's checksum is wrong");
  if (h->flags_and_offset != 0) fail("a reassembled packet keeps fragment flags");
  if (h->identification != in.identification || h->protocol != in.protocol || h->source != in.source ||
      h->destination != in.destination) {
    fail("a reassembled packet belongs to another key");
  }
  size_t offset = static_cast<size_t>(in.flags_and_offset & offset_mask) * 8;
  auto payload = input.subspan(in.header_length);
  if (h->header_length + offset + payload.size() > out.size() ||
      !std::ranges::equal(payload, std::span(out).subspan(h->header_length + offset, payload.size()))) {
    fail("a reassembled packet lost the bytes of its last fragment");
  }
}

void check_fragments(std::span<const uint8_t> input, const Ipv4Header& in, uint16_t mtu) {
  auto fragments = fragment(input, mtu);
  if (input.size() <= mtu) {
    if (fragments.size() != 1 || !std::ranges::equal(fragments[0], input)) fail("a packet that fits was changed");
    return;
  }
  size_t chunk = (mtu > in.header_length ? mtu - in.header_length : 0) / 8 * 8;
  if (chunk == 0) {
    if (!fragments.empty()) fail("fragments without room for payload");
    return;
  }
  size_t payload = input.size() - in.header_length;
  if (fragments.size() != (payload + chunk - 1) / chunk) fail("wrong number of fragments");
  for (const auto& f : fragments) {
    if (f.size() > mtu) fail("a fragment exceeds the MTU");
    if (!checksum_ok(f)) fail("a fragment's checksum is wrong");
  }

  Reassembler reassembler;
  std::optional<std::vector<uint8_t>> whole;
  for (auto it = fragments.rbegin(); it != fragments.rend(); ++it) {
    if (whole) fail("fragments completed early");
    whole = reassembler.push(*it);
  }
  if (!whole) fail("fragments did not reassemble");
  std::vector<uint8_t> expected(input.begin(), input.end());
  std::copy_n(fragments[0].begin() + 4, 2, expected.begin() + 4);
  set_length_and_fragment(expected, expected.size(), 0);
  if (*whole != expected) fail("fragments reassembled to another packet");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reassembler reassembler;
  auto now = std::chrono::steady_clock::time_point{};
  std::span<const uint8_t> rest(data, size);
  while (rest.size() >= 5) {
    uint8_t control = rest[0];
    size_t length = std::min<size_t>(load16(&rest[1]), rest.size() - 5);
    uint16_t mtu = load16(&rest[3]);
    std::vector<uint8_t> packet(rest.begin() + 5, rest.begin() + 5 + static_cast<ptrdiff_t>(length));
    rest = rest.subspan(5 + length);
    now += std::chrono::milliseconds(500) * (control & 0x3f);
    if ((control & 0x40) && packet.size() >= 4) {
      packet[0] = static_cast<uint8_t>(0x40 | (packet[0] & 0x0f));
      store16(&packet[2], static_cast<uint16_t>(packet.size()));
    }

    auto out = reassembler.push(packet, now);
    if (reassembler.pending() > Reassembler::max_entries) fail("more pending packets than allowed");
    auto in = parse_ipv4(packet);
    if (!in) {
      if (out) fail("a malformed packet was taken");
      continue;
    }
    if (out) check_pushed(packet, *in, *out);
    check_fragments(packet, *in, mtu);
  }
  return 0;
}
