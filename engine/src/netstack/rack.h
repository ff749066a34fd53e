#pragma once

// RACK-TLP loss detection (RFC 8985). RACK takes a segment as lost once a
// segment sent after it has been delivered and a reordering window has
// passed beyond the round trip since it left (sections 6.1-6.2): losses
// are found by time, however few segments follow them, and reordering
// within the window costs nothing. The window starts at a quarter of the
// least round trip once reordering has been seen and widens with the
// client's D-SACK reports of needless retransmissions (section 6.2, step
// 4). The tail loss probe (section 7) resends the last segment, or sends a
// new one, two round trips after the last send, so that a loss at the end
// of a flight is found by RACK rather than by the retransmission timeout.
//
// Scanning for losses looks only at segments that can still be lost: those
// sent once are in send-time order in the sequence space, so a cursor passes
// over each once; segments sent again are kept in the order they were resent.

#include <cstdint>
#include <vector>

#include "netstack/context.h"
#include "netstack/sent_segments.h"

namespace zandro::netstack {

class Rack {
 public:
  // Step 2 and 3 for one segment newly delivered; call in sequence order.
  void on_delivered(const SentSegment& s, Time now, Clock::duration min_rtt);
  // Step 4: an acknowledgement carried a D-SACK.
  void on_dsack(uint32_t snd_una, uint32_t snd_nxt);
  void on_recovery_end();
  // A lost segment was sent again.
  void on_resent(const SentSegment& s);
  // A retransmission timeout took every segment as lost; the cursor starts
  // again past them.
  void on_timeout(uint32_t snd_nxt);

  // Step 5: takes segments as lost through `lost(segment)`; the time the
  // reordering timer must fire to look again, `never` when nothing waits.
  template <class Lost>
  Time detect_loss(SentSegments& segments, uint32_t snd_una, Time now, Clock::duration reordering_window, Lost&& lost);
  // The reordering window (step 4).
  Clock::duration reordering_window(bool in_recovery, uint32_t sacked_bytes, uint32_t mss, Clock::duration min_rtt,
                                    Clock::duration srtt) const;
  bool has_rtt() const { return rtt_ >= Clock::duration::zero(); }

 private:
  // Whether a segment sent at t1 ending at e1 left after one sent at t2
  // ending at e2.
  static bool sent_after(Time t1, uint32_t e1, Time t2, uint32_t e2) { return t1 > t2 || (t1 == t2 && seq_gt(e1, e2)); }

  Time xmit_ts_{};
  uint32_t end_seq_ = 0;
  Clock::duration rtt_{-1};
  uint32_t fack_ = 0;
  bool fack_valid_ = false;
  bool reordering_seen_ = false;
  int reo_wnd_mult_ = 1;
  int reo_wnd_persist_ = 0;
  bool dsack_round_set_ = false;
  uint32_t dsack_round_ = 0;

  uint32_t scan_ = 0;  // segments sent once that end at or below this cannot be lost any more
  bool scan_set_ = false;
  struct Resent {
    uint32_t seq;
    Time sent;
  };
  std::vector<Resent> resent_;  // in the order they were resent
  size_t resent_head_ = 0;
};

template <class Lost>
Time Rack::detect_loss(SentSegments& segments, uint32_t snd_una, Time now, Clock::duration reordering_window,
                       Lost&& lost) {
  if (!has_rtt()) return never;
  Time timer = never;
  // A candidate sent before the newest delivered segment is lost once the
  // round trip and the window have passed since it left; a later one need
  // not be looked at, nor anything sent after it.
  auto check = [&](SentSegment& s) {
    if (!sent_after(xmit_ts_, end_seq_, s.sent, s.end)) return false;
    Time due = s.sent + rtt_ + reordering_window;
    if (due <= now) {
      lost(s);
      return true;
    }
    timer = std::min(timer, due);
    return false;
  };
  if (!scan_set_ || seq_lt(scan_, snd_una)) {
    scan_ = snd_una;
    scan_set_ = true;
  }
  for (size_t i = segments.find(scan_); i < segments.size(); ++i) {
    SentSegment& s = segments[i];
    if (!s.sacked && !s.lost && !s.retransmitted && !check(s)) break;
    scan_ = s.end;
  }
  while (resent_head_ < resent_.size()) {
    const Resent& r = resent_[resent_head_];
    size_t i = segments.find(r.seq);
    bool candidate = i < segments.size() && segments[i].sent == r.sent && !segments[i].sacked && !segments[i].lost;
    if (candidate && !check(segments[i])) break;
    ++resent_head_;
  }
  if (resent_head_ == resent_.size()) {
    resent_.clear();
    resent_head_ = 0;
  }
  return timer;
}

// The tail loss probe's state (RFC 8985, section 7).
class LossProbe {
 public:
  // The probe timeout: two round trips, and room for a delayed
  // acknowledgement when a single segment is out (section 7.2).
  static Clock::duration timeout(Clock::duration srtt, bool one_segment);
  void on_probe(uint32_t end_seq, bool retransmission) {
    outstanding_ = true;
    end_seq_ = end_seq;
    retransmission_ = retransmission;
  }
  bool outstanding() const { return outstanding_; }
  // Section 7.4: whether the acknowledgement shows that the probe repaired
  // a loss, which congestion control must then hear of.
  bool repaired_loss(uint32_t ack, const SackBlock* duplicate_report, bool duplicate_ack_without_sack);
  void clear() { outstanding_ = false; }

 private:
  bool outstanding_ = false;
  uint32_t end_seq_ = 0;
  bool retransmission_ = false;
};

}  // namespace zandro::netstack
