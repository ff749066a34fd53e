// Packets from a hostile client against the stack's core, mixed with the
// application's reads and writes and the passing of time. Most segments are
// built with valid checksums and sequence numbers near the live ones, so that
// the fuzzer reaches deep into the connection states. Nothing may crash, and
// memory must stay within the stack's bounds.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "netstack/core.h"
#include "netstack/tcp_segment.h"
#include "packet/bytes.h"
#include "packet/ipv4.h"

namespace {

using namespace zandro::netstack;

constexpr uint32_t client_ip = 0x0a9b0008;
constexpr uint32_t server_ip = 0xcb007105;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  uint32_t u32() { return uint32_t{u16()} << 16 | u16(); }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::span<const uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Flow {
  uint32_t next_seq = 0;  // the client's
  uint32_t stack_next = 0;
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "stack bound broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Settings settings;
  settings.mtu = static_cast<uint16_t>(68 + in.u16() % 1500);
  settings.output_queue = 64;
  settings.udp_input_queue = 8;
  settings.tcp_input_queue = 8;
  settings.tcp_receive_buffer = 1024 + in.u16() % 65536;
  settings.tcp_send_buffer = 1024 + in.u16() % 65536;
  settings.tcp_max_buffer = 4 * std::max(settings.tcp_receive_buffer, settings.tcp_send_buffer);
  Core core(settings, {1, 2});
  Time now = Time{} + std::chrono::hours(1);
  std::map<uint16_t, Flow> flows;  // by client port
  std::vector<uint32_t> accepted;
  std::vector<uint8_t> buffer(70000);

  auto drain = [&] {
    while (auto p = core.pop_output(now)) {
      auto ip = zandro::packet::parse_ipv4(*p);
      check(ip.has_value(), "malformed output");
      if (ip->protocol != zandro::packet::protocol_tcp) continue;
      check(p->size() <= settings.mtu, "segment over the MTU");
      auto s = parse_tcp(std::span<const uint8_t>(*p).subspan(ip->header_length), ip->source, ip->destination);
      check(s.has_value(), "malformed segment");
      Flow& f = flows[s->destination_port];
      if (s->has(tcp_flag::syn) || seq_gt(s->seq + s->length(), f.stack_next)) f.stack_next = s->seq + s->length();
    }
  };

  for (int step = 0; step < 400 && !in.empty(); ++step) {
    uint8_t op = in.u8();
    switch (op % 10) {
      case 0: {  // raw bytes as a packet
        core.input(in.bytes(in.u16() % 2048), now);
        break;
      }
      case 1:
      case 2:
      case 3: {  // a well-formed segment near the live sequence numbers
        uint16_t port = static_cast<uint16_t>(1000 + in.u8() % 4);
        Flow& f = flows[port];
        uint8_t flags = in.u8() & 0x3f;
        int16_t seq_delta = static_cast<int16_t>(in.u16());
        int16_t ack_delta = static_cast<int16_t>(in.u16());
        TcpHeader h{client_ip, server_ip, port, 443, 0, 0, flags, in.u16()};
        h.seq = (op & 0x80) ? in.u32() : f.next_seq + static_cast<uint32_t>(seq_delta % 256);
        h.ack = f.stack_next + static_cast<uint32_t>(ack_delta % 256);
        TcpOptions options;
        uint8_t o = in.u8();
        if (o & 1) options.add_mss(in.u16());
        if (o & 2) options.add_window_scale(in.u8());
        if (o & 4) options.add_sack_permitted();
        if (o & 8) {  // SACK blocks around what the stack sent, D-SACKs among them
          std::array<SackBlock, 3> blocks{};
          size_t count = 1 + in.u8() % blocks.size();
          for (size_t b = 0; b < count; ++b) {
            uint32_t left = f.stack_next - in.u16();
            blocks[b] = {left, left + in.u16() % 4096};
          }
          options.add_sack(std::span<const SackBlock>(blocks).first(count));
        }
        auto payload = in.bytes(in.u16() % 3000);
        if (flags & tcp_flag::syn) f.next_seq = h.seq + 1;
        if (h.seq == f.next_seq)
          f.next_seq += static_cast<uint32_t>(payload.size()) + ((flags & tcp_flag::fin) ? 1 : 0);
        core.input(build_tcp_packet(h, options, payload, 0), now);
        break;
      }
      case 4: {  // time passes
        now += std::chrono::milliseconds(in.u16()) * (1 + (in.u8() % 8));
        core.run_timers(now);
        break;
      }
      case 5: {
        if (auto a = core.pop_accepted()) accepted.push_back(a->id);
        break;
      }
      case 6: {
        if (accepted.empty()) break;
        uint32_t id = accepted[in.u8() % accepted.size()];
        auto r = core.read(id, std::span<uint8_t>(buffer).first(in.u16() % buffer.size()), now);
        check(r.bytes <= buffer.size(), "read past the buffer");
        break;
      }
      case 7: {
        if (accepted.empty()) break;
        uint32_t id = accepted[in.u8() % accepted.size()];
        core.write(id, std::span<const uint8_t>(buffer).first(in.u16() % buffer.size()), now);
        break;
      }
      case 8: {
        if (accepted.empty()) break;
        size_t index = in.u8() % accepted.size();
        uint32_t id = accepted[index];
        switch (in.u8() % 3) {
          case 0: core.shutdown_write(id, now); break;
          case 1: core.abort(id); break;
          default:
            core.release(id, now);
            accepted.erase(accepted.begin() + static_cast<ptrdiff_t>(index));
            break;
        }
        break;
      }
      default: {
        auto payload = in.bytes(in.u16() % 2000);
        core.send_datagram(payload, {server_ip, 53}, {client_ip, 5353});
        break;
      }
    }
    check(core.output_size() <= settings.output_queue, "output queue over its bound");
    check(core.pending_count() <= settings.tcp_input_queue, "pending connections over their bound");
    size_t memory = core.connection_memory();
    // The send and receive buffers, and the records of the segments out,
    // which may cost as much as the send buffer.
    size_t per_connection = 3 * settings.tcp_max_buffer + 3 * chunk_size + 70000;
    check(memory <= core.connection_count() * per_connection, "connection memory over its bound");
    if (in.u8() & 1) drain();
  }
  for (uint32_t id : accepted) core.release(id, now);
  return 0;
}
