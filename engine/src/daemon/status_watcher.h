#pragma once

// The status watcher (see daemon.h): the one writer of the combined service
// status that control connections read and watch.

#include "async/cancellation.h"
#include "daemon/status_values.h"

namespace zandro::daemon {

// Republishes both sides as the combined status on every publication of
// either, and logs each change of a phase or a message. Ends when `token` is
// cancelled or an input is closed; the combined value then closes.
Task<void> status_watcher(StatusReceiver sharing, StatusReceiver vpn, ServiceStatusSender combined,
                          async::CancellationToken token);

}  // namespace zandro::daemon
