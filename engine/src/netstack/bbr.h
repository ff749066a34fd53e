#pragma once

// BBR congestion control, as draft-ietf-ccwg-bbr describes it: a model of
// the path (its bottleneck bandwidth from delivery-rate samples, its round
// trip from the least recent sample) sets the pacing rate and the window,
// instead of each loss halving the window. A state machine probes the model:
// Startup doubles the rate each round trip until the delivery rate stops
// growing, Drain empties the queue that left, and ProbeBW cycles through
// sending a little slower (DOWN), at the rate (CRUISE), refilling the pipe
// (REFILL) and a little faster (UP); ProbeRTT briefly cuts the flight to
// see the round trip without a queue.
//
// Losses shape the model as in BBRv3 (section 5.5.10): a probe whose losses
// pass BBR.LossThresh sets the long-term bound on the flight, and outside
// probing a round's losses bring the short-term bounds down toward what the
// round delivered. Unlike the draft, which moves the short-term bounds for
// any loss in a round, a round counts only when its losses pass the same
// threshold, and (with SACK) number at least as many segments as Startup
// wants loss events: random loss of a few per thousand, or a few per hundred
// on a short round, then leaves the rate alone as BBRv1 does, while the
// losses of a queue that overflows, which are the congestion the bounds are
// for, still bring them down.
//
// A loss-based flow sharing the bottleneck keeps its queue full. At each
// overflow the bounds above come down only toward what the round delivered,
// which behind a full queue is about all this flow sent: they barely move,
// and this flow keeps what the other gives up. Such losses come as runs of
// segments adjacent in sequence (a full drop-tail queue drops every packet
// that reaches it) while the round trip stays well above its minimum;
// random loss comes as single segments and leaves the round trip alone. A
// round with more runs than chance explains, behind such a queue, brings
// the rate and the flight down by beta, as the other flow's window comes
// down, and each probe for bandwidth gives back only a step of it.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "netstack/context.h"
#include "netstack/delivery_rate.h"
#include "netstack/sent_segments.h"

namespace zandro::netstack {

class Bbr {
 public:
  enum class State { startup, drain, probe_bw_down, probe_bw_cruise, probe_bw_refill, probe_bw_up, probe_rtt };

  // What the connection knows when an acknowledgement has been processed.
  struct Ack {
    const RateSample& rs;
    uint64_t delivered;  // C.delivered
    uint64_t lost;       // C.lost
    uint32_t inflight;   // C.inflight
    bool in_recovery;
    Time now;
  };

  Bbr(uint32_t mss, uint32_t initial_cwnd, bool selective_acks, uint64_t seed, Clock::duration srtt, Time now);

  // Section 5.2.3; `rate` is told when ProbeRTT wants the samples it causes
  // marked as application-limited.
  void on_ack(const Ack& ack, DeliveryRate& rate);
  // Section 5.2.2, before a segment leaves.
  void on_transmit(uint32_t inflight, bool app_limited, Time now);
  // Section 5.5.10.2, for each segment taken as lost; `lost` is C.lost with
  // it counted.
  void on_lost(const SentSegment& s, uint64_t lost, uint64_t delivered, Time now);
  // A loss found without a segment to name (a tail loss probe repaired it).
  void on_loss_event(uint64_t delivered);
  void on_enter_fast_recovery();
  void on_enter_timeout(uint32_t inflight);
  void on_exit_recovery();
  // Section 5.5.11: the last recovery was spurious.
  void on_spurious_loss();
  // The sender filled the window (C.is_cwnd_limited).
  void on_cwnd_limited() { cwnd_limited_in_round_ = true; }

  uint32_t cwnd() const { return static_cast<uint32_t>(std::min<uint64_t>(cwnd_, UINT32_MAX / 2)); }
  double pacing_rate() const { return pacing_rate_; }  // bytes a second
  uint32_t send_quantum() const { return send_quantum_; }

  // For tests.
  State state() const { return state_; }
  double max_bw() const { return max_bw_; }
  double bw() const { return bw_; }
  Clock::duration min_rtt() const { return min_rtt_; }
  uint64_t inflight_longterm() const { return inflight_longterm_; }

