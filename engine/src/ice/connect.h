#pragma once

// Turns a prepared agent and the peer the broker matched into a working
// connection: credentials and candidates in, gathering and the candidate
// exchange beside the checks, until connected, lost, cancelled or out of time.

#include <memory>

#include "api/api.h"
#include "api/broker_records.h"
#include "async/cancellation.h"
#include "base/result.h"
#include "ice/ice_agent.h"
#include "ice/ice_conn.h"

namespace zandro::ice {

// The exit peer is the controlling side and waits up to 90 seconds; the
// client is the controlled side and waits 10 seconds for a first candidate of
// the peer, 30 seconds in all once there is one. `agent` is used exclusively
// for the whole call and stays open whatever the outcome.
Task<Result<std::shared_ptr<IceConn>>> connect(api::Api broker, IceAgent& agent, api::RemotePeer peer,
                                               async::CancellationToken token, bool controlling);

}  // namespace zandro::ice
