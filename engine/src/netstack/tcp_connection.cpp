#include "netstack/tcp_connection.h"

#include <algorithm>

namespace zandro::netstack {

namespace {

constexpr uint32_t default_peer_mss = 536;
constexpr uint8_t max_shift = 14;
constexpr uint32_t initial_window_segments = 10;

uint8_t shift_for(size_t capacity) {
  uint8_t shift = 0;
  while (shift < max_shift && (capacity >> shift) > 65535) ++shift;
  return shift;
}

template <class D>
Clock::duration clamp_rto(D d) {
  return std::clamp<Clock::duration>(d, tcp_timing::min_rto, tcp_timing::max_rto);
}

}  // namespace

Connection::Connection(Context& context, const TcpSegment& syn, uint32_t iss, Time now)
    : context_(context),
      client_address_(syn.source_address),
      server_address_(syn.destination_address),
      client_port_(syn.source_port),
      server_port_(syn.destination_port),
      iss_(iss),
      snd_una_(iss),
      snd_nxt_(iss),
      snd_max_(iss),
      send_mss_(std::clamp<uint32_t>(syn.mss.value_or(default_peer_mss), 1, context.mss())),
      send_queue_(context.pool),
      snd_capacity_(context.send_capacity),
      send_grown_seq_(iss),
      cwnd_(initial_window_segments * send_mss_),
      recover_(iss),
      high_rxt_(iss),
      irs_(syn.seq),
      rcv_nxt_(syn.seq + 1),
      rcv_adv_(syn.seq + 1),
      receive_queue_(context.pool),
      reorder_(context.pool),
      rcv_capacity_(context.receive_capacity),
      syn_ack_at_(now) {
  if (syn.window_scale) {
    scaling_ = true;
    snd_shift_ = std::min(*syn.window_scale, max_shift);
    // The scale is fixed now, so it must reach the largest window the buffer
    // may grow to, not only the first.
    rcv_shift_ = shift_for(context.receive_max);
  }
  sack_ok_ = syn.sack_permitted;
  snd_wnd_ = syn.window;
  max_snd_wnd_ = snd_wnd_;
  snd_wl1_ = syn.seq;
  send_syn_ack();
  snd_nxt_ = snd_max_ = iss + 1;
  rto_deadline_ = now + rto_;
}

// ---- Output -----------------------------------------------------------------

uint16_t Connection::window_field() {
  size_t used = released_ ? 0 : receive_queue_.size();
  uint32_t space = rcv_capacity_ > used ? static_cast<uint32_t>(rcv_capacity_ - used) : 0;
  uint32_t edge = rcv_nxt_ + space;
  uint32_t advertised = seq_lt(rcv_adv_, rcv_nxt_) ? rcv_nxt_ : rcv_adv_;
  uint32_t furthest = seq_gt(edge, advertised) ? edge : advertised;
  // An announced edge is never taken back, and a small opening of a window
  // that is not closed is not worth announcing (silly window avoidance).
  uint32_t threshold = std::min<uint32_t>(static_cast<uint32_t>(rcv_capacity_ / 2), context_.mss());
  bool closed = advertised - rcv_nxt_ < threshold;
  if (seq_lt(edge, advertised) || (!closed && edge - advertised < threshold)) edge = advertised;
  uint32_t window = edge - rcv_nxt_;
  uint8_t shift = state_ == TcpState::syn_received ? 0 : rcv_shift_;
  // A scaled field rounds up only as far as the buffer has room. Past that it
  // rounds down: the edge it names may then fall short of the one before by
  // less than a unit, while data up to the furthest edge ever announced is
  // still taken (RFC 7323, appendix F). Rounding up regardless would push the
  // edge a little further at every acknowledgement, past the buffer.
  uint32_t field = (window + (1u << shift) - 1) >> shift;
  if (seq_gt(rcv_nxt_ + (field << shift), furthest)) field = window >> shift;
  field = std::min<uint32_t>(65535, field);
  uint32_t announced = rcv_nxt_ + (field << shift);
  rcv_adv_ = seq_gt(announced, advertised) ? announced : advertised;
  return static_cast<uint16_t>(field);
}

void Connection::send_syn_ack() {
  TcpOptions options;
  options.add_mss(context_.mss());
  if (scaling_) options.add_window_scale(rcv_shift_);
  if (sack_ok_) options.add_sack_permitted();
  TcpHeader h{server_address_,
              client_address_,
              server_port_,
              client_port_,
              iss_,
              rcv_nxt_,
              static_cast<uint8_t>(tcp_flag::syn | tcp_flag::ack),
              window_field()};
  context_.emit(build_tcp_packet(h, options, {}, context_.next_ip_id()));
}

uint32_t Connection::send_segment(uint32_t seq, size_t length, bool fin) {
  TcpOptions options;
  if (sack_ok_ && (dsack_ || !reorder_.empty())) {
    // A duplicate goes first (RFC 2883), then the held ranges.
    SackBlock blocks[4];
    size_t n = 0;
    if (dsack_) blocks[n++] = *dsack_;
    n += reorder_.sack_blocks(std::span<SackBlock>(blocks).subspan(n));
    // Options count against the MTU; at the smallest ones fewer blocks fit,
    // leaving room for some data.
    n = std::min<size_t>(n, (context_.mss() - 5) / 8);
    options.add_sack(std::span<const SackBlock>(blocks, n));
  }
  size_t room = context_.mss() - options.bytes().size();
  if (length > room) {
    length = room;
    fin = false;
  }
  uint8_t flags = tcp_flag::ack;
  if (fin) flags |= tcp_flag::fin;
  if (length > 0 && seq + length == data_end()) flags |= tcp_flag::psh;
  TcpHeader h{server_address_, client_address_, server_port_, client_port_, seq, rcv_nxt_, flags, window_field()};
  auto packet = start_tcp_packet(h, options, length, context_.next_ip_id());
  if (length > 0) send_queue_.copy_out(seq - snd_una_, {tcp_payload(packet), length});
  finish_tcp_packet(packet);
  context_.emit(std::move(packet));
  unacked_segments_ = 0;
  ack_deadline_ = never;
  dsack_.reset();
  return static_cast<uint32_t>(length) + (fin ? 1 : 0);
}

void Connection::send_ack() {
  send_segment(snd_nxt_, 0, false);
}

void Connection::send_challenge_ack(Time now) {
  if (now - challenge_window_ >= std::chrono::seconds(1)) {
    challenge_window_ = now;
    challenge_acks_ = 0;
  }
  if (challenge_acks_++ < tcp_timing::challenge_acks_per_second) send_ack();
}

void Connection::send_reset() {
  TcpHeader h{server_address_,
              client_address_,
              server_port_,
              client_port_,
              snd_nxt_,
              rcv_nxt_,
              static_cast<uint8_t>(tcp_flag::rst | tcp_flag::ack),
              0};
  context_.emit(build_tcp_packet(h, TcpOptions{}, {}, context_.next_ip_id()));
}

void Connection::transmit(Time now) {
  output_blocked_ = false;
  if (state_ == TcpState::syn_received || state_ == TcpState::closed || state_ == TcpState::time_wait) return;
  if (sack_recovering()) retransmit_lost(now);
  while (true) {
    uint32_t end = data_end();
    size_t unsent = seq_lt(snd_nxt_, end) ? end - snd_nxt_ : 0;
    bool fin_due = fin_queued_ && snd_nxt_ == fin_seq_;
    if (unsent == 0 && !fin_due) break;
    uint32_t in_flight = flight();
    // With SACK, what the client reports holding has left the network.
    uint32_t in_network = sack_ok_ && !scoreboard_.empty() ? pipe() : in_flight;
    size_t usable =
        std::min(snd_wnd_ > in_flight ? snd_wnd_ - in_flight : 0, cwnd_ > in_network ? cwnd_ - in_network : 0);
    size_t length = std::min<size_t>({unsent, send_mss_, usable});
    if (unsent > 0) {
      if (length == 0) break;
      // Sender silly window avoidance: a short segment only when it empties
      // the queue or nothing is in flight.
      if (length < send_mss_ && length < unsent && in_flight > 0) break;
    }
    if (!context_.output_room()) {
      output_blocked_ = true;
      break;
    }
    bool fin = fin_queued_ && length == unsent;
    uint32_t sent = send_segment(snd_nxt_, length, fin);
    if (!timing_ && snd_nxt_ == snd_max_ && length > 0) {
      timing_ = true;
      timed_seq_ = snd_nxt_;
      timed_at_ = now;
    }
    snd_nxt_ += sent;
    if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    if (rto_deadline_ == never) rto_deadline_ = now + rto_;
    if (fin && sent == length + 1) break;
  }
  bool waiting_for_window = seq_lt(snd_nxt_, data_end()) && snd_wnd_ == 0 && snd_una_ == snd_max_;
  if (waiting_for_window) {
    if (persist_deadline_ == never) persist_deadline_ = now + rto_;
  } else {
    persist_deadline_ = never;
    probes_ = 0;
    persist_backoff_ = 0;
  }
}

void Connection::retransmit_first() {
  if (!context_.output_room()) return;
  uint32_t sent = resend(snd_una_, snd_max_);
  if (seq_lt(high_rxt_, snd_una_ + sent)) high_rxt_ = snd_una_ + sent;
}

uint32_t Connection::resend(uint32_t seq, uint32_t right) {
  uint32_t end = seq_lt(data_end(), right) ? data_end() : right;
  size_t length = std::min<size_t>(seq_lt(seq, end) ? end - seq : 0, send_mss_);
  bool fin = fin_queued_ && seq + length == fin_seq_ && seq_lt(fin_seq_, right) && seq_gt(snd_max_, fin_seq_);
  if (length == 0 && !fin) return 0;
  timing_ = false;  // Karn: no sample from a byte sent twice
  if (undo_resent_ >= 0) ++undo_resent_;
  return send_segment(seq, length, fin);
}

void Connection::retransmit_lost(Time now) {
  while (pipe() + send_mss_ <= cwnd_) {
    uint32_t from = seq_lt(high_rxt_, snd_una_) ? snd_una_ : high_rxt_;
    auto hole = scoreboard_.next_hole(from, lost_edge());
    if (!hole) break;
    if (!context_.output_room()) {
      output_blocked_ = true;
      break;
    }
    uint32_t sent = resend(hole->left, hole->right);
    if (sent == 0) break;
    high_rxt_ = hole->left + sent;
    if (rto_deadline_ == never) rto_deadline_ = now + rto_;
  }
}

uint32_t Connection::lost_edge() const {
  // Few segments in flight cannot show deep reordering: past half of them
  // reported beyond a hole, it is lost.
  uint32_t in_flight_segments = flight() / send_mss_;
  uint32_t threshold = std::clamp(in_flight_segments / 2, tcp_timing::dup_threshold, dup_threshold_);
  uint32_t edge = scoreboard_.lost_edge(snd_una_, threshold, send_mss_);
  if (after_timeout_ && seq_gt(recover_, edge)) edge = recover_;
  return edge;
}

uint32_t Connection::pipe() const {
  uint32_t lost = lost_edge();
  uint32_t resent_end = seq_lt(high_rxt_, lost) ? high_rxt_ : lost;
  return scoreboard_.missing(lost, snd_max_) + scoreboard_.missing(snd_una_, resent_end);
}

void Connection::pump(Time now) {
  transmit(now);
}

// ---- Input ------------------------------------------------------------------

bool Connection::acceptable(const TcpSegment& s) const {
  uint32_t window = seq_lt(rcv_nxt_, rcv_adv_) ? rcv_adv_ - rcv_nxt_ : 0;
  uint32_t length = s.length();
  auto in_window = [&](uint32_t seq) { return seq_le(rcv_nxt_, seq) && seq_lt(seq, rcv_nxt_ + window); };
  if (length == 0) return window == 0 ? s.seq == rcv_nxt_ : in_window(s.seq);
  if (window == 0) return false;
  return in_window(s.seq) || in_window(s.seq + length - 1);
}

void Connection::on_segment(const TcpSegment& s, Time now) {
  uint32_t edge_before = rcv_adv_;
  handle_segment(s, now);
  start_receive_rtt(edge_before, now);
}

void Connection::handle_segment(const TcpSegment& s, Time now) {
  if (state_ == TcpState::closed) return;
  if (state_ == TcpState::syn_received && s.has(tcp_flag::syn) && !s.has(tcp_flag::ack) && s.seq == irs_) {
    syn_ack_resent_ = true;
    send_syn_ack();  // our SYN-ACK was lost
    return;
  }
  TcpSegment seg = s;
  if (!acceptable(seg)) {
    // A data segment at the left edge of a closed window still carries a
    // valid acknowledgement and window.
    bool zero_window_probe =
        seg.seq == rcv_nxt_ && seq_le(rcv_adv_, rcv_nxt_) && !seg.has(tcp_flag::syn) && !seg.has(tcp_flag::rst);
    if (!zero_window_probe) {
      if (!seg.payload.empty() && seq_le(seg.seq + static_cast<uint32_t>(seg.payload.size()), rcv_nxt_)) {
        dsack_ = SackBlock{seg.seq, seg.seq + static_cast<uint32_t>(seg.payload.size())};
      }
      if (!seg.has(tcp_flag::rst)) send_ack();
      return;
    }
    seg.payload = {};
    seg.flags &= static_cast<uint8_t>(~tcp_flag::fin);
    unacked_segments_ = 2;  // answer at once with the current window
  }
  if (seg.has(tcp_flag::rst)) {
    // Only a reset at exactly the next expected byte is believed; one
    // elsewhere in the window may be forged and gets a challenge ACK.
    if (seg.seq != rcv_nxt_) {
      send_challenge_ack(now);
      return;
    }
    fail(IoStatus::reset);
    return;
  }
  if (seg.has(tcp_flag::syn)) {
    send_challenge_ack(now);
    return;
  }
  if (!seg.has(tcp_flag::ack)) return;
  probes_ = 0;
  if (state_ == TcpState::syn_received) {
    if (seg.ack != iss_ + 1) {
      TcpHeader h{server_address_, client_address_, server_port_, client_port_, seg.ack, 0, tcp_flag::rst, 0};
      context_.emit(build_tcp_packet(h, TcpOptions{}, {}, context_.next_ip_id()));
      return;
    }
    state_ = TcpState::established;
    established_event_ = true;
    snd_una_ = seg.ack;
    snd_wnd_ = uint32_t{seg.window} << snd_shift_;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    rto_deadline_ = never;
    retransmissions_ = 0;
    if (!rtt_measured_) rto_ = tcp_timing::initial_rto;
    if (!syn_ack_resent_) {
      rcv_rtt_ = now - syn_ack_at_;
      rcv_rtt_measured_ = true;
    }
    tuned_at_ = now;
  } else if (!process_ack(seg, now)) {
    return;
  }
  if (state_ == TcpState::closed) return;

  // Trim to what is new and inside the window.
  uint32_t seq = seg.seq;
  std::span<const uint8_t> payload = seg.payload;
  bool fin = seg.has(tcp_flag::fin);
  if (seq_lt(seq, rcv_nxt_)) {
    uint32_t skip = rcv_nxt_ - seq;
    // Part of it came before: the client hears so.
    if (!payload.empty())
      dsack_ = SackBlock{seq, seq + std::min<uint32_t>(skip, static_cast<uint32_t>(payload.size()))};
    if (skip >= payload.size()) {
      payload = {};
    } else {
      payload = payload.subspan(skip);
    }
    seq = rcv_nxt_;
  }
  uint32_t window_end = seq_lt(rcv_nxt_, rcv_adv_) ? rcv_adv_ : rcv_nxt_;
  if (seq_gt(seq + static_cast<uint32_t>(payload.size()), window_end)) {
    payload = payload.first(seq_lt(seq, window_end) ? window_end - seq : 0);
    fin = false;
  }
  if (!payload.empty()) {
    switch (state_) {
      case TcpState::established:
      case TcpState::fin_wait_1:
      case TcpState::fin_wait_2: process_data(seq, payload, seg.has(tcp_flag::psh), now); break;
      default: break;  // the client already sent FIN: nothing may follow it
    }
  }
  if (fin && !fin_received_) {
    uint32_t fin_seq = seg.seq + static_cast<uint32_t>(seg.payload.size());
    if (fin_seq == rcv_nxt_) {
      process_fin(now);
    } else if (seq_gt(fin_seq, rcv_nxt_)) {
      pending_fin_ = true;
      pending_fin_seq_ = fin_seq;
      send_ack();
    }
  } else if (fin && state_ == TcpState::time_wait) {
    send_ack();
    enter_time_wait(now);
  }
  transmit(now);
  if (unacked_segments_ >= 2) send_ack();
}

bool Connection::process_ack(const TcpSegment& seg, Time now) {
  if (seq_gt(seg.ack, snd_max_)) {
    send_ack();
    return false;
  }
  if (seq_lt(seg.ack, snd_una_ - max_snd_wnd_)) {
    send_ack();
    return false;
  }
  uint32_t old_window = snd_wnd_;
  bool window_updated = false;
  if (seq_lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && seq_le(snd_wl2_, seg.ack))) {
    snd_wnd_ = uint32_t{seg.window} << snd_shift_;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    window_updated = snd_wnd_ != old_window;
  }
  bool reported_more = false;
  if (seq_gt(seg.ack, snd_una_)) learn_reordering();
  if (sack_ok_ && seg.sack_count > 0) {
    const SackBlock& first = seg.sack[0];
    bool duplicate = seq_le(first.right, seg.ack) || (seg.sack_count > 1 && seq_le(seg.sack[1].left, first.left) &&
                                                      seq_le(first.right, seg.sack[1].right));
    if (duplicate) on_duplicate_report(first);
    reported_more = scoreboard_.add(seg.sack_blocks(), seq_gt(seg.ack, snd_una_) ? seg.ack : snd_una_, snd_max_);
  }
  if (seq_gt(seg.ack, snd_una_)) {
    uint32_t acked = seg.ack - snd_una_;
    uint32_t data_acked = acked;
    if (fin_queued_ && seq_gt(seg.ack, fin_seq_)) data_acked = acked - 1;
    send_queue_.consume(data_acked);
    snd_una_ = seg.ack;
    scoreboard_.advance(snd_una_);
    if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
    if (seq_lt(high_rxt_, snd_una_)) high_rxt_ = snd_una_;
    if (timing_ && seq_gt(seg.ack, timed_seq_)) {
      timing_ = false;
      update_rtt(now - timed_at_);
    }
    // New data got through after a timeout: the backed-off timeout has done
    // its work, and keeping it would stretch every later one.
    if (retransmissions_ > 0) rto_ = base_rto();
    retransmissions_ = 0;
    if (after_timeout_ && seq_ge(seg.ack, recover_)) after_timeout_ = false;
    if (in_recovery_) {
      if (seq_ge(seg.ack, recover_)) {
        in_recovery_ = false;
        // With SACK the pipe kept the window full through recovery; without
        // it, what is left in flight bounds the burst.
        cwnd_ = sack_ok_ ? ssthresh_ : std::min(ssthresh_, std::max(flight(), send_mss_) + send_mss_);
      } else if (!sack_ok_) {
        // A partial acknowledgement: the next hole is lost too. (With SACK
        // the scoreboard decides, and the window stays at ssthresh.)
        retransmit_first();
        cwnd_ = cwnd_ > acked ? cwnd_ - acked : 0;
        if (acked >= send_mss_) cwnd_ += send_mss_;
        cwnd_ = std::max(cwnd_, send_mss_);
      }
    } else if (cwnd_ < ssthresh_) {
      cwnd_ += std::min(acked, 2 * send_mss_);
    } else {
      // Counted in bytes acknowledged: a client that acknowledges every
      // other segment still opens the window by a segment a round trip.
      cwnd_ += std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{send_mss_} * acked / cwnd_));
    }
    dup_acks_ = 0;
    rto_deadline_ = snd_una_ == snd_max_ ? never : now + rto_;
    app_event_ = true;
  } else if (seg.ack == snd_una_ && seg.payload.empty() && !seg.has(tcp_flag::fin) && !window_updated &&
             snd_max_ != snd_una_ && (!sack_ok_ || reported_more)) {
    // With SACK only an acknowledgement that reports more counts: a
    // duplicated segment makes the client repeat itself.
    ++dup_acks_;
    if (sack_ok_) {
      bool lost = dup_acks_ >= static_cast<int>(dup_threshold_) || seq_gt(lost_edge(), snd_una_);
      if (lost && !in_recovery_ && !after_timeout_ && seq_ge(seg.ack, recover_)) enter_recovery();
    } else if (dup_acks_ == static_cast<int>(tcp_timing::dup_threshold) && !in_recovery_ && seq_ge(seg.ack, recover_)) {
      ssthresh_ = std::max(flight() / 2, 2 * send_mss_);
      recover_ = snd_max_;
      in_recovery_ = true;
      retransmit_first();
      cwnd_ = ssthresh_ + 3 * send_mss_;
    } else if (in_recovery_) {
      cwnd_ += send_mss_;
    }
  }
  if (fin_acked()) {
    switch (state_) {
      case TcpState::fin_wait_1:
        state_ = TcpState::fin_wait_2;
        if (released_) close_deadline_ = now + tcp_timing::orphan_fin_wait;
        break;
      case TcpState::closing: enter_time_wait(now); break;
      case TcpState::last_ack: close_normally(); return false;
      default: break;
    }
  }
  return true;
}

