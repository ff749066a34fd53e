#pragma once

// A network path for the stack's core on a fake clock: the stack's packets
// toward the client cross a bottleneck (a rate and a drop-tail queue of so
// many bytes), then random loss, then a one-way delay; a minimal client
// receives them, acknowledges every second segment (at once while it holds
// data beyond a hole, with SACK blocks, the newest first), and its
// acknowledgements come back after the same delay, or a little more. The
// application behind the stack writes as fast as the connection takes data.
// A test may drop chosen segments, or stand another flow's queue at the
// bottleneck.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "netstack/core.h"
#include "netstack/tcp_segment.h"
#include "packet/ipv4.h"
#include "scripted_peer.h"

namespace zandro::netstack::testing {

struct PathSettings {
  uint64_t bits_per_second = 20'000'000;
  Clock::duration one_way_delay = std::chrono::milliseconds(20);
  size_t queue_bytes = 256 * 1024;
  double loss = 0;      // after the bottleneck, each packet alike
  double ack_loss = 0;  // of the client's acknowledgements
  // Up to this much more delay on each acknowledgement, in order, as a busy
  // host or a link that batches them adds.
  Clock::duration ack_jitter{};
  uint64_t seed = 1;
};

class PathSimulator {
 public:
  PathSimulator(Core& core, PathSettings settings)
      : core_(core), settings_(settings), peer_(core), random_(settings.seed) {}

  // Opens the connection through the path (the handshake sees its delay).
  uint32_t connect() {
    auto id = peer_.connect({}, 2 * settings_.one_way_delay);
    id_ = id.value_or(0);
    base_ = peer_.ack;
    return id_;
  }

  // Runs the transfer for `duration`, calling `each` after every event.
  template <class Each>
  void run(Clock::duration duration, Each&& each) {
    Time end = peer_.now + duration;
    fill();
    while (peer_.now < end) {
      Time next = std::min({core_.next_deadline(), next_arrival(), next_ack(), delayed_ack_, end});
      if (next < peer_.now) next = peer_.now;
      peer_.now = next;
      core_.run_timers(peer_.now);
      if (delayed_ack_ <= peer_.now) send_ack({});
      deliver_acks();
      take_output();
      receive_arrivals();
      fill();
      take_output();
      each();
    }
  }
  void run(Clock::duration duration) {
    run(duration, [] {});
  }

  // Of the next data segments past the bottleneck, `count` are lost, one in
  // every `spacing`: 1 drops them back to back, as a full queue does.
  void drop_next(int count, int spacing) {
    drop_left_ = count;
    drop_spacing_ = spacing;
    drop_skip_ = 0;
  }

  // From now on another flow keeps `bytes` waiting in the bottleneck's
  // queue ahead of this one's, as a loss-based flow that fills it does: a
  // longer round trip and less room. (Its share of the rate is left out.)
  void hold_standing_queue(size_t bytes) { standing_queue_bytes_ = bytes; }

  Time now() const { return peer_.now; }
  uint32_t id() const { return id_; }
  // Bytes the client received in order.
  uint64_t delivered() const { return delivered_; }
  // The queueing delay at the bottleneck right now.
  Clock::duration queue_delay() const { return link_free_ > peer_.now ? link_free_ - peer_.now : Clock::duration{}; }
  uint64_t dropped_at_queue() const { return dropped_at_queue_; }
  uint64_t lost_at_random() const { return lost_at_random_; }
  // Data segments the stack sent, new or again.
  uint64_t data_segments() const { return data_segments_; }
  uint64_t bytes_sent() const { return bytes_sent_; }

 private:
  struct InFlight {
    Time at;
    std::vector<uint8_t> packet;
  };

  Time next_arrival() const { return arrivals_.empty() ? never : arrivals_.front().at; }
  Time next_ack() const { return acks_.empty() ? never : acks_.front().at; }

  void fill() {
    static const std::vector<uint8_t> block = pattern(size_t{1} << 16);
    while (core_.write(id_, block, peer_.now).status == IoStatus::done) {
    }
  }

