#pragma once

// The tasks that run beside a foreground session: one reports its status on
// standard output, the other turns a stop event into cancellation.

#include "api/status.h"
#include "async/asio.h"
#include "async/cancellation.h"
#include "async/watch.h"
#include "main/stdin_reader.h"

namespace zandro::main {

// Writes each new status as one compact JSON line on standard output, always
// the newest value, until the session has released its sender. The value
// current when `status` subscribed is not written.
Task<void> print_status_task(async::WatchReceiver<api::Status> status);

// Cancels `token` on SIGINT or SIGTERM, or, with `stdio`, as soon as a further
// line of standard input, its end or a read failure comes. The signal
// handlers are installed when this is called, before the session starts.
Task<void> stop_session_task(StdinReader input, bool stdio, async::CancellationToken token);

}  // namespace zandro::main