void Connection::enter_recovery() {
  undo_cwnd_ = cwnd_;
  undo_ssthresh_ = ssthresh_;
  undo_resent_ = 0;
  undo_from_ = snd_una_;
  // Halve the window, not the flight: reports beyond the hole let the
  // flight grow past the window.
  ssthresh_ = std::max(cwnd_ / 2, 2 * send_mss_);
  cwnd_ = ssthresh_;
  recover_ = snd_max_;
  in_recovery_ = true;
  high_rxt_ = snd_una_;
  retransmit_first();  // the rest follows as the window allows
}

void Connection::on_duplicate_report(const SackBlock& block) {
  if (undo_resent_ <= 0 || seq_le(block.right, block.left) || seq_lt(block.left, undo_from_)) return;
  int segments = static_cast<int>((block.right - block.left + send_mss_ - 1) / send_mss_);
  undo_resent_ = std::max(0, undo_resent_ - segments);
  if (undo_resent_ > 0) return;
  // Every resent segment arrived twice: the originals were only late, so
  // the reduction is taken back.
  undo_resent_ = -1;
  cwnd_ = std::max(cwnd_, undo_cwnd_);
  ssthresh_ = std::max(ssthresh_, undo_ssthresh_);
  if (in_recovery_) {
    in_recovery_ = false;
    recover_ = snd_una_;
  }
}

