#pragma once

// The command executor (see daemon.h): the one task that owns the client VPN
// session. Connections never touch the session; they queue a ServiceCommand
// and wait on its reply channel.

#include <chrono>

#include "async/cancellation.h"
#include "daemon/service_command.h"
#include "runtime/session.h"

namespace zandro::daemon {

// How long a disconnect waits for the session to restore routing before it
// answers that the session is still stopping.
inline constexpr std::chrono::seconds disconnect_wait{20};

// Carries out the queued commands one at a time, answering each; the only
// place that starts or stops the VPN session. Returns when `token` is
// cancelled or every sender of the queue is gone, once a running session has
// ended.
Task<void> command_executor(CommandReceiver commands, runtime::StatusSender vpn_status, async::CancellationToken token,
                            std::chrono::steady_clock::duration stop_wait = disconnect_wait);

}  // namespace zandro::daemon
