#pragma once

// Delivery-rate estimation (draft-ietf-ccwg-bbr, section 4.1, after
// draft-cheng-iccrg-delivery-rate-estimation): each segment notes the
// connection's delivery count and times when it leaves; the acknowledgement
// that reports it delivered turns the difference into a rate sample over the
// longer of the time its flight took to send and the time it took to be
// acknowledged. Samples taken while the application had too little to send
// are marked, since they show the application's rate, not the path's.

#include <algorithm>
#include <cstdint>

#include "netstack/context.h"
#include "netstack/sent_segments.h"

namespace zandro::netstack {

// What one acknowledgement says of the path (the draft's RS).
struct RateSample {
  double delivery_rate = 0;  // bytes a second; 0: no sample
  Clock::duration interval{};
  uint64_t delivered = 0;        // bytes delivered over the interval
  uint64_t prior_delivered = 0;  // the delivery count when the newest segment left
  uint32_t tx_in_flight = 0;     // in the network when the newest segment left
  uint64_t lost = 0;             // lost between the newest segment's sending and now
  bool app_limited = false;
  uint32_t newly_acked = 0;  // delivered by this acknowledgement
  uint32_t newly_lost = 0;   // taken as lost while processing it
  // From the newest segment sent once and delivered in order; negative:
  // none. A segment reported by SACK may have overtaken the ones before it:
  // its round trip says how early it came, not how long the path is.
  Clock::duration rtt{-1};
  bool has_data = false;
};

class DeliveryRate {
 public:
  // A segment leaves; `in_flight` is the data in the network before it.
  DeliverySnapshot on_sent(Time now, uint32_t in_flight);
  // The segment `s` is reported delivered; `in_order` when by the
  // cumulative acknowledgement rather than SACK.
  void on_delivered(const SentSegment& s, Time now, bool in_order, RateSample& rs);
  void on_lost(uint32_t bytes) { lost_ += bytes; }
  // Completes the sample once every segment of an acknowledgement is in.
  void finish(RateSample& rs, Clock::duration min_rtt);
  // The sender has nothing to send while its windows would allow more
  // (section 4.1.2.4): the samples of the next round trip show the
  // application's rate.
  void mark_app_limited(uint32_t in_flight) { app_limited_ = std::max<uint64_t>(delivered_ + in_flight, 1); }
  bool app_limited() const { return app_limited_ != 0; }

  uint64_t delivered() const { return delivered_; }
  uint64_t lost() const { return lost_; }

 private:
  uint64_t delivered_ = 0;
  uint64_t lost_ = 0;
  Time delivered_time_{};
  Time first_send_time_{};
  uint64_t app_limited_ = 0;  // the delivery count that ends the limited phase; 0: not limited
  // The newest segment of the sample being built.
  Time newest_sent_{};
  uint32_t newest_end_ = 0;
  Time prior_time_{};
  uint64_t prior_lost_ = 0;
  Time newest_first_send_{};
};

}  // namespace zandro::netstack