void Connection::learn_reordering() {
  // The first hole filled without being resent: its data was overtaken by
  // everything up to the highest report, not lost.
  if (in_recovery_ || after_timeout_ || scoreboard_.empty() || seq_lt(snd_una_, high_rxt_)) return;
  uint32_t overtaken = (scoreboard_.highest() - snd_una_) / send_mss_;
  dup_threshold_ = std::clamp(overtaken + 1, dup_threshold_, tcp_timing::max_dup_threshold);
}

void Connection::process_data(uint32_t seq, std::span<const uint8_t> payload, bool push, Time now) {
  if (seq != rcv_nxt_) {
    size_t end = receive_queue_.size() + (seq - rcv_nxt_) + payload.size();
    bool within_budget = end > context_.receive_capacity;
    auto taken = reorder_.insert(rcv_nxt_, seq, payload, within_budget);
    if (taken == ReorderBuffer::Insert::duplicate) {
      dsack_ = SackBlock{seq, seq + static_cast<uint32_t>(payload.size())};
    } else if (taken == ReorderBuffer::Insert::dropped && within_budget && !context_.pool.affordable(payload.size())) {
      on_memory_pressure();
    }
    send_ack();  // a duplicate ACK with SACK tells the client what is missing
    return;
  }
  // Data the budget has no room for is dropped, as Linux drops it under
  // memory pressure; the client sends it again.
  size_t kept = released_ ? payload.size() : store(payload);
  if (kept < payload.size()) {
    on_memory_pressure();
    if (kept == 0) {
      send_ack();
      return;
    }
  }
  rcv_nxt_ += static_cast<uint32_t>(kept);
  auto deliver = [&](std::span<const uint8_t> bytes) {
    if (!released_) receive_queue_.append(bytes);  // already on the budget in the reorder buffer
  };
  bool filled_hole = !reorder_.empty();
  rcv_nxt_ += static_cast<uint32_t>(reorder_.take_ready(rcv_nxt_, deliver));
  end_receive_rtt(now);
  // Waking the reader for every segment of a bulk transfer costs more than
  // the data is worth: wake it at a push, once a quarter of the buffer has
  // arrived, or shortly after the first unannounced byte.
  if (push || filled_hole || receive_queue_.size() >= context_.receive_capacity / 4) {
    app_event_ = true;
    reader_deadline_ = never;
  } else if (reader_deadline_ == never) {
    reader_deadline_ = now + tcp_timing::reader_batch;
  }
  if (pending_fin_ && rcv_nxt_ == pending_fin_seq_) {
    process_fin(now);
    return;
  }
  if (filled_hole || quick_acks_ > 0) {
    // A filled hole is acknowledged at once (RFC 5681, section 4.2), and so
    // is each of the first segments, which the client's start waits on.
    if (quick_acks_ > 0) --quick_acks_;
    send_ack();
    return;
  }
  ++unacked_segments_;
  schedule_ack(now);
}