  void take_output() {
    while (auto packet = core_.pop_output(peer_.now)) {
      size_t size = packet->size();
      auto ip = packet::parse_ipv4(*packet);
      auto tcp = parse_tcp(std::span<const uint8_t>(*packet).subspan(ip->header_length), ip->source, ip->destination);
      if (!tcp->payload.empty()) {
        ++data_segments_;
        bytes_sent_ += tcp->payload.size();
      }
      // Drop-tail: the packet waits behind what the queue holds.
      Time start = std::max(link_free_, peer_.now);
      auto queued_bytes = static_cast<uint64_t>(std::chrono::duration<double>(start - peer_.now).count() *
                                                static_cast<double>(settings_.bits_per_second) / 8);
      if (queued_bytes + standing_queue_bytes_ + size > settings_.queue_bytes) {
        ++dropped_at_queue_;
        continue;
      }
      link_free_ = start + std::chrono::nanoseconds(size * 8 * 1'000'000'000 / settings_.bits_per_second);
      if (drop_left_ > 0 && !tcp->payload.empty()) {
        if (drop_skip_ == 0) {
          --drop_left_;
          drop_skip_ = drop_spacing_ - 1;
          continue;
        }
        --drop_skip_;
      }
      if (std::bernoulli_distribution(settings_.loss)(random_)) {
        ++lost_at_random_;
        continue;
      }
      auto standing = std::chrono::nanoseconds(standing_queue_bytes_ * 8 * 1'000'000'000 / settings_.bits_per_second);
      arrivals_.push_back(InFlight{link_free_ + standing + settings_.one_way_delay, std::move(*packet)});
    }
  }

  void deliver_acks() {
    while (!acks_.empty() && acks_.front().at <= peer_.now) {
      peer_.send_raw(acks_.front().packet);
      acks_.pop_front();
    }
  }

  void receive_arrivals() {
    while (!arrivals_.empty() && arrivals_.front().at <= peer_.now) {
      receive(arrivals_.front().packet);
      arrivals_.pop_front();
    }
  }

  void receive(const std::vector<uint8_t>& packet) {
    auto ip = packet::parse_ipv4(packet);
    auto tcp = parse_tcp(std::span<const uint8_t>(packet).subspan(ip->header_length), ip->source, ip->destination);
    if (!tcp || tcp->payload.empty()) return;
    // Offsets from the first byte, so that ordering ignores the wrap.
    uint32_t seq = tcp->seq - base_;
    uint32_t end = seq + static_cast<uint32_t>(tcp->payload.size());
    if (end <= rcv_nxt_ || covered(seq, end)) {
      send_ack(SackBlock{seq, end});
      return;
    }
    if (seq <= rcv_nxt_) {
      delivered_ += end - rcv_nxt_;
      rcv_nxt_ = end;
      // What was held beyond the hole follows.
      while (!held_.empty() && held_.begin()->first <= rcv_nxt_) {
        if (held_.begin()->second > rcv_nxt_) {
          delivered_ += held_.begin()->second - rcv_nxt_;
          rcv_nxt_ = held_.begin()->second;
        }
        held_.erase(held_.begin());
      }
      std::erase_if(recent_, [&](const SackBlock& b) { return b.right <= rcv_nxt_; });
      bool had_holes = filled_hole_pending_ || !held_.empty();
      filled_hole_pending_ = !held_.empty();
      if (had_holes || ++unacked_ >= 2) {
        send_ack({});
      } else if (delayed_ack_ == never) {
        delayed_ack_ = peer_.now + std::chrono::milliseconds(40);
      }
      return;
    }
    // Beyond a hole: hold it, merged with what touches it, and report it
    // first.
    uint32_t left = seq;
    uint32_t right = end;
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->first <= right && it->second >= left) {
        left = std::min(left, it->first);
        right = std::max(right, it->second);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    held_[left] = right;
    std::erase_if(recent_, [&](const SackBlock& b) { return left <= b.left && b.right <= right; });
    recent_.insert(recent_.begin(), SackBlock{left, right});
    filled_hole_pending_ = true;
    send_ack({});
  }

  bool covered(uint32_t seq, uint32_t end) const {
    auto it = held_.upper_bound(seq);
    if (it == held_.begin()) return false;
    --it;
    return it->first <= seq && end <= it->second;
  }

  void send_ack(std::optional<SackBlock> duplicate) {
    unacked_ = 0;
    delayed_ack_ = never;
    TcpOptions options;
    std::vector<SackBlock> blocks;
    if (duplicate) blocks.push_back(*duplicate);
    for (const SackBlock& b : recent_) {
      if (blocks.size() == 4) break;
      blocks.push_back(b);
    }
    for (SackBlock& b : blocks) b = {b.left + base_, b.right + base_};
    if (!blocks.empty()) options.add_sack(blocks);
    TcpHeader h{client_ip, server_ip, peer_.port(), server_port, peer_.seq, base_ + rcv_nxt_, tcp_flag::ack, 65535};
    if (std::bernoulli_distribution(settings_.ack_loss)(random_)) return;
    Time at = peer_.now + settings_.one_way_delay;
    if (settings_.ack_jitter > Clock::duration::zero()) {
      at += std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.ack_jitter).count())(random_));
      if (!acks_.empty()) at = std::max(at, acks_.back().at);
    }
    acks_.push_back(InFlight{at, build_tcp_packet(h, options, {}, 1)});
  }

  Core& core_;
  PathSettings settings_;
  ScriptedPeer peer_;
  std::mt19937_64 random_;
  uint32_t id_ = 0;
  Time link_free_{};
  std::deque<InFlight> arrivals_;
  std::deque<InFlight> acks_;
  // The client, in offsets from its first byte.
  uint32_t base_ = 0;
  uint32_t rcv_nxt_ = 0;
  std::map<uint32_t, uint32_t> held_;  // ranges beyond the hole
  std::vector<SackBlock> recent_;      // the newest first
  Time delayed_ack_ = never;
  bool filled_hole_pending_ = false;
  int unacked_ = 0;
  size_t standing_queue_bytes_ = 0;
  int drop_left_ = 0;
  int drop_spacing_ = 1;
  int drop_skip_ = 0;
  uint64_t delivered_ = 0;
  uint64_t dropped_at_queue_ = 0;
  uint64_t lost_at_random_ = 0;
  uint64_t data_segments_ = 0;
  uint64_t bytes_sent_ = 0;
};

}  // namespace zandro::netstack::testing
