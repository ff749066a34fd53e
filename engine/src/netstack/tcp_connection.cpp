#include "netstack/tcp_connection.h"

#include <algorithm>

namespace zandro::netstack {

namespace {

constexpr uint32_t default_peer_mss = 536;
// The smallest segment a client may ask for (Linux has the same floor): tiny
// segments multiply the packets sent, and the records kept of them, per byte.
constexpr uint32_t min_peer_mss = 48;
constexpr uint8_t max_shift = 14;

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
      send_mss_(std::clamp<uint32_t>(syn.mss.value_or(default_peer_mss),
                                     std::min<uint32_t>(min_peer_mss, context.mss()), context.mss())),
      send_queue_(context.pool),
      snd_capacity_(context.send_capacity),
      sent_(context.pool),
      recover_(iss),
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
    // The scale is fixed now (RFC 7323, section 2.1), so it must reach the
    // largest window the buffer may grow to, not only the first.
    rcv_shift_ = shift_for(context.receive_max);
  }
  sack_ok_ = syn.sack_permitted;
  snd_wnd_ = syn.window;
  max_snd_wnd_ = snd_wnd_;
  snd_wl1_ = syn.seq;
  send_syn_ack();
  snd_nxt_ = iss + 1;
  lost_cursor_ = snd_nxt_;
  rto_deadline_ = now + rto_;
}

uint32_t Connection::cwnd() const {
  return bbr_ ? bbr_->cwnd() : tcp_timing::initial_window_segments * send_mss_;
}

// ---- Output -----------------------------------------------------------------

