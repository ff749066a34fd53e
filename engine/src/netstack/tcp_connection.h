#pragma once

// One terminated TCP connection: the state machine, retransmission, congestion
// control and flow control, driven by segments, application calls and timer
// expiries, each given the current time. Packets go to the shared context.
// Its buffers start at the context's base sizes and grow toward its maximum
// with the path's bandwidth-delay product; what they hold beyond the base
// sizes is admitted only while the shared memory budget allows.
//
// Sending: BBR sets the window and the pacing rate from its model of the path
// (bbr.h, fed by delivery_rate.h); RACK-TLP finds losses by time and probes
// for them at the tail of a flight (rack.h); proportional rate reduction
// spreads what recovery sends (prr.h); the pacer lets segments out in small
// bursts (pacer.h). Without SACK, three duplicate acknowledgements and the
// partial acknowledgements after them mark the first unacknowledged segment
// lost (RFC 6582).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "netstack/bbr.h"
#include "netstack/byte_queue.h"
#include "netstack/context.h"
#include "netstack/delivery_rate.h"
#include "netstack/pacer.h"
#include "netstack/prr.h"
#include "netstack/rack.h"
#include "netstack/reorder_buffer.h"
#include "netstack/sent_segments.h"
#include "netstack/tcp_segment.h"

namespace zandro::netstack {

namespace tcp_timing {
inline constexpr auto initial_rto = std::chrono::seconds(1);
inline constexpr auto min_rto = std::chrono::milliseconds(200);
inline constexpr auto max_rto = std::chrono::seconds(60);
inline constexpr auto delayed_ack = std::chrono::milliseconds(40);
// The longest a reader waits to hear of data that came without a push.
inline constexpr auto reader_batch = std::chrono::milliseconds(2);
// Receive buffer auto-tuning looks at the reader at most this often, however
// short the round trip.
inline constexpr auto min_tuning_period = std::chrono::milliseconds(1);
// The client is the only peer, on one path with the stack; a short MSL keeps
// closed connections from piling up.
inline constexpr auto msl = std::chrono::seconds(5);
inline constexpr auto time_wait = 2 * msl;
// A FIN-WAIT-2 connection whose stream is gone waits this long for the FIN.
inline constexpr auto orphan_fin_wait = std::chrono::seconds(60);
inline constexpr int max_retransmissions = 10;
inline constexpr int max_syn_ack_retransmissions = 5;
inline constexpr int challenge_acks_per_second = 10;
// Duplicate acknowledgements that make the first unacknowledged segment lost
// when the client does not use SACK.
inline constexpr int dup_threshold = 3;
inline constexpr uint32_t initial_window_segments = 10;
inline constexpr int quick_acks = 16;
}  // namespace tcp_timing

enum class TcpState {
  syn_received,
  established,
  fin_wait_1,
  fin_wait_2,
  close_wait,
  closing,
  last_ack,
  time_wait,
  closed
};

enum class IoStatus {
  done,         // `bytes` moved (0 only for an empty request)
  would_block,  // nothing to read or no room to write yet
  end,          // read: the client sent FIN and everything before it was read
  reset,        // the client reset the connection
  timed_out,    // the client stopped acknowledging
  aborted,      // the application aborted it
  closed,       // write: shut down for writing or closed
};

struct IoResult {
  IoStatus status = IoStatus::done;
  size_t bytes = 0;
};

class Connection {
 public:
  // Answers the client's SYN with a SYN-ACK.
  Connection(Context& context, const TcpSegment& syn, uint32_t iss, Time now);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void on_segment(const TcpSegment& segment, Time now);
  void on_timer(Time now);
  // The earliest time on_timer has something to do.
  Time deadline() const;

  IoResult read(std::span<uint8_t> out, Time now);
  // Whether read() would not wait: data, the client's FIN or a failure.
  bool readable() const {
    return failure_ != IoStatus::done || !receive_queue_.empty() || fin_received_ || state_ == TcpState::closed;
  }
  IoResult write(std::span<const uint8_t> data, Time now);
  void shutdown_write(Time now);
  void abort();
  // The application has dropped its stream: finish sending, then close;
  // data that still arrives is acknowledged and discarded.
  void release(Time now);
  // Closes a TIME-WAIT connection before its time.
  void end_time_wait() { close_normally(); }
  // Sends what the window allows, after the output queue had been full.
  void pump(Time now);

