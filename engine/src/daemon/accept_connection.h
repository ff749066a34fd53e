#pragma once

// Taking the next control connection for the accept loop (see daemon.h).
// Failures that pass with time are waited out here, so that they never end the
// service; any other failure ends the loop, and with it the service.

#include <chrono>

#include "ipc/unix/control_socket.h"

namespace zandro::daemon {

// How long accepting rests after a failure that may pass.
inline constexpr std::chrono::seconds accept_retry_pause{1};

// The next control connection, its stream on `stream_executor`. Failures that
// say the process or the system ran short of resources, or that one peer gave
// up before it was taken, are logged and retried after a pause: they end with
// the conditions that caused them, and ending the service for them would take
// it down for every client. Any other failure is returned.
Task<Result<ipc::Accepted>> accept_connection(ipc::ControlListener& listener, Executor stream_executor);

}  // namespace zandro::daemon