uint16_t Connection::window_field() {
  size_t used = released_ ? 0 : receive_queue_.size();
  uint32_t space = rcv_capacity_ > used ? static_cast<uint32_t>(rcv_capacity_ - used) : 0;
  uint32_t edge = rcv_nxt_ + space;
  uint32_t advertised = seq_lt(rcv_adv_, rcv_nxt_) ? rcv_nxt_ : rcv_adv_;
  uint32_t furthest = seq_gt(edge, advertised) ? edge : advertised;
  // An announced edge is never taken back (RFC 9293, section 3.8.6: no
  // shrinking), and a small opening of a window that is not closed is not
  // worth announcing (silly window avoidance, section 3.8.6.2.2).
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

TcpOptions Connection::sack_option() const {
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
  return options;
}

uint32_t Connection::send_segment(uint32_t seq, size_t length, bool fin, const TcpOptions& options) {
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
  send_segment(snd_nxt_, 0, false, sack_option());
}

// At most so many a second (RFC 5961, section 7).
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

DeliverySnapshot Connection::snapshot_for_send(Time now) {
  return rate_.on_sent(now, sent_.in_flight());
}

void Connection::note_sent(uint32_t bytes, Time now) {
  pacer_.on_sent(bytes);
  if (recovery_ == Recovery::fast) prr_.on_sent(bytes);
  if (rto_deadline_ == never) rto_deadline_ = now + rto_;
}

void Connection::transmit(Time now) {
  output_blocked_ = false;
  pace_deadline_ = never;
  if (!sending()) return;
  bool sent_new_data = false;
  while (true) {
    size_t lost = sent_.lost_bytes() > 0 ? next_lost() : sent_.size();
    uint32_t end = data_end();
    size_t unsent = seq_lt(snd_nxt_, end) ? end - snd_nxt_ : 0;
    bool fin_due = fin_queued_ && snd_nxt_ == fin_seq_;
    if (lost == sent_.size() && unsent == 0 && !fin_due) break;
    if (!bbr_) start_congestion_control(now);
    uint32_t in_flight = sent_.in_flight();
    uint32_t window = cwnd();
    // In recovery with more out than the window, proportional rate
    // reduction decides what each acknowledgement lets out; otherwise the
    // window less what is out.
    bool reducing = recovery_ == Recovery::fast && in_flight > window;
    size_t congestion_room = reducing ? prr_.allowance() : window > in_flight ? window - in_flight : 0;
    if (congestion_room == 0) {
      if (bbr_) bbr_->on_cwnd_limited();
      break;
    }
    TcpOptions options = sack_option();
    uint32_t room = context_.mss() - static_cast<uint32_t>(options.bytes().size());
    uint32_t length;
    if (lost < sent_.size()) {
      length = std::min(sent_[lost].length(), std::min(send_mss_, room));
    } else {
      uint32_t outstanding = flight();
      size_t usable = snd_wnd_ > outstanding ? snd_wnd_ - outstanding : 0;
      length = static_cast<uint32_t>(std::min<size_t>({unsent, send_mss_, usable}));
      if (unsent > 0) {
        if (length == 0) break;
        // Sender silly window avoidance (RFC 9293, section 3.8.6.2.1): a
        // short segment only when it empties the queue or nothing is in
        // flight.
        if (length < send_mss_ && length < unsent && outstanding > 0) break;
      }
      length = std::min(length, room);
    }
    if (length > congestion_room && congestion_room < send_mss_) {
      if (bbr_) bbr_->on_cwnd_limited();
      break;
    }
    if (!pacer_.may_send(now)) {
      pace_deadline_ = pacer_.next_release();
      break;
    }
    if (!context_.output_room()) {
      output_blocked_ = true;
      break;
    }
    bool fresh = lost == sent_.size();
    // Every segment out keeps a record. Data that arrives in small pieces (a
    // server that dribbles bytes) would make the records cost many times the
    // data they describe; past this many, new data waits for acknowledgements.
    if (fresh && sent_.size() >= snd_capacity_ / (2 * sizeof(SentSegment))) break;
    if (bbr_) bbr_->on_transmit(in_flight, rate_.app_limited(), now);
    uint32_t sent = fresh ? send_new(length, fin_queued_ && length == unsent, options, now) : resend(lost, now);
    if (sent == 0) break;
    note_sent(sent, now);
    sent_new_data = sent_new_data || fresh;
  }
  if (sent_new_data) schedule_loss_probe(now);
  bool waiting_for_window = seq_lt(snd_nxt_, data_end()) && snd_wnd_ == 0 && snd_una_ == snd_nxt_;
  if (waiting_for_window) {
    if (persist_deadline_ == never) persist_deadline_ = now + rto_;
  } else {
    persist_deadline_ = never;
    probes_ = 0;
    persist_backoff_ = 0;
  }
}

uint32_t Connection::send_new(size_t length, bool fin, const TcpOptions& options, Time now) {
  DeliverySnapshot snapshot = snapshot_for_send(now);
  uint32_t sent = send_segment(snd_nxt_, length, fin, options);
  snapshot.tx_in_flight = sent_.in_flight() + sent;
  sent_.push(SentSegment{snd_nxt_, snd_nxt_ + sent, now, snapshot});
  snd_nxt_ += sent;
  return sent;
}

size_t Connection::next_lost() {
  size_t i = sent_.find(lost_cursor_);
  if (i == sent_.size() && !sent_.empty() && seq_lt(lost_cursor_, sent_[0].seq)) i = 0;
  for (; i < sent_.size(); ++i) {
    if (sent_[i].lost) {
      lost_cursor_ = sent_[i].seq;
      return i;
    }
  }
  lost_cursor_ = snd_nxt_;
  return sent_.size();
}

uint32_t Connection::resend(size_t i, Time now) {
  TcpOptions options = sack_option();
  uint32_t room = std::min<uint32_t>(send_mss_, context_.mss() - static_cast<uint32_t>(options.bytes().size()));
  SentSegment* s = &sent_[i];
  bool has_fin = fin_queued_ && s->end == fin_seq_ + 1;
  uint32_t data = s->length() - (has_fin ? 1 : 0);
  if (data > room) {
    // The options leave less room than when it was first sent.
    sent_.split(i, s->seq + room);
    s = &sent_[i];
    has_fin = false;
    data = room;
  }
  DeliverySnapshot snapshot = snapshot_for_send(now);
  uint32_t sent = send_segment(s->seq, data, has_fin, options);
  snapshot.tx_in_flight = sent_.in_flight() + sent;
  sent_.mark_resent(*s, now, snapshot);
  rack_.on_resent(*s);
  if (undo_resent_ >= 0) ++undo_resent_;
  return sent;
}

void Connection::pump(Time now) {
  transmit(now);
}

void Connection::schedule_loss_probe(Time now) {
  // RFC 8985, section 7.2: with SACK, outside recovery, with data out and
  // no probe yet unanswered, two round trips after the last send or
  // acknowledgement.
  probe_deadline_ = never;
  if (!sack_ok_ || !rtt_measured_ || recovery_ != Recovery::none || probe_.outstanding() || sent_.empty()) return;
  Time due = now + LossProbe::timeout(srtt_, sent_.size() == 1);
  if (due < rto_deadline_) probe_deadline_ = due;
}

void Connection::on_loss_probe(Time now) {
  // RFC 8985, section 7.3: new data if the window lets it out, else the last
  // segment again, so that the client's answer shows what the tail lost.
  if (!sending() || sent_.empty()) return;
  uint32_t end = data_end();
  size_t unsent = seq_lt(snd_nxt_, end) ? end - snd_nxt_ : 0;
  bool fin_due = fin_queued_ && snd_nxt_ == fin_seq_;
  uint32_t usable = snd_wnd_ > flight() ? snd_wnd_ - flight() : 0;
  if (!context_.output_room()) return;
  TcpOptions options = sack_option();
  uint32_t room = std::min<uint32_t>(send_mss_, context_.mss() - static_cast<uint32_t>(options.bytes().size()));
  if ((unsent > 0 && usable > 0) || fin_due) {
    size_t length = std::min<size_t>({unsent, room, usable});
    send_new(length, fin_queued_ && length == unsent, options, now);
    probe_.on_probe(snd_nxt_, false);
  } else {
    SentSegment& last = sent_.back();
    if (last.sacked) return;
    resend(sent_.size() - 1, now);
    probe_.on_probe(snd_nxt_, true);
  }
  rto_deadline_ = now + rto_;
}

// ---- Input ------------------------------------------------------------------

// RFC 9293, section 3.10.7.4: the four cases of the acceptability test.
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
    // valid acknowledgement and window (RFC 9293, section 3.10.7.4).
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
    // elsewhere in the window may be forged and gets a challenge ACK
    // (RFC 5961, section 3.2).
    if (seg.seq != rcv_nxt_) {
      send_challenge_ack(now);
      return;
    }
    fail(IoStatus::reset);
    return;
  }
  if (seg.has(tcp_flag::syn)) {
    // RFC 5961, section 4.2: any SYN here gets a challenge ACK.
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
    rto_ = tcp_timing::initial_rto;
    if (!syn_ack_resent_) {
      // Karn (RFC 6298, section 3): a handshake whose SYN-ACK went twice
      // gives no sample.
      rcv_rtt_ = now - syn_ack_at_;
      rcv_rtt_measured_ = true;
      update_rtt(rcv_rtt_);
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
  // RFC 9293, section 3.10.7.4: an acknowledgement of what was never sent
  // is answered and dropped; so is one older than the largest window the
  // client ever announced (RFC 5961, section 5.2), which may be forged.
  if (seq_gt(seg.ack, snd_nxt_)) {
    send_ack();
    return false;
  }
  if (seq_lt(seg.ack, snd_una_ - max_snd_wnd_)) {
    send_ack();
    return false;
  }
  uint32_t old_window = snd_wnd_;
  bool window_updated = false;
  // The window comes only from a segment no older than the last that set
  // it (RFC 9293, section 3.10.7.4, SND.WL1 and SND.WL2).
  if (seq_lt(snd_wl1_, seg.seq) || (snd_wl1_ == seg.seq && seq_le(snd_wl2_, seg.ack))) {
    snd_wnd_ = uint32_t{seg.window} << snd_shift_;
    max_snd_wnd_ = std::max(max_snd_wnd_, snd_wnd_);
    snd_wl1_ = seg.seq;
    snd_wl2_ = seg.ack;
    window_updated = snd_wnd_ != old_window;
  }
  check_app_limited();
  RateSample rs;
  bool advanced = seq_gt(seg.ack, snd_una_);
  bool dsack = false;
  if (sack_ok_ && seg.sack_count > 0) {
    const SackBlock& first = seg.sack[0];
    dsack = seq_le(first.right, seg.ack) ||
            (seg.sack_count > 1 && seq_le(seg.sack[1].left, first.left) && seq_le(first.right, seg.sack[1].right));
    if (dsack) {
      on_duplicate_report(first);
      rack_.on_dsack(snd_una_, snd_nxt_);
    }
  }
  if (advanced) {
    uint32_t acked = seg.ack - snd_una_;
    uint32_t data_acked = acked;
    if (fin_queued_ && seq_gt(seg.ack, fin_seq_)) data_acked = acked - 1;
    sent_.acknowledge(seg.ack, [&](const SentSegment& s) { deliver(s, true, rs, now); });
    send_queue_.consume(data_acked);
    snd_una_ = seg.ack;
    // New data got through after a timeout: the backed-off timeout has done
    // its work, and keeping it would stretch every later one.
    if (retransmissions_ > 0) rto_ = base_rto();
    retransmissions_ = 0;
    dup_acks_ = 0;
    rto_deadline_ = snd_una_ == snd_nxt_ ? never : now + rto_;
    app_event_ = true;
  }
  if (sack_ok_) process_sack(seg, rs, now);
  if (rs.rtt >= Clock::duration::zero()) update_rtt(rs.rtt);
  rate_.finish(rs, min_rtt_);
  if (sack_ok_) {
    detect_losses(rs, now);
  } else if (!advanced && seg.payload.empty() && !seg.has(tcp_flag::fin) && !window_updated && !sent_.empty()) {
    // Without SACK the third duplicate acknowledgement marks the first
    // unacknowledged segment lost (RFC 5681, section 3.2).
    if (++dup_acks_ == tcp_timing::dup_threshold && recovery_ == Recovery::none && seq_ge(seg.ack, recover_)) {
      mark_lost(sent_[0], rs, now);
    }
  } else if (advanced && recovery_ == Recovery::fast && seq_lt(snd_una_, recover_) && !sent_.empty()) {
    // A partial acknowledgement: the next hole is lost too (RFC 6582).
    mark_lost(sent_[0], rs, now);
  }
  if (rs.newly_lost > 0 && recovery_ == Recovery::none) enter_recovery();
  bool probe_repaired = probe_.repaired_loss(seg.ack, dsack ? &seg.sack[0] : nullptr, !advanced && seg.sack_count == 0);
  if (probe_repaired && bbr_) bbr_->on_loss_event(rate_.delivered());
  if (advanced && recovery_ != Recovery::none && seq_ge(snd_una_, recover_)) exit_recovery();
  update_congestion_control(rs, now);
  if (recovery_ == Recovery::fast) prr_.on_ack(rs.newly_acked, cwnd(), send_mss_);
  if (advanced || rs.newly_acked > 0) schedule_loss_probe(now);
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

void Connection::deliver(const SentSegment& s, bool in_order, RateSample& rs, Time now) {
  rate_.on_delivered(s, now, in_order, rs);
  rack_.on_delivered(s, now, min_rtt_);
}

void Connection::process_sack(const TcpSegment& seg, RateSample& rs, Time now) {
  std::array<SackBlock, 4> blocks{};
  size_t n = 0;
  for (const SackBlock& b : seg.sack_blocks()) {
    // Only blocks above the cumulative acknowledgement and within what was
    // sent are believed.
    if (seq_le(b.right, b.left) || seq_le(b.right, snd_una_) || seq_gt(b.right, snd_nxt_)) continue;
    blocks[n++] = {seq_lt(b.left, snd_una_) ? snd_una_ : b.left, b.right};
  }
  // In sequence order, which RACK's reordering detection needs.
  std::sort(blocks.begin(), blocks.begin() + static_cast<ptrdiff_t>(n),
            [](const SackBlock& a, const SackBlock& b) { return seq_lt(a.left, b.left); });
  for (size_t k = 0; k < n; ++k) {
    uint32_t from = blocks[k].left;
    // What the last acknowledgement reported was marked then; a block
    // usually only grows at its right edge.
    for (size_t c = 0; c < sack_seen_count_; ++c) {
      if (seq_le(sack_seen_[c].left, from) && seq_lt(from, sack_seen_[c].right)) from = sack_seen_[c].right;
    }
    if (seq_ge(from, blocks[k].right)) continue;
    size_t i = sent_.find(from);
    if (i == sent_.size()) continue;
    for (; i < sent_.size() && seq_le(sent_[i].end, blocks[k].right); ++i) {
      SentSegment& s = sent_[i];
      if (s.sacked || seq_lt(s.seq, blocks[k].left)) continue;
      sent_.mark_sacked(s);
      deliver(s, false, rs, now);
    }
  }
  std::copy(blocks.begin(), blocks.begin() + static_cast<ptrdiff_t>(n), sack_seen_.begin());
  sack_seen_count_ = static_cast<uint8_t>(n);
}

// RFC 8985, section 6.2, steps 4-5.
void Connection::detect_losses(RateSample& rs, Time now) {
  Clock::duration window =
      rack_.reordering_window(recovery_ != Recovery::none, sent_.sacked_bytes(), send_mss_, min_rtt_, srtt_);
  rack_deadline_ = rack_.detect_loss(sent_, snd_una_, now, window, [&](SentSegment& s) { mark_lost(s, rs, now); });
}

void Connection::mark_lost(SentSegment& s, RateSample& rs, Time now) {
  if (s.lost || s.sacked) return;
  sent_.mark_lost(s);
  rate_.on_lost(s.length());
  rs.newly_lost += s.length();
  if (seq_lt(s.seq, lost_cursor_)) lost_cursor_ = s.seq;
  if (bbr_) bbr_->on_lost(s, rate_.lost(), rate_.delivered(), now);
}

void Connection::enter_recovery() {
  // Recovery lasts until everything sent before it is acknowledged (RFC
  // 6675, section 5: RecoveryPoint); PRR starts from the flight (RFC 6937,
  // section 3: RecoverFS).
  recovery_ = Recovery::fast;
  recover_ = snd_nxt_;
  undo_resent_ = 0;
  undo_from_ = snd_una_;
  prr_.start(flight());
  probe_.clear();
  probe_deadline_ = never;
  if (bbr_) bbr_->on_enter_fast_recovery();
}

void Connection::exit_recovery() {
  recovery_ = Recovery::none;
  rack_.on_recovery_end();
  if (bbr_) bbr_->on_exit_recovery();
}

void Connection::on_duplicate_report(const SackBlock& block) {
  if (undo_resent_ <= 0 || seq_le(block.right, block.left) || seq_lt(block.left, undo_from_)) return;
  int segments = static_cast<int>((block.right - block.left + send_mss_ - 1) / send_mss_);
  undo_resent_ = std::max(0, undo_resent_ - segments);
  if (undo_resent_ > 0) return;
  // Every resent segment arrived twice: the originals were only late, so
  // the recovery is taken back (draft-ietf-ccwg-bbr, section 5.5.11).
  undo_resent_ = -1;
  if (bbr_) bbr_->on_spurious_loss();
  if (recovery_ != Recovery::none) {
    recovery_ = Recovery::none;
    recover_ = snd_una_;
    rack_.on_recovery_end();
  }
}

void Connection::check_app_limited() {
  // Section 4.1.2.4 of the BBR draft: nothing left to send, nothing lost
  // waiting to go again, and room in the window.
  bool unsent = seq_lt(snd_nxt_, data_end()) || (fin_queued_ && snd_nxt_ == fin_seq_);
  if (!unsent && sent_.in_flight() < cwnd() && sent_.lost_bytes() == 0) rate_.mark_app_limited(sent_.in_flight());
}

void Connection::start_congestion_control(Time now) {
  bbr_ = std::make_unique<Bbr>(send_mss_, tcp_timing::initial_window_segments * send_mss_, sack_ok_, iss_,
                               rtt_measured_ ? srtt_ : Clock::duration::zero(), now);
  pacer_.set(bbr_->pacing_rate(), bbr_->send_quantum(), now);
}

void Connection::update_congestion_control(const RateSample& rs, Time now) {
  if (!bbr_ || (rs.newly_acked == 0 && rs.newly_lost == 0)) return;
  bbr_->on_ack(Bbr::Ack{rs, rate_.delivered(), rate_.lost(), sent_.in_flight(), recovery_ != Recovery::none, now},
               rate_);
  pacer_.set(bbr_->pacing_rate(), bbr_->send_quantum(), now);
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
  // Send buffer auto-tuning: the buffer holds what is in flight (data the
  // client reported beyond a hole included) and what goes out while the
  // hole is repaired: about twice the congestion window, or the client's
  // window when that is smaller, which bounds both. It grows toward that
  // each time the writer fills it, a step at most doubling it; not while
  // segments wait for the output queue, where more buffer would only hold
  // more waiting data.
  if (output_blocked_) return;
  size_t wanted = std::min({2 * size_t{cwnd()}, size_t{max_snd_wnd_}, context_.send_max});
  if (wanted <= snd_capacity_) return;
  size_t grown = std::min(wanted, 2 * snd_capacity_);
  if (!context_.pool.affordable(grown - snd_capacity_)) return;
  snd_capacity_ = grown;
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

// RFC 6298, section 2: SRTT and RTTVAR from each sample, the timeout from
// them; its floor is Linux's 200 ms rather than section 2.4's 1 s, which
// would stall a short path's flow for many round trips.
void Connection::update_rtt(Clock::duration sample) {
  min_rtt_ = std::min(min_rtt_, sample);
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
  return std::min({rto_deadline_, persist_deadline_, ack_deadline_, close_deadline_, reader_deadline_, pace_deadline_,
                   rack_deadline_, probe_deadline_});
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
  if (rack_deadline_ <= now) {
    // RACK's reordering window has passed for a segment it waited on.
    RateSample rs;
    detect_losses(rs, now);
    if (rs.newly_lost > 0 && recovery_ == Recovery::none) enter_recovery();
    if (recovery_ == Recovery::fast) prr_.on_ack(0, cwnd(), send_mss_);
    transmit(now);
  }
  if (probe_deadline_ <= now) {
    probe_deadline_ = never;
    on_loss_probe(now);
  }
  if (rto_deadline_ <= now) on_retransmission_timeout(now);
  if (persist_deadline_ <= now) on_persist_timeout(now);
  if (pace_deadline_ <= now) transmit(now);
  start_receive_rtt(edge_before, now);
}

void Connection::on_retransmission_timeout(Time now) {
  rto_deadline_ = never;
  bool handshake = state_ == TcpState::syn_received;
  if (!handshake && sent_.empty()) return;
  int limit = handshake ? tcp_timing::max_syn_ack_retransmissions : tcp_timing::max_retransmissions;
  if (++retransmissions_ > limit) {
    if (!handshake) send_reset();
    fail(IoStatus::timed_out);
    return;
  }
  rto_ = clamp_rto(rto_ * 2);  // RFC 6298, section 5.5
  if (handshake) {
    syn_ack_resent_ = true;
    send_syn_ack();
    rto_deadline_ = now + rto_;
    return;
  }
  // Every segment out is taken as lost, but not what the client reported
  // holding; a second timeout in a row stops trusting those reports, which
  // the client may have reneged on (RFC 2018, section 8).
  RateSample rs;
  for (size_t i = 0; i < sent_.size(); ++i) {
    SentSegment& s = sent_[i];
    if (retransmissions_ > 1) sent_.renege(s);
    mark_lost(s, rs, now);
  }
  rack_.on_timeout(snd_nxt_);
  recovery_ = Recovery::timeout;
  recover_ = snd_nxt_;
  undo_resent_ = -1;
  dup_acks_ = 0;
  probe_.clear();
  probe_deadline_ = rack_deadline_ = never;
  if (bbr_) bbr_->on_enter_timeout(sent_.in_flight());
  transmit(now);
  rto_deadline_ = now + rto_;
}

void Connection::on_persist_timeout(Time now) {
  persist_deadline_ = never;
  if (++probes_ > tcp_timing::max_retransmissions) {
    send_reset();
    fail(IoStatus::timed_out);
    return;
  }
  // A probe below the window makes the client answer with its window
  // (RFC 9293, section 3.8.6.1: zero-window probing).
  send_segment(snd_una_ - 1, 0, false, sack_option());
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
  check_app_limited();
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
  sent_.clear();
  clear_timers();
  app_event_ = true;
}

void Connection::clear_timers() {
  rto_deadline_ = persist_deadline_ = ack_deadline_ = close_deadline_ = reader_deadline_ = never;
  pace_deadline_ = rack_deadline_ = probe_deadline_ = never;
}

void Connection::enter_time_wait(Time now) {
  state_ = TcpState::time_wait;
  rto_deadline_ = persist_deadline_ = pace_deadline_ = rack_deadline_ = probe_deadline_ = never;
  close_deadline_ = now + tcp_timing::time_wait;
  app_event_ = true;
}

void Connection::close_normally() {
  state_ = TcpState::closed;
  send_queue_.clear();
  reorder_.clear();
  sent_.clear();
  clear_timers();
  app_event_ = true;
}

size_t Connection::memory() const {
  return sizeof(*this) + (bbr_ ? sizeof(Bbr) : 0) + send_queue_.memory() + receive_queue_.memory() + reorder_.memory() +
         sent_.memory();
}

}  // namespace zandro::netstack
