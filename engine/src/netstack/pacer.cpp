/*
 * Keeps a byte credit that grows with time: set() and may_send() bring it up to date, on_sent()
 * draws it down, and next_release() counts from the last refill.
 */
#include "netstack/pacer.h"

#include <algorithm>

namespace zandro::netstack {

namespace {
// The bucket's depth, in quanta.
constexpr double depth = 2;
}  // namespace

void Pacer::set(double rate, uint32_t quantum, Time now) {
  if (rate_ <= 0) {
    // Pacing starts with a quantum in hand.
    tokens_ = quantum;
    last_ = now;
  } else {
    // Time already past earns credit at the old rate, before rate_ changes.
    refill(now);
  }
  rate_ = rate;
  quantum_ = quantum;
  tokens_ = std::min(tokens_, depth * quantum_);
}

void Pacer::refill(Time now) {
  if (now <= last_) return;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(depth * quantum_, tokens_ + elapsed * rate_);
  last_ = now;
}

bool Pacer::may_send(Time now) {
  if (rate_ <= 0) return true;
  refill(now);
  return tokens_ > 0;
}

void Pacer::on_sent(uint32_t bytes) {
  if (rate_ > 0) tokens_ -= bytes;
}

// Needs a nonzero rate. With a quantum of 3000, 1000 tokens and 1,000,000 bytes a second, the
// answer is last_ plus 2 ms.
Time Pacer::next_release() const {
  double wait = (quantum_ - tokens_) / rate_;
  return last_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
}

}  // namespace zandro::netstack
