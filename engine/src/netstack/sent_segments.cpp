#include "netstack/sent_segments.h"

#include <algorithm>

namespace zandro::netstack {

namespace {
constexpr size_t initial_capacity = 16;
}

void SentSegments::grow() {
  size_t capacity = ring_ ? 2 * (mask_ + 1) : initial_capacity;
  // Records come with the data the send buffer already took, within the
  // budget or as its base: charged whatever the limit.
  pool_->charge((capacity - (ring_ ? mask_ + 1 : 0)) * sizeof(SentSegment), false);
  auto bigger = std::make_unique<SentSegment[]>(capacity);
  for (size_t i = 0; i < count_; ++i) bigger[i] = (*this)[i];
  ring_ = std::move(bigger);
  mask_ = capacity - 1;
  head_ = 0;
}

void SentSegments::push(const SentSegment& segment) {
  if (!ring_ || count_ == mask_ + 1) grow();
  ring_[(head_ + count_) & mask_] = segment;
  ++count_;
  in_flight_ += segment.length();
}

size_t SentSegments::find(uint32_t seq) const {
  // The first segment that ends after `seq`; it holds `seq` if it starts at
  // or before it.
  size_t low = 0;
  size_t high = count_;
  while (low < high) {
    size_t middle = (low + high) / 2;
    if (seq_le((*this)[middle].end, seq)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low < count_ && seq_le((*this)[low].seq, seq)) return low;
  return count_;
}

void SentSegments::split(size_t i, uint32_t at) {
  if (count_ == mask_ + 1) grow();
  // Shift the later records up by one to make room after segment i.
  for (size_t k = count_; k > i + 1; --k) (*this)[k] = (*this)[k - 1];
  ++count_;
  SentSegment& first = (*this)[i];
  SentSegment& second = (*this)[i + 1];
  second = first;
  first.end = at;
  second.seq = at;
}

void SentSegments::uncount(const SentSegment& s) {
  if (s.sacked) {
    sacked_ -= s.length();
  } else if (s.lost) {
    lost_ -= s.length();
  } else {
    in_flight_ -= s.length();
  }
}

void SentSegments::pop_front() {
  uncount((*this)[0]);
  head_ = (head_ + 1) & mask_;
  --count_;
}

void SentSegments::mark_sacked(SentSegment& s) {
  uncount(s);
  s.sacked = true;
  s.lost = false;
  sacked_ += s.length();
}

void SentSegments::mark_lost(SentSegment& s) {
  if (s.sacked || s.lost) return;
  in_flight_ -= s.length();
  s.lost = true;
  lost_ += s.length();
}

void SentSegments::renege(SentSegment& s) {
  if (!s.sacked) return;
  sacked_ -= s.length();
  s.sacked = false;
  in_flight_ += s.length();
}

void SentSegments::mark_resent(SentSegment& s, Time now, const DeliverySnapshot& snapshot) {
  uncount(s);
  s.sacked = false;
  s.lost = false;
  s.retransmitted = true;
  s.sent = now;
  s.snapshot = snapshot;
  in_flight_ += s.length();
}

void SentSegments::clear() {
  if (ring_) pool_->refund((mask_ + 1) * sizeof(SentSegment));
  ring_.reset();
  mask_ = head_ = count_ = 0;
  in_flight_ = sacked_ = lost_ = 0;
}

}  // namespace zandro::netstack
