#pragma once

// When a connected pair's silence ends the connection.
//
// libnice 0.1.21 checks consent on the selected pair every 4 to 6 s, sends
// each check once, and reports the component failed as soon as 10 s have
// passed without an answer (agent/conncheck.c,
// priv_conn_remote_consent_tick_agent_locked, NICE_AGENT_TIMER_CONSENT_TIMEOUT).
// From then on it refuses to send on the pair. One lost check or answer is
// enough when the next check comes late, so 1 % loss each way ends a session
// within minutes, and a blackout of a few seconds (a Wi-Fi roam, a router's
// hiccup) ends it at once. RFC 7675 lets consent expire only after 30 s
// without an answer. So the agent takes such a report as a lapse: it selects
// the same pair again, which gives back libnice's consent to send and starts
// a new 10 s window with the next check, and the connection is lost only once
// lapses that follow each other have covered 30 s of silence.
// Selecting again also empties libnice's check list, so the peer's next
// check starts a check of our own, which fails too while no answer comes
// back: its report is a lapse like the others.
//
// Reports do not say whether an answer came between them, and the peer is
// silent only if nothing else came either: a datagram from the peer since
// the last report shows that it still sends to us, and a window of libnice's
// that opened with the next check can have had an answer only if its report
// comes later than a continuation would. Both start a new silence. The peer
// that hears nothing ends its side after 30 s, and its silence then ends
// ours, so a path lost one way only still ends the connection.

#include <chrono>
#include <optional>

namespace zandro::ice {

class ConsentLapses {
 public:
  using Clock = std::chrono::steady_clock;

  // A failure report says that no answer came for this long.
  static constexpr std::chrono::seconds window{10};
  // Consent expires after this long without an answer.
  static constexpr std::chrono::seconds expiry{30};
  // A report this soon after the previous one may continue its silence: the
  // window that the new selection opens starts with the next tick of
  // libnice's keepalive timer, which never waits longer than 4 s
  // (NICE_AGENT_TIMER_MIN_CONSENT_INTERVAL) and checks a pair selected anew
  // at once, and lasts 10 s; 1 s more for a busy GLib thread. A later report
  // follows an answer that came in that window.
  static constexpr std::chrono::seconds continued{15};

  // A failure report at `now`: true once consent has expired.
  bool expired(Clock::time_point now);
  // A datagram came from the peer.
  void heard() { heard_ = true; }
  // How long the peer has been silent, as of the last report.
  Clock::duration silence() const { return silence_; }

 private:
  std::optional<Clock::time_point> silent_since_;
  Clock::time_point last_report_;
  Clock::duration silence_{};
  bool heard_ = false;
};

}  // namespace zandro::ice
