#pragma once

// The two kinds of session that run() wraps with its checks and status
// records. They are linked in separately: the engine links the peer sessions,
// tests may link scripted stand-ins that publish phases like the real ones.

#include <memory>

#include "api/api.h"
#include "runtime/session.h"

namespace zandro::runtime {

struct SessionContext {
  SessionParams& params;
  api::Api& api;
  std::shared_ptr<TrafficCounters> counters;
};

// The client branch: TUN interface, exit peer search, client tunnel.
Task<Result<void>> run_client(SessionContext session);

// The exit-peer branch: audit journal and the sharing loop.
Task<Result<void>> run_exit_peer(SessionContext session);

}  // namespace zandro::runtime
