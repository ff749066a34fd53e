// A client's datagrams on the exit relay's way in, as forward_from_peer takes
// them: the destination policy, the byte count, reassembly, and the stack the
// relay builds behind them, with its filter. The input is a sequence of
// records, each a control byte, a 16-bit length and that many datagram bytes.
// Control bit 7 ends a burst after the record; bit 6 makes the IPv4 header
// right (version, lengths, the client's source, the header checksum), bit 5
// also gives it a public destination and bit 4 a right TCP or UDP checksum,
// so that most records get past the policy and into the stack; the low
// nibble lets time pass first, in quarter seconds. A zero-length datagram is
// the client's close.
//
// Only datagrams the policy accepts may count, and every packet handed to the
// stack must be whole, from the client and allowed; the stack may only
// answer the client, within its MTU for TCP.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "netstack/core.h"
#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/ipv4.h"
#include "proxy/destination_policy.h"
#include "proxy/peer_intake.h"

namespace {

using namespace zandro;

// The tunnel address of the lab session the seeds come from.
constexpr uint32_t client_ip = 0x0a9b095f;  // 10.155.9.95
constexpr uint16_t mtu = 1350;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void fix_header(std::vector<uint8_t>& d, uint8_t control) {
  if (d.size() < 20) return;
  size_t header = std::clamp<size_t>((d[0] & 0x0f) * 4, 20, std::min<size_t>(60, d.size() / 4 * 4));
  d[0] = static_cast<uint8_t>(0x40 | header / 4);
  packet::store16(&d[2], static_cast<uint16_t>(d.size()));
  packet::store32(&d[12], client_ip);
  if (control & 0x20) packet::store32(&d[16], 0xcb007100 | d[19]);  // 203.0.113.0/24
  bool whole = (packet::load16(&d[6]) & (packet::flag_more_fragments | packet::offset_mask)) == 0;
  auto segment = std::span(d).subspan(header);
  size_t checksum_at = d[9] == packet::protocol_tcp ? 16 : d[9] == packet::protocol_udp ? 6 : 0;
  if ((control & 0x10) && whole && checksum_at != 0 && segment.size() >= checksum_at + 2) {
    packet::store16(&segment[checksum_at], 0);
    uint16_t sum = packet::transport_checksum(client_ip, packet::load32(&d[16]), d[9], segment);
    packet::store16(&segment[checksum_at], sum);
  }
  packet::store16(&d[10], 0);
  packet::store16(&d[10], packet::internet_checksum(std::span(d).first(header)));
}

void check_handed(std::span<const uint8_t> packet, const proxy::LocalAddresses& local) {
  auto h = packet::parse_ipv4(packet);
  if (!h) fail("a malformed packet was handed to the stack");
  if ((h->flags_and_offset & (packet::flag_more_fragments | packet::offset_mask)) != 0) {
    fail("a fragment was handed to the stack");
  }
  if (!proxy::is_allowed_packet(client_ip, net::IpAddress::v4(h->source), net::IpAddress::v4(h->destination), local)) {
    fail("a packet the policy refuses was handed to the stack");
  }
}

void drain(netstack::Core& core, netstack::Time now, std::vector<uint32_t>& accepted) {
  while (auto p = core.pop_output(now)) {
    auto h = packet::parse_ipv4(*p);
    if (!h) fail("the stack sent a malformed packet");
    if (h->destination != client_ip) fail("the stack sent a packet to someone else");
    if (h->protocol == packet::protocol_tcp && p->size() > mtu) fail("the stack sent a TCP segment over the MTU");
  }
  while (core.pop_datagram()) {
  }
  while (auto a = core.pop_accepted()) accepted.push_back(a->id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto local = proxy::LocalAddresses::fixed({{0xcb007100 | 7, 32}, {0xc0000200, 24}});
  auto counters = std::make_shared<ice::TrafficCounters>();
  proxy::PeerIntake intake(client_ip, local, counters);

  netstack::Settings settings;
  settings.mtu = mtu;
  settings.filters.emplace_back([&local](const net::IpAddress& source, const net::IpAddress& destination) {
    return proxy::is_allowed_packet(client_ip, source, destination, *local);
  });
  netstack::Core core(std::move(settings), {1, 2});
  auto now = netstack::Time{} + std::chrono::hours(1);
  std::vector<uint32_t> accepted;

  std::vector<ice::Datagram> burst;
  uint64_t accepted_bytes = 0;
  std::span<const uint8_t> rest(data, size);
  bool closed = false;
  while (!closed && rest.size() >= 3) {
    uint8_t control = rest[0];
    size_t length = std::min<size_t>(packet::load16(&rest[1]), rest.size() - 3);
    ice::Datagram datagram(rest.begin() + 3, rest.begin() + 3 + static_cast<ptrdiff_t>(length));
    rest = rest.subspan(3 + length);
    if (control & 0x40) fix_header(datagram, control);
    burst.push_back(std::move(datagram));
    bool last = rest.size() < 3;
    if (!(control & 0x80) && !last) continue;

    // What the intake should count: every accepted datagram before the close.
    for (const ice::Datagram& d : burst) {
      if (d.empty()) break;
      if (proxy::accepts_datagram(d, client_ip, *local)) accepted_bytes += d.size();
    }
    proxy::PeerIntake::Burst taken = intake.take(burst);
    if (counters->received.load() != accepted_bytes) fail("the count differs from the accepted datagrams");
    for (std::span<const uint8_t> packet : taken.packets) {
      check_handed(packet, *local);
      core.input(packet, now);
      if (!core.input_ready()) drain(core, now, accepted);
    }
    closed = taken.closed;
    burst.clear();
    now += std::chrono::milliseconds(250) * (control & 0x0f);
    core.run_timers(now);
    drain(core, now, accepted);
  }
  for (uint32_t id : accepted) core.release(id, now);
  return 0;
}
