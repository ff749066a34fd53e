#pragma once

// What the connections of one stack share: the queue of packets toward the
// client, the chunk pool and the fixed settings.

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "netstack/byte_queue.h"

namespace zandro::netstack {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
inline constexpr Time never = Time::max();

struct Context {
  Context(uint16_t mtu, size_t output_capacity, size_t receive_capacity, size_t send_capacity)
      : pool(64),
        mtu(mtu),
        output_capacity(output_capacity),
        receive_capacity(receive_capacity),
        send_capacity(send_capacity) {}

  bool output_room() const { return output.size() < output_capacity; }
  // Drops the packet when the queue is full, as a full interface queue would.
  void emit(std::vector<uint8_t> packet) {
    if (output_room()) output.push_back(std::move(packet));
  }
  uint16_t next_ip_id() { return ip_id++; }
  // The largest segment data that fits one packet.
  uint16_t mss() const { return static_cast<uint16_t>(mtu - 40); }

  ChunkPool pool;
  std::deque<std::vector<uint8_t>> output;
  uint16_t mtu;
  size_t output_capacity;
  size_t receive_capacity;
  size_t send_capacity;
  uint16_t ip_id = 0;
};

}  // namespace zandro::netstack
