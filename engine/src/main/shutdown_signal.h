#pragma once

#include "async/asio.h"
#include "async/cancellation.h"

namespace zandro::main {

// Completes when the process receives SIGINT or SIGTERM after this was first
// awaited; at once if a handler for either cannot be installed. The first
// await installs the handlers for the rest of the process's life: from then on
// these signals never end the process by themselves. Works from any executor
// of the current runtime.
Task<void> shutdown_signal();

// Cancels `token` on SIGINT or SIGTERM.
Task<void> cancel_on_signal_task(async::CancellationToken token);

}  // namespace zandro::main