 private:
  static constexpr uint64_t infinite = std::numeric_limits<uint64_t>::max();
  static constexpr double infinite_bw = std::numeric_limits<double>::infinity();

  // Windowed maximum over two slots of virtual time (cycles or rounds).
  struct MaxFilter {
    double value[2] = {0, 0};
    uint64_t slot[2] = {0, 0};
    double update(double sample, uint64_t time, uint64_t length);
  };

  bool in_probe_bw() const {
    return state_ == State::probe_bw_down || state_ == State::probe_bw_cruise || state_ == State::probe_bw_refill ||
           state_ == State::probe_bw_up;
  }
  bool probing_bw() const {
    return state_ == State::startup || state_ == State::probe_bw_refill || state_ == State::probe_bw_up;
  }
  bool cwnd_limited() const { return cwnd_limited_in_round_ || cwnd_limited_last_round_; }

  // Section 5.3.1-5.3.2.
  void enter_startup();
  void reset_full_bw();
  void check_full_bw_reached(const RateSample& rs);
  void check_startup_done(const RateSample& rs);
  void check_startup_high_loss(const RateSample& rs);
  void enter_drain();
  void check_drain_done(uint32_t inflight, Time now);
  // Section 5.3.3.
  void enter_probe_bw(Time now);
  void start_probe_bw_down(Time now);
  void start_probe_bw_cruise() {
    state_ = State::probe_bw_cruise;
    pacing_gain_ = 1;
  }
  void start_probe_bw_refill();
  void start_probe_bw_up();
  void update_probe_bw_cycle_phase(const RateSample& rs, uint32_t inflight, Time now);
  bool is_time_to_probe_bw(Time now);
  void pick_probe_wait();
  bool is_reno_coexistence_probe_time() const;
  bool is_time_to_cruise(uint32_t inflight) const;
  bool is_time_to_go_down(uint32_t inflight);
  uint64_t inflight_with_headroom() const;
  void raise_inflight_longterm_slope();
  void probe_inflight_longterm_upward(const RateSample& rs);
  bool adapt_long_term_model(const RateSample& rs);
  // Section 5.3.4.
  void update_min_rtt(const RateSample& rs, Time now);
  void check_probe_rtt(const RateSample& rs, uint32_t inflight, Time now, DeliveryRate& rate);
  void handle_probe_rtt(uint32_t inflight, Time now, DeliveryRate& rate);
  void check_probe_rtt_done(Time now);
  void exit_probe_rtt(Time now);
  uint64_t probe_rtt_cwnd() const;
  // Section 5.5.
  void update_round(const RateSample& rs);
  void start_round() { next_round_delivered_ = delivered_; }
  void update_max_bw(const RateSample& rs);
  void update_ack_aggregation(const RateSample& rs, Time now);
  void update_latest_delivery_signals(const RateSample& rs);
  void advance_latest_delivery_signals(const RateSample& rs);
  void update_congestion_signals(const RateSample& rs, Time now);
  void note_queued_round(Time now);
  void reset_congestion_signals();
  void reset_short_term_model();
  void adapt_lower_bounds_from_congestion(Time now);
  bool is_inflight_too_high(uint64_t lost, uint64_t in_flight) const;
  bool is_queue_overflow(uint64_t lost, uint64_t sent) const;
  void handle_inflight_too_high(bool app_limited, uint64_t tx_in_flight, Time now);
  void note_loss(uint64_t delivered);
  void save_state_upon_loss();
  // Section 5.6.
  uint64_t target_inflight() const;
  uint64_t bdp(double bw, double gain) const;
  uint64_t bdp_multiple(double gain) const { return bdp(bw_, gain); }
  uint64_t quantization_budget(uint64_t cap) const;
  uint64_t inflight(double gain) const { return quantization_budget(bdp_multiple(gain)); }
  void set_pacing_rate_with_gain(double gain);
  void set_send_quantum();
  void set_cwnd(const RateSample& rs);
  void bound_cwnd_for_model();
  void save_cwnd();
  void restore_cwnd() { cwnd_ = std::max<uint64_t>(cwnd_, prior_cwnd_); }
  uint64_t next_random();

