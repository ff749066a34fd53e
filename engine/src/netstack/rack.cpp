#include "netstack/rack.h"

#include <algorithm>

namespace zandro::netstack {

namespace {
// Recoveries without a D-SACK after which a widened window shrinks back.
constexpr int reo_wnd_persist_rounds = 16;
// A segment's worth of delay the client may add to its acknowledgement of
// a lone segment (WCDelAckT).
constexpr auto worst_case_delayed_ack = std::chrono::milliseconds(200);
constexpr auto min_probe_timeout = std::chrono::milliseconds(10);
}  // namespace

void Rack::on_delivered(const SentSegment& s, Time now, Clock::duration min_rtt) {
  Clock::duration rtt = now - s.sent;
  // Without timestamps a resent segment's acknowledgement may be for the
  // original: believe it only when it cannot be (section 6.2, step 2).
  if (!s.retransmitted || rtt >= min_rtt) {
    rtt_ = rtt;
    if (sent_after(s.sent, s.end, xmit_ts_, end_seq_)) {
      xmit_ts_ = s.sent;
      end_seq_ = s.end;
    }
  }
  // Step 3: a segment delivered below the highest one reported, never
  // resent, arrived out of order.
  if (!fack_valid_ || seq_gt(s.end, fack_)) {
    fack_ = s.end;
    fack_valid_ = true;
  } else if (seq_lt(s.end, fack_) && !s.retransmitted) {
    reordering_seen_ = true;
  }
}

void Rack::on_dsack(uint32_t snd_una, uint32_t snd_nxt) {
  if (dsack_round_set_ && seq_ge(snd_una, dsack_round_)) dsack_round_set_ = false;
  // One widening a round trip however many D-SACKs it brings.
  if (dsack_round_set_) return;
  dsack_round_set_ = true;
  dsack_round_ = snd_nxt;
  ++reo_wnd_mult_;
  reo_wnd_persist_ = reo_wnd_persist_rounds;
}

void Rack::on_recovery_end() {
  if (reo_wnd_persist_ > 0 && --reo_wnd_persist_ == 0) reo_wnd_mult_ = 1;
}

Clock::duration Rack::reordering_window(bool in_recovery, uint32_t sacked_bytes, uint32_t mss, Clock::duration min_rtt,
                                        Clock::duration srtt) const {
  // Until reordering shows, a loss found in recovery or after three
  // segments were reported beyond it is taken at once.
  if (!reordering_seen_ && (in_recovery || sacked_bytes >= 3 * mss)) return Clock::duration::zero();
  // The window is at most SRTT, and SRTT is never below the least round trip
  // once there is one: taking the lesser first changes nothing then, and
  // keeps a least round trip not yet measured (the largest duration) from
  // overflowing the product once a D-SACK has widened the window.
  return std::min<Clock::duration>(reo_wnd_mult_ * std::min(min_rtt, srtt) / 4, srtt);
}

void Rack::on_resent(const SentSegment& s) {
  resent_.push_back(Resent{s.seq, s.sent});
}

void Rack::on_timeout(uint32_t snd_nxt) {
  scan_ = snd_nxt;
  scan_set_ = true;
  resent_.clear();
  resent_head_ = 0;
}

Clock::duration LossProbe::timeout(Clock::duration srtt, bool one_segment) {
  // On a path of almost no round trip, the timer's own slack.
  Clock::duration pto = std::max<Clock::duration>(2 * srtt, min_probe_timeout);
  if (one_segment) pto += worst_case_delayed_ack;
  return pto;
}

bool LossProbe::repaired_loss(uint32_t ack, const SackBlock* duplicate_report, bool duplicate_ack_without_sack) {
  if (!outstanding_) return false;
  if (seq_lt(ack, end_seq_)) return false;
  if (!retransmission_ || (duplicate_report != nullptr && duplicate_report->right == end_seq_)) {
    // New data delivered, or the resent segment arrived twice: nothing was
    // lost.
    outstanding_ = false;
    return false;
  }
  if (seq_gt(ack, end_seq_) || duplicate_ack_without_sack) {
    outstanding_ = false;
    return true;
  }
  return false;
}

}  // namespace zandro::netstack