size_t Connection::store(std::span<const uint8_t> bytes) {
  size_t queued = receive_queue_.size();
  size_t base = context_.receive_capacity;
  size_t free = queued < base ? std::min(bytes.size(), base - queued) : 0;
  receive_queue_.append(bytes.first(free));
  return free + receive_queue_.append_within_budget(bytes.subspan(free));
}

void Connection::start_receive_rtt(uint32_t edge_before, Time now) {
  bool receiving = state_ == TcpState::established || state_ == TcpState::fin_wait_1 || state_ == TcpState::fin_wait_2;
  if (!receiving || rcv_rtt_at_ != never || !seq_gt(rcv_adv_, edge_before)) return;
  rcv_rtt_seq_ = rcv_adv_;
  rcv_rtt_at_ = now;
}

void Connection::end_receive_rtt(Time now) {
  if (rcv_rtt_at_ == never || seq_lt(rcv_nxt_, rcv_rtt_seq_)) return;
  // Each sample is at least a round trip, longer when the client had less
  // to send than the window: the least one is the best.
  Clock::duration sample = now - rcv_rtt_at_;
  if (!rcv_rtt_measured_ || sample < rcv_rtt_) rcv_rtt_ = sample;
  rcv_rtt_measured_ = true;
  rcv_rtt_at_ = never;
}

