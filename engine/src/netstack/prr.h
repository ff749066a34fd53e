#pragma once

// Proportional rate reduction (RFC 6937) for a sender in loss recovery
// whose congestion window has come down below what is in the network: rather
// than stop until enough has left, it sends in answer to each
// acknowledgement in proportion to what was delivered, so that the flight
// comes down to the window over the round trip. Below the window the pacer,
// not PRR's slow-start bound, keeps what recovery sends from going out in one
// burst.

#include <cstdint>

namespace zandro::netstack {

class Prr {
 public:
  // Recovery begins with `flight` bytes outstanding (RecoverFS).
  void start(uint32_t flight);
  // An acknowledgement delivered `delivered` bytes; the window is now
  // `target` (ssthresh). Sets the allowance.
  void on_ack(uint32_t delivered, uint32_t target, uint32_t mss);
  // Bytes that may still be sent in answer to the last acknowledgement.
  uint32_t allowance() const { return allowance_; }
  void on_sent(uint32_t bytes);

 private:
  uint64_t recover_fs_ = 1;
  uint64_t delivered_ = 0;  // prr_delivered
  uint64_t out_ = 0;        // prr_out
  uint32_t allowance_ = 0;
};

}  // namespace zandro::netstack
