#pragma once

// SIGINT and SIGTERM as events a task can wait for, in place of the default
// action that would end the process before sessions restore routing. Once
// installed, the handlers stay for the rest of the process's life.

#include "async/asio.h"
#include "async/cancellation.h"

namespace zandro::main {

// Completes when the process receives SIGINT or SIGTERM after this call; at
// once if a handler for either cannot be installed. The first call installs
// the handlers for the rest of the process's life: from then on these signals
// never end the process by themselves. The handlers are in place when this
// returns, not only once the result is awaited, and a signal that comes in
// between is not lost. Works from any executor of the current runtime.
Task<void> shutdown_signal();

// Cancels `token` on SIGINT or SIGTERM. The handlers are installed when this
// is called, so a signal right after the task is spawned is not missed.
Task<void> cancel_on_signal_task(async::CancellationToken token);

}  // namespace zandro::main