void Connection::tune_receive_buffer(Time now) {
  if (!rcv_rtt_measured_ || tuned_at_ == never) return;
  Clock::duration elapsed = now - tuned_at_;
  if (elapsed < std::max<Clock::duration>(rcv_rtt_, tcp_timing::min_tuning_period)) return;
  double drained = static_cast<double>(copied_ - tuned_copied_) * static_cast<double>(rcv_rtt_.count()) /
                   static_cast<double>(elapsed.count());
  tuned_at_ = now;
  tuned_copied_ = copied_;
  // Without window scaling no window beyond 64 KiB can be announced.
  if (!scaling_ || rcv_capacity_ >= context_.receive_max) return;
  // Dynamic right-sizing, after Linux's tcp_rcv_space_adjust: room for
  // twice what the reader took in a round trip (what the client may send in
  // the next, and as much again held beyond a hole while a loss is
  // repaired), and more while that amount grows, for the client's window
  // grows too, as fast as a starting client's rate (up to four times in a
  // step), or by what the budget still affords. A reader that takes less
  // than half the buffer a round trip shows that it, not the window, sets
  // the pace.
  double wanted = 2 * drained;
  if (drained > most_drained_ && most_drained_ > 0) wanted += 2 * wanted * (drained - most_drained_) / most_drained_;
  most_drained_ = std::max(most_drained_, drained);
  size_t grown = std::min({static_cast<size_t>(wanted), 4 * rcv_capacity_, context_.receive_max});
  for (; grown > rcv_capacity_; grown = std::max(rcv_capacity_, grown / 2)) {
    if (context_.pool.affordable(grown - rcv_capacity_)) {
      rcv_capacity_ = grown;
      break;
    }
  }
}

