#pragma once

// One exit-peer ("sharing") run: a freshly opened journal, the exit host's own
// addresses, the retention task and the sharing loop with its client
// sessions. Every task the run starts has ended before it returns, so a
// session's end record is always written before the next run opens the
// journal again.

#include "base/result.h"
#include "runtime/session_bodies.h"
#include "runtime/sharing_loop.h"

namespace zandro::runtime {

// The sharing loop's result; errors of sessions and of the retention task
// never become the run's. A cancelled run is not turned into success here:
// the loop reports a cancellation it noticed as success itself.
Task<Result<void>> exit_peer_run(SessionContext session, SharingTimes times = {});

}  // namespace zandro::runtime
