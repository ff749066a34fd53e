#pragma once

// The sharing supervisor (see daemon.h): keeps the exit-peer session running
// for the service's whole life, restarting it after a pause, and is the only
// publisher of the sharing side's status.

#include <chrono>

#include "api/config.h"
#include "async/cancellation.h"
#include "runtime/session.h"

namespace zandro::daemon {

// How long after a sharing session ends the next one starts.
inline constexpr std::chrono::seconds sharing_restart_pause{5};

// Runs the exit-peer session for the service's whole life, starting it again
// `restart_pause` after each end, until `token` is cancelled.
Task<void> sharing_supervisor(api::EngineConfig config, runtime::StatusSender status, async::CancellationToken token,
                              std::chrono::steady_clock::duration restart_pause = sharing_restart_pause);

}  // namespace zandro::daemon