  const uint32_t mss_;
  const uint32_t initial_cwnd_;
  const bool selective_acks_;
  uint64_t random_state_;

  State state_ = State::startup;
  double pacing_gain_ = 1;
  double cwnd_gain_ = 2;
  uint64_t cwnd_;
  double pacing_rate_ = 0;
  uint32_t send_quantum_;
  uint64_t prior_cwnd_ = 0;
  bool in_recovery_ = false;
  uint64_t delivered_ = 0;  // C.delivered as last heard
  uint64_t lost_ = 0;       // C.lost as last heard
  uint64_t loss_round_lost_ = 0;
  uint64_t loss_round_delivered_start_ = 0;
  Time loss_round_start_time_{};

  // Rounds.
  uint64_t round_count_ = 0;
  bool round_start_ = false;
  uint64_t next_round_delivered_ = 0;
  bool cwnd_limited_in_round_ = false;
  bool cwnd_limited_last_round_ = false;
  bool idle_restart_ = false;

  // The model.
  MaxFilter max_bw_filter_;
  uint64_t cycle_count_ = 0;
  double max_bw_ = 0;
  double bw_shortterm_ = infinite_bw;
  double bw_queued_ = 0;  // the most a run of rounds behind a standing queue delivered since the probe; 0: none
  std::optional<std::pair<uint64_t, Time>> queued_since_;  // the delivery count and time their run began
  double bw_ = 0;
  Clock::duration min_rtt_ = Clock::duration::max();
  Time min_rtt_stamp_;
  bool min_rtt_expired_ = false;
  uint64_t inflight_longterm_ = infinite;
  uint64_t inflight_shortterm_ = infinite;
  uint64_t max_inflight_ = 0;
  MaxFilter extra_acked_filter_;
  double extra_acked_ = 0;
  Time extra_acked_interval_start_;
  uint64_t extra_acked_delivered_ = 0;

  // Congestion signals.
  double bw_latest_ = 0;
  uint64_t inflight_latest_ = 0;
  bool loss_round_start_ = false;
  uint64_t loss_round_delivered_ = 0;
  bool is_loss_in_round_ = false;
  int loss_events_in_round_ = 0;
  std::optional<uint32_t> last_lost_end_;  // of the segment last taken as lost
  uint64_t run_lost_ = 0;                  // bytes lost right behind a lost segment, this round
  Clock::duration round_min_rtt_ = Clock::duration::max();
  Clock::duration last_round_min_rtt_{};
  bool overflow_bounded_ = false;  // the short-term bounds are an overflow's

  // Startup.
  bool full_bw_reached_ = false;
  bool full_bw_now_ = false;
  double full_bw_ = 0;
  int full_bw_count_ = 0;
  uint64_t drain_start_round_ = 0;

  // ProbeBW.
  bool is_bw_probe_stopping_ = false;
  bool check_probe_loss_ = false;
  uint64_t bw_probe_up_acked_ = 0;
  uint64_t probe_up_acked_per_inc_ = infinite;
  int bw_probe_up_rounds_ = 0;
  uint64_t rounds_since_probe_up_ = 0;
  Clock::duration bw_probe_wait_{};
  Time cycle_stamp_{};
  bool prev_probe_too_high_ = false;
  bool prev_probe_precautionary_ = false;

  // Undo.
  State undo_state_ = State::startup;
  bool undo_set_ = false;
  double undo_bw_shortterm_ = 0;
  uint64_t undo_inflight_shortterm_ = 0;
  uint64_t undo_inflight_longterm_ = 0;

  // ProbeRTT.
  Time probe_rtt_done_stamp_{};
  bool probe_rtt_done_set_ = false;
  bool probe_rtt_round_done_ = false;
  uint64_t probe_rtt_cwnd_saved_ = infinite;
};

}  // namespace zandro::netstack