  TcpState state() const { return state_; }
  // The next sequence number expected from the client.
  uint32_t rcv_nxt() const { return rcv_nxt_; }
  bool released() const { return released_; }
  // Whether a waiting reader or writer may now get on; cleared by the call.
  bool take_app_event() { return std::exchange(app_event_, false); }
  // Whether the handshake has just completed; cleared by the call.
  bool take_established() { return std::exchange(established_event_, false); }
  // Whether sending stopped because the output queue was full.
  bool output_blocked() const { return output_blocked_; }
  // Heap bytes held for this connection, its own object included.
  size_t memory() const;

  // For tests.
  uint32_t send_mss() const { return send_mss_; }
  uint32_t cwnd() const;
  const Bbr* congestion_control() const { return bbr_.get(); }
  bool in_recovery() const { return recovery_ != Recovery::none; }
  uint32_t in_flight() const { return sent_.in_flight(); }
  Clock::duration rto() const { return rto_; }
  size_t receive_capacity() const { return rcv_capacity_; }
  size_t send_capacity() const { return snd_capacity_; }

  // Timer bookkeeping for the stack: the deadline it has queued for this
  // connection, `never` when none.
  Time scheduled = never;

 private:
  void send_syn_ack();
  void send_ack();
  void send_challenge_ack(Time now);
  void send_reset();
  // The SACK option for the next segment, and the data that still fits
  // beside it.
  TcpOptions sack_option() const;
  // Returns the sequence space sent.
  uint32_t send_segment(uint32_t seq, size_t length, bool fin, const TcpOptions& options);
  void transmit(Time now);
  // The first segment taken as lost, from the cursor on; size() when none.
  size_t next_lost();
  // Sends segment `i` again (cut to what fits); the bytes sent.
  uint32_t resend(size_t i, Time now);
  // Sends new data; the bytes sent, 0 when nothing may go.
  uint32_t send_new(size_t length, bool fin, const TcpOptions& options, Time now);
  DeliverySnapshot snapshot_for_send(Time now);
  void note_sent(uint32_t bytes, Time now);
  // A segment newly reported delivered, cumulatively or by SACK.
  void deliver(const SentSegment& s, bool in_order, RateSample& rs, Time now);
  void mark_lost(SentSegment& s, RateSample& rs, Time now);
  void process_sack(const TcpSegment& segment, RateSample& rs, Time now);
  void detect_losses(RateSample& rs, Time now);
  void enter_recovery();
  void exit_recovery();
  // A D-SACK: the client got a segment twice.
  void on_duplicate_report(const SackBlock& block);
  void check_app_limited();
  void start_congestion_control(Time now);
  void update_congestion_control(const RateSample& rs, Time now);
  void schedule_loss_probe(Time now);
  void on_loss_probe(Time now);
  Clock::duration base_rto() const;
  void on_retransmission_timeout(Time now);
  void on_persist_timeout(Time now);
  bool acceptable(const TcpSegment& segment) const;
  void handle_segment(const TcpSegment& segment, Time now);
  // Returns false when the segment must not be processed further.
  bool process_ack(const TcpSegment& segment, Time now);
  void process_data(uint32_t seq, std::span<const uint8_t> payload, bool push, Time now);
  void process_fin(Time now);
  // In-order data into the receive queue; returns the bytes kept. Data is
  // kept whatever the budget while the buffer holds no more than its base
  // size, counted from the first unread byte: every window announced before
  // any growth fits, so no connection waits on the others for good.
  size_t store(std::span<const uint8_t> bytes);
  // The memory budget refused data: back to the base buffer.
  void on_memory_pressure() { rcv_capacity_ = context_.receive_capacity; }
  // Receive round-trip time without timestamps: from announcing a new right
  // edge until data reaches it (the client cannot send past the old edge
  // before it hears of the new one).
  void start_receive_rtt(uint32_t edge_before, Time now);
  void end_receive_rtt(Time now);
  void tune_receive_buffer(Time now);
  void grow_send_buffer();
  void update_rtt(Clock::duration sample);
  void fail(IoStatus why);
  void enter_time_wait(Time now);
  void close_normally();
  void clear_timers();
  void schedule_ack(Time now);
  uint16_t window_field();
  bool fin_acked() const;
  // One past the last data byte.
  uint32_t data_end() const { return fin_queued_ ? fin_seq_ : snd_una_ + static_cast<uint32_t>(send_queue_.size()); }
  uint32_t flight() const { return snd_nxt_ - snd_una_; }
  bool sending() const {
    return state_ != TcpState::syn_received && state_ != TcpState::closed && state_ != TcpState::time_wait;
  }

