#include "netstack/bbr.h"

#include <algorithm>
#include <cmath>

namespace zandro::netstack {

namespace {

using namespace std::chrono_literals;

// Section 2 of the draft.
constexpr double startup_pacing_gain = 2.77;  // 4 ln 2: the rate doubles each round trip
constexpr double drain_pacing_gain = 0.5;
constexpr double default_cwnd_gain = 2;
constexpr double probe_up_pacing_gain = 1.25;
constexpr double probe_up_cwnd_gain = 2.25;
constexpr double probe_down_pacing_gain = 0.9;
constexpr double pacing_margin = 0.01;
constexpr double loss_thresh = 0.02;
constexpr double beta = 0.7;
constexpr double headroom = 0.15;
constexpr uint64_t min_pipe_segments = 4;
constexpr uint64_t max_bw_filter_len = 2;        // ProbeBW cycles
constexpr uint64_t extra_acked_filter_len = 10;  // rounds
constexpr int startup_full_loss_count = 6;
constexpr double probe_rtt_cwnd_gain = 0.5;
constexpr auto probe_rtt_duration = 200ms;
constexpr auto min_rtt_filter_len = 10s;
constexpr double full_bw_growth = 1.25;
constexpr int full_bw_rounds = 3;
constexpr uint64_t reno_rounds_bound = 63;
constexpr uint64_t max_send_quantum = uint64_t{64} * 1024;
// Segments a round may lose right behind another lost one, beyond what its
// loss rate makes likely by chance, before its losses count as a full queue.
constexpr double overflow_runs = 2;
// How far each probe for bandwidth lifts the bounds an overflow set.
constexpr double overflow_recovery = 1.2;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

double Bbr::MaxFilter::update(double sample, uint64_t time, uint64_t length) {
  // Slot 1 holds the newest time's maximum, slot 0 the maximum of the
  // window's older times; each covers `length / 2` of the window, at least one.
  uint64_t half = std::max<uint64_t>(length / 2, 1);
  if (time >= slot[1] + half) {
    value[0] = length > 1 && time < slot[1] + 2 * half ? value[1] : 0;
    slot[0] = slot[1];
    value[1] = 0;
    slot[1] = time;
  }
  value[1] = std::max(value[1], sample);
  return std::max(value[0], value[1]);
}

Bbr::Bbr(uint32_t mss, uint32_t initial_cwnd, bool selective_acks, uint64_t seed, Clock::duration srtt, Time now)
    : mss_(mss),
      initial_cwnd_(initial_cwnd),
      selective_acks_(selective_acks),
      random_state_(seed | 1),
      cwnd_(initial_cwnd),
      send_quantum_(2 * mss),
      loss_round_start_time_(now),
      min_rtt_stamp_(now),
      extra_acked_interval_start_(now) {
  if (srtt > Clock::duration::zero()) min_rtt_ = srtt;
  reset_congestion_signals();
  reset_short_term_model();
  reset_full_bw();
  // InitPacingRate: the initial window over the first round trip, at the
  // Startup gain.
  double nominal = initial_cwnd / seconds(srtt > Clock::duration::zero() ? srtt : Clock::duration(1ms));
  pacing_rate_ = startup_pacing_gain * nominal;
  set_send_quantum();
  enter_startup();
}

uint64_t Bbr::next_random() {
  // xorshift64*: enough to spread the probing of flows that start together.
  random_state_ ^= random_state_ >> 12;
  random_state_ ^= random_state_ << 25;
  random_state_ ^= random_state_ >> 27;
  return random_state_ * 0x2545f4914f6cdd1dULL;
}

// ---- Per acknowledgement (section 5.2.3) --------------------------------------

void Bbr::on_ack(const Ack& ack, DeliveryRate& rate) {
  const RateSample& rs = ack.rs;
  delivered_ = ack.delivered;
  lost_ = ack.lost;
  in_recovery_ = ack.in_recovery;
  if (rs.newly_lost > 0) ++loss_events_in_round_;
  update_latest_delivery_signals(rs);
  update_congestion_signals(rs, ack.now);
  if (rs.rtt >= Clock::duration::zero()) round_min_rtt_ = std::min(round_min_rtt_, rs.rtt);
  update_ack_aggregation(rs, ack.now);
  check_full_bw_reached(rs);
  check_startup_done(rs);
  check_drain_done(ack.inflight, ack.now);
  update_probe_bw_cycle_phase(rs, ack.inflight, ack.now);
  update_min_rtt(rs, ack.now);
  check_probe_rtt(rs, ack.inflight, ack.now, rate);
  advance_latest_delivery_signals(rs);
  bw_ = std::min(max_bw_, bw_shortterm_);
  if (bw_queued_ > 0) bw_ = std::min(bw_, bw_queued_);
  set_pacing_rate_with_gain(pacing_gain_);
  set_send_quantum();
  set_cwnd(rs);
}

// ---- Startup and Drain (sections 5.3.1-5.3.2) ----------------------------------

void Bbr::enter_startup() {
  state_ = State::startup;
  pacing_gain_ = startup_pacing_gain;
  cwnd_gain_ = default_cwnd_gain;
}

void Bbr::reset_full_bw() {
  full_bw_ = 0;
  full_bw_count_ = 0;
  full_bw_now_ = false;
}

void Bbr::check_full_bw_reached(const RateSample& rs) {
  if (full_bw_now_ || !round_start_ || rs.app_limited) return;
  // The plateau is looked for in the filtered maximum, as Linux's BBR does,
  // not in the round's one sample (section 5.3.1.2): behind a link that
  // batches acknowledgements one sample may be far off either way, and
  // each high one would restart the count.
  if (max_bw_ >= full_bw_ * full_bw_growth) {
    reset_full_bw();
    full_bw_ = max_bw_;
    return;
  }
  ++full_bw_count_;
  full_bw_now_ = full_bw_count_ >= full_bw_rounds;
  if (full_bw_now_) full_bw_reached_ = true;
}

void Bbr::check_startup_done(const RateSample& rs) {
  check_startup_high_loss(rs);
  if (state_ == State::startup && full_bw_reached_) enter_drain();
}

void Bbr::check_startup_high_loss(const RateSample& rs) {
  if (full_bw_reached_ || !loss_round_start_ || !in_recovery_) return;
  if (loss_events_in_round_ < startup_full_loss_count && selective_acks_) return;
  if (!is_inflight_too_high(rs.lost, rs.tx_in_flight)) return;
  undo_state_ = State::startup;
  undo_set_ = true;
  full_bw_reached_ = true;
  inflight_longterm_ = std::max(bdp_multiple(1), inflight_latest_);
}

void Bbr::enter_drain() {
  state_ = State::drain;
  pacing_gain_ = drain_pacing_gain;
  cwnd_gain_ = default_cwnd_gain;
  drain_start_round_ = round_count_;
}

void Bbr::check_drain_done(uint32_t inflight, Time now) {
  if (state_ == State::drain && (inflight <= this->inflight(1) || round_count_ > drain_start_round_ + 3)) {
    enter_probe_bw(now);
  }
}

// ---- ProbeBW (section 5.3.3) -----------------------------------------------------

void Bbr::enter_probe_bw(Time now) {
  cwnd_gain_ = default_cwnd_gain;
  start_probe_bw_down(now);
}

void Bbr::start_probe_bw_down(Time now) {
  reset_congestion_signals();
  bw_queued_ = 0;
  queued_since_.reset();
  probe_up_acked_per_inc_ = infinite;
  pick_probe_wait();
  cycle_stamp_ = now;
  is_bw_probe_stopping_ = true;
  start_round();
  state_ = State::probe_bw_down;
  pacing_gain_ = probe_down_pacing_gain;
  cwnd_gain_ = default_cwnd_gain;
}

void Bbr::start_probe_bw_refill() {
  // Bounds an overflow set are given back a step a probe, about as fast as
  // the loss-based flow that holds the queue takes back what it gave up;
  // lifted at once, they would let this flow take all of it each probe.
  if (overflow_bounded_ && inflight_shortterm_ != infinite && bw_shortterm_ * overflow_recovery < max_bw_) {
    bw_shortterm_ *= overflow_recovery;
    inflight_shortterm_ = static_cast<uint64_t>(static_cast<double>(inflight_shortterm_) * overflow_recovery);
  } else {
    reset_short_term_model();
  }
  bw_queued_ = 0;
  queued_since_.reset();
  bw_probe_up_rounds_ = 0;
  bw_probe_up_acked_ = 0;
  prev_probe_precautionary_ = false;
  is_bw_probe_stopping_ = false;
  start_round();
  state_ = State::probe_bw_refill;
  pacing_gain_ = 1;
  cwnd_gain_ = default_cwnd_gain;
}

void Bbr::start_probe_bw_up() {
  start_round();
  reset_full_bw();
  full_bw_ = max_bw_;
  state_ = State::probe_bw_up;
  pacing_gain_ = probe_up_pacing_gain;
  cwnd_gain_ = probe_up_cwnd_gain;
  raise_inflight_longterm_slope();
}

void Bbr::update_probe_bw_cycle_phase(const RateSample& rs, uint32_t inflight, Time now) {
  if (!full_bw_reached_) return;
  if (adapt_long_term_model(rs)) return;
  switch (state_) {
    case State::probe_bw_down:
      if (is_time_to_probe_bw(now)) return;
      if (is_time_to_cruise(inflight)) start_probe_bw_cruise();
      break;
    case State::probe_bw_cruise: is_time_to_probe_bw(now); break;
    case State::probe_bw_refill:
      // One round of refilling, then up.
      if (round_start_) {
        check_probe_loss_ = true;
        start_probe_bw_up();
      }
      break;
    case State::probe_bw_up:
      if (is_time_to_go_down(inflight)) {
        prev_probe_too_high_ = false;
        start_probe_bw_down(now);
      }
      break;
    default: break;
  }
}

bool Bbr::is_time_to_probe_bw(Time now) {
  if (now > cycle_stamp_ + bw_probe_wait_ || is_reno_coexistence_probe_time()) {
    start_probe_bw_refill();
    return true;
  }
  return false;
}

void Bbr::pick_probe_wait() {
  // Section 5.3.3.8: a random round (0 or 1) and 2-3 s of wall clock.
  rounds_since_probe_up_ = next_random() & 1;
  bw_probe_wait_ = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(2.0 + static_cast<double>(next_random() >> 11) * 0x1.0p-53));
}

bool Bbr::is_reno_coexistence_probe_time() const {
  uint64_t reno_rounds = target_inflight() / mss_;
  return rounds_since_probe_up_ >= std::min(reno_rounds, reno_rounds_bound);
}

bool Bbr::is_time_to_cruise(uint32_t inflight) const {
  if (inflight > inflight_with_headroom()) return false;
  if (inflight > quantization_budget(bdp(max_bw_, 1))) return false;
  return true;
}

bool Bbr::is_time_to_go_down(uint32_t inflight) {
  // Precautionary probing: the last probe went too high, stop at its edge.
  if (prev_probe_too_high_ && inflight >= inflight_longterm_) {
    prev_probe_precautionary_ = true;
    return true;
  }
  if (cwnd_limited() && cwnd_ >= inflight_longterm_) {
    // The rate is held by inflight_longterm, not the path: keep probing.
    reset_full_bw();
    full_bw_ = max_bw_;
  } else if (full_bw_now_) {
    return true;
  }
  return false;
}

uint64_t Bbr::inflight_with_headroom() const {
  if (inflight_longterm_ == infinite) return infinite;
  uint64_t room = std::max<uint64_t>(mss_, static_cast<uint64_t>(headroom * static_cast<double>(inflight_longterm_)));
  return std::max(inflight_longterm_ > room ? inflight_longterm_ - room : 0, min_pipe_segments * mss_);
}

void Bbr::raise_inflight_longterm_slope() {
  uint64_t growth_this_round = uint64_t{1} << bw_probe_up_rounds_;
  bw_probe_up_rounds_ = std::min(bw_probe_up_rounds_ + 1, 30);
  probe_up_acked_per_inc_ = std::max<uint64_t>(cwnd_ / growth_this_round, mss_);
}

void Bbr::probe_inflight_longterm_upward(const RateSample& rs) {
  if (!cwnd_limited() || cwnd_ < inflight_longterm_) return;
  bw_probe_up_acked_ += rs.newly_acked;
  if (bw_probe_up_acked_ >= probe_up_acked_per_inc_) {
    uint64_t delta = bw_probe_up_acked_ / probe_up_acked_per_inc_;
    bw_probe_up_acked_ -= delta * probe_up_acked_per_inc_;
    inflight_longterm_ += delta * mss_;
  }
  if (round_start_) raise_inflight_longterm_slope();
}

bool Bbr::adapt_long_term_model(const RateSample& rs) {
  if (is_bw_probe_stopping_ && round_start_) {
    // The samples of the last probe are all in.
    check_probe_loss_ = false;
    is_bw_probe_stopping_ = false;
    if (in_probe_bw() && !rs.app_limited) ++cycle_count_;
    if (in_probe_bw() && prev_probe_precautionary_ && !prev_probe_too_high_) {
      start_probe_bw_refill();
      return true;
    }
  }
  if (!is_inflight_too_high(rs.lost, rs.tx_in_flight)) {
    if (inflight_longterm_ == infinite) return false;
    if (rs.tx_in_flight > inflight_longterm_) inflight_longterm_ = rs.tx_in_flight;
    if (state_ == State::probe_bw_up) probe_inflight_longterm_upward(rs);
  }
  return false;
}

// ---- ProbeRTT (section 5.3.4) -------------------------------------------------------

void Bbr::update_min_rtt(const RateSample& rs, Time now) {
  min_rtt_expired_ = now > min_rtt_stamp_ + min_rtt_filter_len;
  if (min_rtt_expired_) probe_rtt_cwnd_saved_ = bdp_multiple(probe_rtt_cwnd_gain);
  if (rs.rtt >= Clock::duration::zero() && (rs.rtt < min_rtt_ || min_rtt_expired_)) {
    min_rtt_ = rs.rtt;
    min_rtt_stamp_ = now;
  }
}

void Bbr::check_probe_rtt(const RateSample& rs, uint32_t inflight, Time now, DeliveryRate& rate) {
  if (state_ != State::probe_rtt && min_rtt_expired_ && !idle_restart_) {
    save_cwnd();
    state_ = State::probe_rtt;
    pacing_gain_ = 1;
    cwnd_gain_ = probe_rtt_cwnd_gain;
    probe_rtt_done_set_ = false;
    is_bw_probe_stopping_ = true;
    start_round();
  }
  if (state_ == State::probe_rtt) handle_probe_rtt(inflight, now, rate);
  if (rs.delivered > 0) idle_restart_ = false;
}

void Bbr::handle_probe_rtt(uint32_t inflight, Time now, DeliveryRate& rate) {
  // The samples taken with the flight cut say nothing of the bandwidth.
  rate.mark_app_limited(inflight);
  if (!probe_rtt_done_set_ && inflight <= probe_rtt_cwnd()) {
    probe_rtt_done_stamp_ = now + probe_rtt_duration;
    probe_rtt_done_set_ = true;
    probe_rtt_round_done_ = false;
    start_round();
  } else if (probe_rtt_done_set_) {
    if (round_start_) probe_rtt_round_done_ = true;
    if (probe_rtt_round_done_) check_probe_rtt_done(now);
  }
}

void Bbr::check_probe_rtt_done(Time now) {
  if (probe_rtt_done_set_ && now > probe_rtt_done_stamp_) {
    min_rtt_stamp_ = now;
    restore_cwnd();
    exit_probe_rtt(now);
  }
}

void Bbr::exit_probe_rtt(Time now) {
  reset_short_term_model();
  if (full_bw_reached_) {
    start_probe_bw_down(now);
    start_probe_bw_cruise();
  } else {
    enter_startup();
  }
}

uint64_t Bbr::probe_rtt_cwnd() const {
  uint64_t cwnd = std::min(bdp_multiple(probe_rtt_cwnd_gain), probe_rtt_cwnd_saved_);
  return std::max(cwnd, min_pipe_segments * mss_);
}

// ---- The model (section 5.5) --------------------------------------------------------------

void Bbr::update_round(const RateSample& rs) {
  round_start_ = false;
  if (!rs.has_data || rs.prior_delivered < next_round_delivered_) return;
  start_round();
  ++round_count_;
  ++rounds_since_probe_up_;
  round_start_ = true;
  cwnd_limited_last_round_ = cwnd_limited_in_round_;
  cwnd_limited_in_round_ = false;
}

void Bbr::update_max_bw(const RateSample& rs) {
  update_round(rs);
  if (rs.delivery_rate > 0 && (rs.delivery_rate >= max_bw_ || !rs.app_limited)) {
    max_bw_ = max_bw_filter_.update(rs.delivery_rate, cycle_count_, max_bw_filter_len);
  }
}

void Bbr::update_ack_aggregation(const RateSample& rs, Time now) {
  // Section 5.5.9: data acknowledged beyond what the bandwidth explains
  // over the interval, the window's maximum kept as room in the window.
  double interval = seconds(now - extra_acked_interval_start_);
  double expected = bw_ * interval;
  if (static_cast<double>(extra_acked_delivered_) <= expected) {
    extra_acked_delivered_ = 0;
    extra_acked_interval_start_ = now;
    expected = 0;
  }
  extra_acked_delivered_ += rs.newly_acked;
  double extra = std::min(static_cast<double>(extra_acked_delivered_) - expected, static_cast<double>(cwnd_));
  uint64_t length = full_bw_reached_ ? extra_acked_filter_len : 1;
  extra_acked_ = extra_acked_filter_.update(std::max(extra, 0.0), round_count_, length);
}

void Bbr::update_latest_delivery_signals(const RateSample& rs) {
  loss_round_start_ = false;
  bw_latest_ = std::max(bw_latest_, rs.delivery_rate);
  inflight_latest_ = std::max(inflight_latest_, rs.delivered);
  if (rs.has_data && rs.prior_delivered >= loss_round_delivered_) {
    loss_round_delivered_ = delivered_;
    loss_round_start_ = true;
  }
}

void Bbr::advance_latest_delivery_signals(const RateSample& rs) {
  if (!loss_round_start_) return;
  bw_latest_ = rs.delivery_rate;
  inflight_latest_ = rs.delivered;
  loss_events_in_round_ = 0;
}

void Bbr::update_congestion_signals(const RateSample& rs, Time now) {
  update_max_bw(rs);
  if (!loss_round_start_) return;
  note_queued_round(now);
  adapt_lower_bounds_from_congestion(now);
  is_loss_in_round_ = false;
  loss_round_lost_ = lost_;
  loss_round_delivered_start_ = delivered_;
  loss_round_start_time_ = now;
  run_lost_ = 0;
  // A round in loss recovery may have no round-trip sample (Karn): the
  // last round's stands for it.
  if (round_min_rtt_ != Clock::duration::max()) last_round_min_rtt_ = round_min_rtt_;
  round_min_rtt_ = Clock::duration::max();
}

void Bbr::note_queued_round(Time now) {
  if (state_ != State::probe_bw_down && state_ != State::probe_bw_cruise) return;
  // Rounds in which every segment waited behind a queue kept the bottleneck
  // busy throughout, so what they delivered is the path's rate (or this
  // flow's share of it). The maximum of the per-acknowledgement samples is
  // not: acknowledgements that come back unevenly (a busy host, a link that
  // batches them) and a token bucket refilled while the link idled lift some
  // samples 5-20 % above the bottleneck, and the filter keeps the highest.
  // Draining at 0.9 of such an estimate barely drains, and cruising at it
  // fills a deep buffer until the window stops it, at twice the round trip
  // or more. The rate over the run of such rounds, where the jitter of its
  // ends counts less with each round, bounds the rate until the next probe;
  // its highest, so that rounds that delivered less while this flow drained
  // do not lower it further.
  Clock::duration rtt = round_min_rtt_;
  if (rtt == Clock::duration::max() || rtt < min_rtt_ + min_rtt_ / 4) {
    queued_since_.reset();
    return;
  }
  if (!queued_since_) queued_since_ = {loss_round_delivered_start_, loss_round_start_time_};
  double elapsed = seconds(now - queued_since_->second);
  if (elapsed > 0) bw_queued_ = std::max(bw_queued_, static_cast<double>(delivered_ - queued_since_->first) / elapsed);
}

void Bbr::reset_congestion_signals() {
  is_loss_in_round_ = false;
  loss_events_in_round_ = 0;
  bw_latest_ = 0;
  inflight_latest_ = 0;
}

void Bbr::reset_short_term_model() {
  bw_shortterm_ = infinite_bw;
  inflight_shortterm_ = infinite;
  overflow_bounded_ = false;
}

void Bbr::adapt_lower_bounds_from_congestion(Time now) {
  // Once a round, and not while probing: the round's losses bring the
  // short-term bounds down toward what the round delivered.
  if (probing_bw() || !is_loss_in_round_) return;
  // Only a round whose losses show congestion moves the bounds (see
  // is_inflight_too_high): random loss below the threshold leaves them.
  uint64_t lost = lost_ - loss_round_lost_;
  uint64_t sent = lost + (delivered_ - loss_round_delivered_start_);
  if (is_queue_overflow(lost, sent)) {
    // Behind a queue that a loss-based flow keeps full, the round delivers
    // about what this flow sends, so the bounds below would barely move and
    // this flow would keep whatever the other gives up at each overflow:
    // the rate and the flight come down by beta from what the round had,
    // as the other flow's window does.
    double elapsed = seconds(now - loss_round_start_time_);
    double rate = static_cast<double>(delivered_ - loss_round_delivered_start_) / std::max(elapsed, 1e-6);
    bw_shortterm_ = beta * std::min({bw_, bw_latest_, rate});
    inflight_shortterm_ = static_cast<uint64_t>(beta * static_cast<double>(std::min(cwnd_, inflight_latest_)));
    overflow_bounded_ = true;
    return;
  }
  if (!is_inflight_too_high(lost, sent)) return;
  if (bw_shortterm_ == infinite_bw) bw_shortterm_ = max_bw_;
  if (inflight_shortterm_ == infinite) inflight_shortterm_ = cwnd_;
  bw_shortterm_ = std::max(bw_latest_, beta * bw_shortterm_);
  inflight_shortterm_ =
      std::max(inflight_latest_, static_cast<uint64_t>(beta * static_cast<double>(inflight_shortterm_)));
}

bool Bbr::is_queue_overflow(uint64_t lost, uint64_t sent) const {
  if (!selective_acks_ || sent == 0) return false;
  // Only behind a queue this flow did not build: its own probe drains within
  // a round or two, while a loss-based flow keeps the queue it fills. Random
  // loss leaves the round trip alone.
  Clock::duration rtt = round_min_rtt_ != Clock::duration::max() ? round_min_rtt_ : last_round_min_rtt_;
  if (rtt < min_rtt_ + min_rtt_ / 2) return false;
  // A full drop-tail queue drops every packet that reaches it, whole bursts
  // of this flow's segments; random loss at rate p loses a segment right
  // behind a lost one about sent * p^2 times a round. Four times that and
  // two more random loss passes in well under one round in a thousand, at
  // any rate and flight.
  double segments = static_cast<double>(sent) / mss_;
  double p = static_cast<double>(lost) / static_cast<double>(sent);
  return static_cast<double>(run_lost_) / mss_ > 4 * segments * p * p + overflow_runs;
}

bool Bbr::is_inflight_too_high(uint64_t lost, uint64_t in_flight) const {
  if (!selective_acks_) return lost > 0;
  // Above the loss-rate threshold (section 5.5.10.2), and by as many
  // segments as Startup wants loss events (section 5.3.1.3): with a few
  // dozen segments a round, one or two random losses already pass 2 %.
  return static_cast<double>(lost) > static_cast<double>(in_flight) * loss_thresh &&
         lost >= startup_full_loss_count * uint64_t{mss_};
}

void Bbr::handle_inflight_too_high(bool app_limited, uint64_t tx_in_flight, Time now) {
  prev_probe_too_high_ = true;
  check_probe_loss_ = false;  // once a probe
  if (!app_limited) {
    inflight_longterm_ = std::max(tx_in_flight, static_cast<uint64_t>(static_cast<double>(target_inflight()) * beta));
  }
  if (state_ == State::probe_bw_up) {
    undo_state_ = State::probe_bw_up;
    undo_set_ = true;
    start_probe_bw_down(now);
  }
}

void Bbr::note_loss(uint64_t delivered) {
  if (!is_loss_in_round_) {
    loss_round_delivered_ = delivered;
    save_state_upon_loss();
  }
  is_loss_in_round_ = true;
}

void Bbr::on_lost(const SentSegment& s, uint64_t lost, uint64_t delivered, Time now) {
  note_loss(delivered);
  // Loss detection takes the segments of a run in sequence order.
  if (last_lost_end_ == s.seq) run_lost_ += s.length();
  last_lost_end_ = s.end;
  if (!check_probe_loss_) return;
  uint64_t lost_since = lost - s.snapshot.lost;
  if (!is_inflight_too_high(lost_since, s.snapshot.tx_in_flight)) return;
  // Where in this segment the loss rate crossed the threshold.
  double size = s.length();
  double inflight_prev = static_cast<double>(s.snapshot.tx_in_flight) - size;
  double lost_prev = static_cast<double>(lost_since) - size;
  double lost_prefix = (loss_thresh * inflight_prev - lost_prev) / (1 - loss_thresh);
  double at_loss = std::max(inflight_prev + lost_prefix, 0.0);
  handle_inflight_too_high(s.snapshot.app_limited, static_cast<uint64_t>(at_loss), now);
}

void Bbr::on_loss_event(uint64_t delivered) {
  note_loss(delivered);
}

void Bbr::save_state_upon_loss() {
  save_cwnd();
  undo_set_ = false;
  undo_bw_shortterm_ = bw_shortterm_;
  undo_inflight_shortterm_ = inflight_shortterm_;
  undo_inflight_longterm_ = inflight_longterm_;
}

void Bbr::on_enter_fast_recovery() {
  save_cwnd();
  save_state_upon_loss();
  in_recovery_ = true;
}

void Bbr::on_enter_timeout(uint32_t inflight) {
  save_cwnd();
  save_state_upon_loss();
  in_recovery_ = true;
  cwnd_ = uint64_t{inflight} + mss_;
  // A timeout takes the whole flight as lost, a run that says nothing of
  // the queue.
  run_lost_ = 0;
  last_lost_end_.reset();
}

void Bbr::on_exit_recovery() {
  in_recovery_ = false;
  restore_cwnd();
}

void Bbr::on_spurious_loss() {
  restore_cwnd();
  is_loss_in_round_ = false;
  loss_events_in_round_ = 0;
  run_lost_ = 0;
  reset_full_bw();
  bw_shortterm_ = std::max(bw_shortterm_, undo_bw_shortterm_);
  inflight_shortterm_ = std::max(inflight_shortterm_, undo_inflight_shortterm_);
  inflight_longterm_ = std::max(inflight_longterm_, undo_inflight_longterm_);
  if (undo_set_ && undo_state_ == State::startup && state_ != State::startup) {
    full_bw_reached_ = false;
    if (state_ != State::probe_rtt) enter_startup();
  } else if (undo_set_ && undo_state_ == State::probe_bw_up && state_ != State::probe_bw_up) {
    if (state_ != State::probe_rtt) start_probe_bw_refill();
  }
  undo_set_ = false;
}

// ---- Sending (sections 5.2.2, 5.4) --------------------------------------------------

void Bbr::on_transmit(uint32_t inflight, bool app_limited, Time now) {
  if (inflight != 0 || !app_limited) return;
  idle_restart_ = true;
  extra_acked_interval_start_ = now;
  if (in_probe_bw()) {
    set_pacing_rate_with_gain(1);
  } else if (state_ == State::probe_rtt) {
    check_probe_rtt_done(now);
  }
}

// ---- Control parameters (section 5.6) ----------------------------------------------------

uint64_t Bbr::target_inflight() const {
  return std::min(bdp_multiple(1), cwnd_);
}

uint64_t Bbr::bdp(double bw, double gain) const {
  if (min_rtt_ == Clock::duration::max()) return initial_cwnd_;
  return static_cast<uint64_t>(gain * bw * seconds(min_rtt_));
}

uint64_t Bbr::quantization_budget(uint64_t cap) const {
  // Offload: three quanta in the pipeline (section 5.5.8.1).
  cap = std::max<uint64_t>(cap, 3 * uint64_t{send_quantum_});
  cap = std::max(cap, min_pipe_segments * mss_);
  if (state_ == State::probe_bw_up) cap += 2 * uint64_t{mss_};
  return cap;
}

void Bbr::set_pacing_rate_with_gain(double gain) {
  double rate = gain * bw_ * (1 - pacing_margin);
  if (full_bw_reached_ || rate > pacing_rate_) pacing_rate_ = rate;
}

void Bbr::set_send_quantum() {
  uint64_t quantum = static_cast<uint64_t>(pacing_rate_ * 0.001);
  send_quantum_ = static_cast<uint32_t>(std::clamp<uint64_t>(quantum, 2 * uint64_t{mss_}, max_send_quantum));
}

void Bbr::set_cwnd(const RateSample& rs) {
  uint64_t cap = bdp_multiple(cwnd_gain_) + static_cast<uint64_t>(extra_acked_);
  max_inflight_ = quantization_budget(cap);
  if (full_bw_reached_) {
    cwnd_ = std::min(cwnd_ + rs.newly_acked, max_inflight_);
  } else if (cwnd_ < max_inflight_ || delivered_ < initial_cwnd_) {
    cwnd_ += rs.newly_acked;
  }
  cwnd_ = std::max(cwnd_, min_pipe_segments * mss_);
  if (state_ == State::probe_rtt) cwnd_ = std::min(cwnd_, probe_rtt_cwnd());
  bound_cwnd_for_model();
}

void Bbr::bound_cwnd_for_model() {
  uint64_t cap = infinite;
  if (in_probe_bw() && state_ != State::probe_bw_cruise) {
    cap = inflight_longterm_;
  } else if (state_ == State::probe_rtt || state_ == State::probe_bw_cruise) {
    cap = inflight_with_headroom();
  }
  cap = std::min(cap, inflight_shortterm_);
  cap = std::max(cap, min_pipe_segments * mss_);
  cwnd_ = std::min(cwnd_, cap);
}

void Bbr::save_cwnd() {
  if (!in_recovery_ && state_ != State::probe_rtt) {
    prior_cwnd_ = cwnd_;
  } else {
    prior_cwnd_ = std::max(prior_cwnd_, cwnd_);
  }
}

}  // namespace zandro::netstack
