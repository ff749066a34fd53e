#pragma once

// Pacing: spreads a connection's segments at the congestion controller's
// rate instead of sending each window in one burst. The pacer is a token
// bucket that fills at the rate. A sender held back waits until the
// controller's send quantum is due (draft-ietf-ccwg-bbr, sections
// 5.6.2-5.6.3: about a millisecond of data at high rates, two segments at
// low ones), so that a connection wakes about once a quantum rather than
// once a segment; acknowledgements in between let out what has come due.
// The bucket holds two quanta: a timer that fires late (the stack's timers
// run on a busy event loop) then costs no rate, and idle time earns no
// more than that.

#include <cstdint>

#include "netstack/context.h"

namespace zandro::netstack {

class Pacer {
 public:
  // `rate` in bytes a second; 0 sends without pacing.
  void set(double rate, uint32_t quantum, Time now);
  // Whether a segment may leave now.
  bool may_send(Time now);
  void on_sent(uint32_t bytes);
  // When a quantum will be due, once sending was held back.
  Time next_release() const;
  double rate() const { return rate_; }

 private:
  void refill(Time now);

  double rate_ = 0;
  double quantum_ = 0;
  double tokens_ = 0;  // bytes that may leave; below zero after a segment larger than what was due
  Time last_{};
};

}  // namespace zandro::netstack
