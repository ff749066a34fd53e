#pragma once

// What the connections of one stack share: the queue of packets toward the
// client, the chunk pool (and through it the memory budget) and the fixed
// settings.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "netstack/byte_queue.h"

namespace zandro::netstack {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
inline constexpr Time never = Time::max();

struct Context {
  Context(uint16_t mtu, size_t output_capacity, size_t receive_capacity, size_t send_capacity, size_t max_buffer,
          std::shared_ptr<MemoryBudget> budget)
      : pool(64, std::move(budget)),
        mtu(mtu),
        output_capacity(output_capacity),
        receive_capacity(receive_capacity),
        send_capacity(send_capacity),
        receive_max(std::clamp(max_buffer, receive_capacity, std::max(receive_capacity, max_window))),
        send_max(std::clamp(max_buffer, send_capacity, std::max(send_capacity, max_window))) {}

  // The largest window the largest window scale can announce.
  static constexpr size_t max_window = size_t{65535} << 14;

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
  // What each connection's buffers start with and may always hold, and what
  // they may grow to while the budget allows.
  size_t receive_capacity;
  size_t send_capacity;
  size_t receive_max;
  size_t send_max;
  uint16_t ip_id = 0;
};

}  // namespace zandro::netstack
