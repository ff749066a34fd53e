#pragma once

// A client for the stack's core, scripted segment by segment, on a fake clock.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netstack/core.h"
#include "netstack/tcp_segment.h"
#include "packet/ipv4.h"

namespace zandro::netstack::testing {

inline constexpr uint32_t client_ip = 0x0a9b0008;  // 10.155.0.8
inline constexpr uint32_t server_ip = 0xcb007105;  // 203.0.113.5
inline constexpr uint16_t client_port = 40000;
inline constexpr uint16_t server_port = 443;

// One packet the stack sent, kept whole so that the parsed view stays valid.
struct Sent {
  std::vector<uint8_t> packet;
  packet::Ipv4Header ip{};
  TcpSegment tcp;
  bool has(uint8_t flag) const { return tcp.has(flag); }
  std::vector<uint8_t> data() const { return {tcp.payload.begin(), tcp.payload.end()}; }
};

struct SynOptions {
  std::optional<uint16_t> mss = 1460;
  std::optional<uint8_t> window_scale = 7;
  bool sack_permitted = true;
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(Core& core, uint16_t port = client_port) : core_(core), port_(port) {}

  Time now = Time{} + std::chrono::hours(1);
  uint32_t seq = 1000;  // the client's next sequence number
  uint32_t ack = 0;     // the next byte expected from the stack
  uint16_t window = 65535;
  uint8_t shift = 0;  // the window scale the client announced

  void send(uint8_t flags, std::span<const uint8_t> payload = {}, const TcpOptions& options = {},
            std::optional<uint32_t> at = std::nullopt) {
    TcpHeader h{client_ip, server_ip, port_, server_port, at.value_or(seq), ack, flags, window};
    auto p = build_tcp_packet(h, options, payload, 1);
    core_.input(p, now);
  }
  void send_raw(std::span<const uint8_t> packet) { core_.input(packet, now); }

  // Sends data at the current sequence number and advances it.
  void send_data(std::span<const uint8_t> payload, uint8_t extra_flags = 0) {
    send(static_cast<uint8_t>(tcp_flag::ack | extra_flags), payload);
    seq += static_cast<uint32_t>(payload.size());
  }
  void send_ack() { send(tcp_flag::ack); }
  void send_fin() {
    send(tcp_flag::ack | tcp_flag::fin);
    seq += 1;
  }

  // Every packet the stack has queued, in order.
  std::vector<Sent> take() {
    std::vector<Sent> out;
    while (auto p = core_.pop_output(now)) {
      Sent s;
      s.packet = std::move(*p);
      auto ip = packet::parse_ipv4(s.packet);
      if (ip && ip->protocol == packet::protocol_tcp) {
        s.ip = *ip;
        s.tcp = *parse_tcp(std::span<const uint8_t>(s.packet).subspan(ip->header_length), ip->source, ip->destination);
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // Opens a connection and returns the id the application would get; the
  // client's ACK comes `round_trip` after the SYN-ACK left.
  std::optional<uint32_t> connect(const SynOptions& o = {}, Clock::duration round_trip = {}) {
    TcpOptions options;
    if (o.mss) options.add_mss(*o.mss);
    if (o.window_scale) options.add_window_scale(*o.window_scale);
    if (o.sack_permitted) options.add_sack_permitted();
    shift = o.window_scale.value_or(0);
    send(tcp_flag::syn, {}, options);
    auto reply = take();
    if (reply.size() != 1 || !reply[0].has(tcp_flag::syn) || !reply[0].has(tcp_flag::ack)) return std::nullopt;
    syn_ack = reply[0];
    seq += 1;
    ack = reply[0].tcp.seq + 1;
    advance(round_trip);
    send_ack();
    auto accepted = core_.pop_accepted();
    if (!accepted) return std::nullopt;
    return accepted->id;
  }

  // Moves the clock and runs the stack's timers.
  void advance(Clock::duration d) {
    now += d;
    core_.run_timers(now);
  }

  // Acknowledges everything received so far.
  void ack_all(const std::vector<Sent>& sent) {
    for (const auto& s : sent) {
      uint32_t end = s.tcp.seq + s.tcp.length();
      if (seq_gt(end, ack)) ack = end;
    }
    send_ack();
  }

  Sent syn_ack;
  uint16_t port() const { return port_; }

 private:
  Core& core_;
  uint16_t port_;
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t salt = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + salt + (i >> 8));
  return v;
}

inline Settings test_settings() {
  return Settings{};
}

}  // namespace zandro::netstack::testing
