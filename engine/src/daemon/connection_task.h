#pragma once

// The task of one accepted control connection (see daemon.h). It holds one of
// the accept loop's permits for its whole life, closes its stream itself, and
// stops when the service token is cancelled.

#include "async/cancellation.h"
#include "async/semaphore.h"
#include "daemon/service_command.h"
#include "daemon/status_values.h"
#include "ipc/framing.h"

namespace zandro::daemon {

// Serves one accepted control connection until its request is answered or
// the service stops, then closes it and gives its permit back.
Task<void> connection_task(ipc::Stream stream, ipc::PeerCredentials credentials, async::Semaphore::Permit permit,
                           ServiceStatusReceiver status, CommandSender commands, async::CancellationToken token);

}  // namespace zandro::daemon