void Connection::grow_send_buffer() {
  // Send buffer auto-tuning: when the buffer, not the windows, limits what
  // is in flight (all of it sent, and the windows would take more), it grows
  // toward twice what the windows allow, room for them to double in the next
  // round trip; a step at most doubles it, and the next waits until what
  // was in flight then is acknowledged, so that the round trips show what
  // the larger flight did. More buffer would only hold more waiting data
  // when some is still unsent (for the windows or the output queue), or when
  // the last round trip was well above the least one seen: then the flight
  // already queues on the path (on a fast local one, in this very process),
  // and the congestion window, which no loss has checked, says nothing of it.
  size_t allowed = std::min(cwnd_, snd_wnd_);
  if (seq_lt(snd_nxt_, data_end()) || allowed <= flight() || snd_capacity_ >= context_.send_max) return;
  if (!rtt_measured_ || last_rtt_ > 2 * min_rtt_ || seq_lt(snd_una_, send_grown_seq_)) return;
  size_t grown = std::min({2 * allowed, 2 * snd_capacity_, context_.send_max});
  if (!context_.pool.affordable(grown - snd_capacity_)) return;
  snd_capacity_ = grown;
  send_grown_seq_ = snd_max_;
}

void Connection::schedule_ack(Time now) {
  if (ack_deadline_ == never) ack_deadline_ = now + tcp_timing::delayed_ack;
}

