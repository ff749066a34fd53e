#pragma once

// One admitted client of an exit peer, from the ICE connection to the record
// of its end. The session owns the offer's agent from the moment it starts
// and closes it exactly once, on every way out. It is stopped from outside
// only through the sharing token; it stops itself when the relay ends, the
// connection is lost or a heartbeat cannot be written. Its end is always
// recorded (or its failure logged), so it reports nothing to its caller.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "api/api.h"
#include "api/broker_records.h"
#include "async/cancellation.h"
#include "audit/session.h"
#include "base/result.h"
#include "ice/ice_agent.h"
#include "ice/ice_conn.h"
#include "netstack/memory_budget.h"
#include "proxy/flow_limits.h"
#include "proxy/local_addresses.h"
#include "runtime/session.h"

namespace zandro::runtime {

inline constexpr std::chrono::seconds client_heartbeat_period{30};

struct ClientSession {
  api::Api broker;
  // As the broker's listen reply described the client.
  api::RemotePeer client;
  ice::IceAgent agent;
  async::CancellationToken sharing;
  // session_start is already written.
  std::shared_ptr<audit::AuditSession> audit;
  StatusSender status;
  std::shared_ptr<proxy::FlowLimits> limits;
  std::shared_ptr<TrafficCounters> counters;
  std::shared_ptr<const proxy::LocalAddresses> local;
  uint32_t tunnel_address = 0;  // the client's, host order
  uint16_t mtu = 0;
  std::chrono::steady_clock::duration heartbeat_period = client_heartbeat_period;
  std::shared_ptr<netstack::MemoryBudget> budget = nullptr;
};

// Connects to the client as the controlling side and serves it to the end.
// Always succeeds: how the session went is in the journal and the log. The
// result type is the client task set's.
Task<Result<void>> serve_client(ClientSession session);

// The session from the outcome of its connection attempt on: records the
// connection, relays until the relay ends, the connection is lost or a
// heartbeat fails, then closes the agent and records the end.
Task<Result<void>> serve_connected_client(ClientSession session, Result<std::shared_ptr<ice::IceConn>> connected);

// The outcome session_end records. A stopped run outranks how the session
// itself ended, so that a session cut short by shutdown never counts as a
// failure of its client.
std::string_view session_outcome(bool sharing_cancelled, const Result<void>& result);

}  // namespace zandro::runtime