  Context& context_;
  uint32_t client_address_;
  uint32_t server_address_;
  uint16_t client_port_;
  uint16_t server_port_;
  TcpState state_ = TcpState::syn_received;
  IoStatus failure_ = IoStatus::done;

  // Sending.
  uint32_t iss_;
  uint32_t snd_una_;
  uint32_t snd_nxt_;  // one past the highest sequence number sent
  uint32_t snd_wnd_ = 0;
  uint32_t max_snd_wnd_ = 0;
  uint32_t snd_wl1_ = 0;
  uint32_t snd_wl2_ = 0;
  uint8_t snd_shift_ = 0;
  uint32_t send_mss_;
  bool fin_queued_ = false;
  uint32_t fin_seq_ = 0;  // where our FIN goes, once queued
  ByteQueue send_queue_;  // bytes from snd_una_ on
  size_t snd_capacity_;
  SentSegments sent_;
  uint32_t lost_cursor_ = 0;  // no segment below this is lost and waiting to be resent

  // Congestion control and loss recovery.
  enum class Recovery { none, fast, timeout };
  // From the first segment there is to send, with the handshake's round
  // trip: an idle connection does without its memory.
  std::unique_ptr<Bbr> bbr_;
  DeliveryRate rate_;
  Rack rack_;
  LossProbe probe_;
  Prr prr_;
  Pacer pacer_;
  Recovery recovery_ = Recovery::none;
  uint32_t recover_;  // recovery ends when everything below this is acknowledged
  int dup_acks_ = 0;
  // Undoing a recovery that reordering caused: the segments resent since it
  // began that the client has not yet reported twice (-1: no undo possible),
  // and where it began.
  int undo_resent_ = -1;
  uint32_t undo_from_ = 0;
  // The SACK blocks of the last acknowledgement: only what lies beyond them
  // is new.
  std::array<SackBlock, 4> sack_seen_{};
  uint8_t sack_seen_count_ = 0;

  // Retransmission.
  Clock::duration srtt_{};
  Clock::duration rttvar_{};
  Clock::duration rto_ = tcp_timing::initial_rto;
  bool rtt_measured_ = false;
  Clock::duration min_rtt_ = Clock::duration::max();
  int retransmissions_ = 0;
  int probes_ = 0;  // window probes the client has not answered
  int persist_backoff_ = 0;
  Time rto_deadline_ = never;
  Time persist_deadline_ = never;
  Time pace_deadline_ = never;   // the pacer holds segments back until then
  Time rack_deadline_ = never;   // RACK looks again for losses
  Time probe_deadline_ = never;  // tail loss probe

  // Receiving.
  uint32_t irs_;
  uint32_t rcv_nxt_;
  uint32_t rcv_adv_;  // right edge of the window advertised last
  uint8_t rcv_shift_ = 0;
  bool scaling_ = false;  // both sides sent the window scale option
  bool sack_ok_ = false;
  bool fin_received_ = false;
  bool pending_fin_ = false;  // a FIN seen beyond a hole
  uint32_t pending_fin_seq_ = 0;
  ByteQueue receive_queue_;  // in order, not yet read
  ReorderBuffer reorder_;
  size_t rcv_capacity_;

  // Receive buffer auto-tuning (dynamic right-sizing), once a round trip.
  Time syn_ack_at_;
  bool syn_ack_resent_ = false;  // Karn: then the handshake gives no sample
  Clock::duration rcv_rtt_{};    // the least sample; zero until one
  bool rcv_rtt_measured_ = false;
  uint32_t rcv_rtt_seq_ = 0;
  Time rcv_rtt_at_ = never;  // a measurement runs until rcv_nxt_ reaches rcv_rtt_seq_
  uint64_t copied_ = 0;      // bytes the reader has taken
  uint64_t tuned_copied_ = 0;
  double most_drained_ = 0;  // the most the reader took in a round trip
  Time tuned_at_ = never;
  // Segments still acknowledged one by one at the start.
  int quick_acks_ = tcp_timing::quick_acks;
  std::optional<SackBlock> dsack_;  // a duplicate to report in the next acknowledgement
  int unacked_segments_ = 0;
  Time ack_deadline_ = never;
  Time reader_deadline_ = never;  // the reader has not been told of new data

  Time close_deadline_ = never;  // TIME-WAIT or an orphaned FIN-WAIT-2
  Time challenge_window_{};
  int challenge_acks_ = 0;

  bool released_ = false;
  bool app_event_ = false;
  bool established_event_ = false;
  bool output_blocked_ = false;
};

}  // namespace zandro::netstack