void Connection::process_fin(Time now) {
  fin_received_ = true;
  pending_fin_ = false;
  reorder_.clear();
  rcv_nxt_ += 1;
  app_event_ = true;
  switch (state_) {
    case TcpState::established: state_ = TcpState::close_wait; break;
    case TcpState::fin_wait_1:
      if (fin_acked()) {
        enter_time_wait(now);
      } else {
        state_ = TcpState::closing;
      }
      break;
    case TcpState::fin_wait_2: enter_time_wait(now); break;
    default: break;
  }
  send_ack();
}

bool Connection::fin_acked() const {
  return fin_queued_ && seq_gt(snd_una_, fin_seq_);
}

void Connection::update_rtt(Clock::duration sample) {
  min_rtt_ = std::min(min_rtt_, sample);
  last_rtt_ = sample;
  if (!rtt_measured_) {
    srtt_ = sample;
    rttvar_ = sample / 2;
    rtt_measured_ = true;
  } else {
    auto delta = srtt_ > sample ? srtt_ - sample : sample - srtt_;
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = (7 * srtt_ + sample) / 8;
  }
  rto_ = base_rto();
}

Clock::duration Connection::base_rto() const {
  if (!rtt_measured_) return tcp_timing::initial_rto;
  return clamp_rto(srtt_ + std::max<Clock::duration>(std::chrono::milliseconds(1), 4 * rttvar_));
}

// ---- Timers -----------------------------------------------------------------

Time Connection::deadline() const {
  return std::min({rto_deadline_, persist_deadline_, ack_deadline_, close_deadline_, reader_deadline_});
}

void Connection::on_timer(Time now) {
  if (state_ == TcpState::closed) return;
  uint32_t edge_before = rcv_adv_;
  if (close_deadline_ <= now) {
    close_deadline_ = never;
    close_normally();
    return;
  }
  if (ack_deadline_ <= now) send_ack();
  if (reader_deadline_ <= now) {
    reader_deadline_ = never;
    app_event_ = true;
  }
  if (rto_deadline_ <= now) on_retransmission_timeout(now);
  if (persist_deadline_ <= now) on_persist_timeout(now);
  start_receive_rtt(edge_before, now);
}

void Connection::on_retransmission_timeout(Time now) {
  rto_deadline_ = never;
  bool handshake = state_ == TcpState::syn_received;
  if (!handshake && snd_una_ == snd_max_) return;
  int limit = handshake ? tcp_timing::max_syn_ack_retransmissions : tcp_timing::max_retransmissions;
  if (++retransmissions_ > limit) {
    if (!handshake) send_reset();
    fail(IoStatus::timed_out);
    return;
  }
  rto_ = clamp_rto(rto_ * 2);
  timing_ = false;
  if (handshake) {
    syn_ack_resent_ = true;
    send_syn_ack();
  } else {
    ssthresh_ = std::max(flight() / 2, 2 * send_mss_);
    cwnd_ = send_mss_;
    in_recovery_ = false;
    dup_acks_ = 0;
    recover_ = snd_max_;
    undo_resent_ = -1;
    if (sack_ok_) {
      // Resend every hole once more, but not what the client reported
      // holding; a second timeout in a row stops trusting those reports.
      if (retransmissions_ > 1) scoreboard_.clear();
      after_timeout_ = true;
      high_rxt_ = snd_una_;
    } else {
      snd_nxt_ = snd_una_;  // go back and resend from the first unacknowledged byte
    }
    transmit(now);
  }
  rto_deadline_ = now + rto_;
}

