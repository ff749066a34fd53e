#pragma once

// Cooperative cancellation for trees of tasks. Any thread may cancel, test or
// wait on a token; cancelling is final and reaches every child, never the
// parent. A task that is handed a token ends soon after it is cancelled, on
// its own terms (unlike an abort, which stops it where it waits).

#include <memory>

#include "async/asio.h"

namespace zandro::async {

// A cancellation flag shared by a tree of tasks: cancelling a token cancels
// every child made from it, never its parent. Copies share one flag.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // A new token that is cancelled with this one (at once if this one already is).
  CancellationToken child() const;
  // Completes once the token is cancelled.
  Task<void> cancelled() const;

 private:
  struct State;
  // The state is a parameter so that the wait's frame holds its own share:
  // the token that made the wait may be gone before the wait first runs.
  static Task<void> wait_cancelled(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace zandro::async
