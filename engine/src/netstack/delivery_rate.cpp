#include "netstack/delivery_rate.h"

#include <algorithm>

namespace zandro::netstack {

DeliverySnapshot DeliveryRate::on_sent(Time now, uint32_t in_flight) {
  // With nothing in the network, the flight starts now (section 4.1.2.2).
  if (in_flight == 0) first_send_time_ = delivered_time_ = now;
  return DeliverySnapshot{delivered_, lost_, delivered_time_, first_send_time_, 0, app_limited_ != 0};
}

void DeliveryRate::on_delivered(const SentSegment& s, Time now, bool in_order, RateSample& rs) {
  delivered_ += s.length();
  delivered_time_ = now;
  rs.newly_acked += s.length();
  if (in_order && !s.retransmitted && (rs.rtt < Clock::duration::zero() || now - s.sent < rs.rtt))
    rs.rtt = now - s.sent;
  // The sample is taken from the most recently sent segment delivered.
  bool newest = !rs.has_data || s.sent > newest_sent_ || (s.sent == newest_sent_ && seq_gt(s.end, newest_end_));
  if (!newest) return;
  rs.has_data = true;
  rs.prior_delivered = s.snapshot.delivered;
  rs.tx_in_flight = s.snapshot.tx_in_flight;
  prior_lost_ = s.snapshot.lost;
  rs.app_limited = s.snapshot.app_limited;
  prior_time_ = s.snapshot.delivered_time;
  newest_first_send_ = s.snapshot.first_send_time;
  newest_sent_ = s.sent;
  newest_end_ = s.end;
  first_send_time_ = s.sent;
}

void DeliveryRate::finish(RateSample& rs, Clock::duration min_rtt) {
  // The bubble has left the network once data sent after it is delivered.
  if (app_limited_ != 0 && delivered_ > app_limited_) app_limited_ = 0;
  if (!rs.has_data) return;
  // Losses found while processing this acknowledgement count too.
  rs.lost = lost_ - prior_lost_;
  Clock::duration send_elapsed = newest_sent_ - newest_first_send_;
  Clock::duration ack_elapsed = delivered_time_ - prior_time_;
  rs.interval = std::max(send_elapsed, ack_elapsed);
  rs.delivered = delivered_ - rs.prior_delivered;
  // A sample over less than the least round trip comes from a spurious
  // retransmission or a compressed burst of acknowledgements: not reliable.
  if (rs.interval < min_rtt || rs.interval <= Clock::duration::zero()) return;
  rs.delivery_rate = static_cast<double>(rs.delivered) * 1e9 /
                     static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(rs.interval).count());
}

}  // namespace zandro::netstack