void Connection::on_persist_timeout(Time now) {
  persist_deadline_ = never;
  if (++probes_ > tcp_timing::max_retransmissions) {
    send_reset();
    fail(IoStatus::timed_out);
    return;
  }
  // A probe below the window makes the client answer with its window.
  send_segment(snd_una_ - 1, 0, false);
  persist_backoff_ = std::min(persist_backoff_ + 1, 10);
  persist_deadline_ = now + clamp_rto(rto_ * (1 << persist_backoff_));
}

// ---- Application ------------------------------------------------------------

IoResult Connection::read(std::span<uint8_t> out, Time now) {
  if (failure_ != IoStatus::done) return {failure_, 0};
  if (receive_queue_.empty()) {
    if (fin_received_) return {IoStatus::end, 0};
    if (state_ == TcpState::closed) return {IoStatus::end, 0};
    return {IoStatus::would_block, 0};
  }
  size_t n = std::min(out.size(), receive_queue_.size());
  receive_queue_.copy_out(0, out.first(n));
  receive_queue_.consume(n);
  copied_ += n;
  // Announce the reopened (or grown) window once it has grown enough to
  // matter.
  if (!fin_received_ && state_ != TcpState::closed) {
    tune_receive_buffer(now);
    uint32_t edge_before = rcv_adv_;
    uint32_t space = static_cast<uint32_t>(rcv_capacity_ - std::min(rcv_capacity_, receive_queue_.size()));
    uint32_t advertised = seq_lt(rcv_adv_, rcv_nxt_) ? 0 : rcv_adv_ - rcv_nxt_;
    uint32_t threshold = std::min<uint32_t>(static_cast<uint32_t>(rcv_capacity_ / 2), 2 * context_.mss());
    if (space > advertised && space - advertised >= threshold) send_ack();
    start_receive_rtt(edge_before, now);
  }
  return {IoStatus::done, n};
}

IoResult Connection::write(std::span<const uint8_t> data, Time now) {
  if (failure_ != IoStatus::done) return {failure_, 0};
  if (fin_queued_ || (state_ != TcpState::established && state_ != TcpState::close_wait)) {
    return {IoStatus::closed, 0};
  }
  if (send_queue_.size() >= snd_capacity_) grow_send_buffer();
  size_t queued = send_queue_.size();
  size_t room = snd_capacity_ - std::min(snd_capacity_, queued);
  if (room == 0) return {IoStatus::would_block, 0};
  data = data.first(std::min(room, data.size()));
  // The base buffer is always there; beyond it, what the budget allows, and
  // a buffer it refuses goes back to the base size.
  size_t free = queued < context_.send_capacity ? std::min(data.size(), context_.send_capacity - queued) : 0;
  send_queue_.append(data.first(free));
  size_t n = free + send_queue_.append_within_budget(data.subspan(free));
  if (n < data.size()) snd_capacity_ = context_.send_capacity;
  if (n == 0) return {IoStatus::would_block, 0};
  transmit(now);
  return {IoStatus::done, n};
}

void Connection::shutdown_write(Time now) {
  if (fin_queued_) return;
  switch (state_) {
    case TcpState::established: state_ = TcpState::fin_wait_1; break;
    case TcpState::close_wait: state_ = TcpState::last_ack; break;
    default: return;
  }
  fin_seq_ = data_end();
  fin_queued_ = true;
  transmit(now);
}

void Connection::abort() {
  if (state_ == TcpState::closed) return;
  if (state_ != TcpState::time_wait) send_reset();
  fail(IoStatus::aborted);
}

void Connection::release(Time now) {
  released_ = true;
  receive_queue_.clear();
  reorder_.clear();
  shutdown_write(now);
  if (state_ == TcpState::fin_wait_2) close_deadline_ = now + tcp_timing::orphan_fin_wait;
}

// ---- Ends -------------------------------------------------------------------

void Connection::fail(IoStatus why) {
  failure_ = why;
  state_ = TcpState::closed;
  send_queue_.clear();
  receive_queue_.clear();
  reorder_.clear();
  scoreboard_.clear();
  rto_deadline_ = persist_deadline_ = ack_deadline_ = close_deadline_ = reader_deadline_ = never;
  app_event_ = true;
}

void Connection::enter_time_wait(Time now) {
  state_ = TcpState::time_wait;
  rto_deadline_ = persist_deadline_ = never;
  close_deadline_ = now + tcp_timing::time_wait;
  app_event_ = true;
}

void Connection::close_normally() {
  state_ = TcpState::closed;
  send_queue_.clear();
  reorder_.clear();
  scoreboard_.clear();
  rto_deadline_ = persist_deadline_ = ack_deadline_ = close_deadline_ = reader_deadline_ = never;
  app_event_ = true;
}

size_t Connection::memory() const {
  return sizeof(*this) + send_queue_.memory() + receive_queue_.memory() + reorder_.memory() + scoreboard_.memory();
}

}  // namespace zandro::netstack
