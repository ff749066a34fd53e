#pragma once

// The wake-up under the async primitives (queues, watches, cancellation,
// mutexes). Safe from any thread. The rule for waiters: read generation()
// under the lock that guards the condition, then wait(seen) after releasing
// it, so that no notification falls between the test and the wait.

#include <cstdint>
#include <memory>

#include "async/asio.h"

namespace zandro::async {

// Wakes every task waiting for a change. The other primitives are built on it:
// a waiter reads generation() under the same lock as the condition it tests,
// and wait(seen) returns at once if anything was notified since. Waits honour
// Asio cancellation (they end with operation_aborted), so a race such as
// `a || b` never leaves a waiter behind.
class Notify {
 public:
  Notify();

  uint64_t generation() const;
  void notify_all();
  Task<void> wait(uint64_t seen);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zandro::async
