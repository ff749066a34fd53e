#pragma once

// The segments sent and not yet cumulatively acknowledged, in sequence order,
// each with what loss detection and delivery-rate estimation need to know of
// its last transmission: when it left, whether the client reported holding it
// (SACK), whether it was taken as lost, and the connection's delivery counts
// at the time it was sent. Keeps the byte counts the sender works with: data
// in the network (RFC 6675's pipe: sent, neither reported held nor taken as
// lost), data reported held, data lost and not yet sent again.
//
// The records sit in a ring that grows by doubling and is freed when empty,
// so that an idle connection holds none; the ring is on the stack's memory
// budget, as the bytes it describes are. Every operation that finds a record
// by sequence number is a binary search.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "netstack/byte_queue.h"
#include "netstack/context.h"
#include "netstack/tcp_segment.h"

namespace zandro::netstack {

// What the delivery-rate estimator notes of the connection when a segment
// leaves (draft-ietf-ccwg-bbr, section 4.1.2.2).
struct DeliverySnapshot {
  uint64_t delivered = 0;     // bytes delivered before it was sent
  uint64_t lost = 0;          // bytes taken as lost before it was sent
  Time delivered_time{};      // when `delivered` last grew
  Time first_send_time{};     // when the flight it belongs to began
  uint32_t tx_in_flight = 0;  // data in the network just after it was sent
  bool app_limited = false;   // sent while the application had too little to send
};

struct SentSegment {
  uint32_t seq = 0;
  uint32_t end = 0;  // one past its last byte; a FIN counts as one
  Time sent{};       // its last transmission
  DeliverySnapshot snapshot;
  bool sacked = false;
  bool lost = false;           // taken as lost and not sent again since
  bool retransmitted = false;  // sent more than once: no round-trip sample (Karn)
  uint32_t length() const { return end - seq; }
};

class SentSegments {
 public:
  explicit SentSegments(ChunkPool& pool) : pool_(&pool) {}
  SentSegments(const SentSegments&) = delete;
  SentSegments& operator=(const SentSegments&) = delete;
  ~SentSegments() { clear(); }

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  SentSegment& operator[](size_t i) { return ring_[(head_ + i) & mask_]; }
  const SentSegment& operator[](size_t i) const { return ring_[(head_ + i) & mask_]; }
  SentSegment& back() { return (*this)[count_ - 1]; }

  // A new segment after every one held; it counts as in the network.
  void push(const SentSegment& segment);
  // The index of the segment holding `seq`, or size() when none does.
  size_t find(uint32_t seq) const;
  // Cuts segment `i` in two at `at` (inside it); both keep its record.
  void split(size_t i, uint32_t at);
  // Drops the segments that end at or below `una`, calling `delivered` with
  // each one the client had not already reported, and trims one that `una`
  // falls inside.
  template <class Delivered>
  void acknowledge(uint32_t una, Delivered&& delivered);

  // State changes, which keep the byte counts.
  void mark_sacked(SentSegment& s);
  void mark_lost(SentSegment& s);
  // A reported segment the sender no longer trusts the report of.
  void renege(SentSegment& s);
  // Sent again: back in the network, no longer lost.
  void mark_resent(SentSegment& s, Time now, const DeliverySnapshot& snapshot);
  void clear();

  uint32_t in_flight() const { return in_flight_; }
  uint32_t sacked_bytes() const { return sacked_; }
  uint32_t lost_bytes() const { return lost_; }
  size_t memory() const { return ring_ ? (mask_ + 1) * sizeof(SentSegment) : 0; }

 private:
  void grow();
  void pop_front();
  void uncount(const SentSegment& s);

  ChunkPool* pool_;
  std::unique_ptr<SentSegment[]> ring_;
  size_t mask_ = 0;  // capacity - 1, a power of two less one
  size_t head_ = 0;
  size_t count_ = 0;
  uint32_t in_flight_ = 0;
  uint32_t sacked_ = 0;
  uint32_t lost_ = 0;
};

template <class Delivered>
void SentSegments::acknowledge(uint32_t una, Delivered&& delivered) {
  while (count_ > 0) {
    SentSegment& s = (*this)[0];
    if (seq_le(s.end, una)) {
      if (!s.sacked) delivered(s);
      pop_front();
      continue;
    }
    if (seq_lt(s.seq, una)) {
      // Acknowledged to inside the segment: the front part was delivered,
      // and what is left keeps its state.
      uint32_t part = una - s.seq;
      if (!s.sacked && !s.lost) in_flight_ -= part;
      if (s.sacked) sacked_ -= part;
      if (s.lost) lost_ -= part;
      s.seq = una;
    }
    break;
  }
  if (count_ == 0) clear();
}

}  // namespace zandro::netstack
