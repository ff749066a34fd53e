#pragma once

// The exit relay of one connected client: a user-space stack fed from the
// client's ICE connection, whose TCP connections and UDP datagrams are carried
// over the exit host's own sockets, with every flow recorded in the journal.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "api/build_values.h"
#include "async/asio.h"
#include "async/cancellation.h"
#include "audit/session.h"
#include "base/result.h"
#include "ice/ice_conn.h"
#include "ice/traffic_counters.h"
#include "netstack/stack.h"
#include "proxy/flow_limits.h"
#include "proxy/local_addresses.h"

namespace zandro::proxy {

struct RelayParams {
  std::shared_ptr<ice::IceConn> conn;
  uint32_t client = 0;  // the client's tunnel address, host order
  uint16_t mtu = api::default_mtu;
  std::shared_ptr<FlowLimits> limits;
  std::shared_ptr<audit::AuditSession> session;
  std::shared_ptr<ice::TrafficCounters> counters;
  std::shared_ptr<const LocalAddresses> local;
  async::CancellationToken cancel;
  // Shared by the relays of one run: bounds what their TCP connections buffer
  // beyond their starting buffers. None: no bound but each connection's own.
  std::shared_ptr<netstack::MemoryBudget> budget = nullptr;
};

// The most datagrams, or packets, the relay takes in one go each way: a burst
// from the client costs one wait, and a burst toward it one lock of the stack
// and one send; small enough not to hold the other tasks back for long.
inline constexpr size_t burst_limit = 64;

// Runs until `cancel` (success), or until one of its tasks ends: its result,
// "Peer closed" after a zero-length datagram from the client, the ICE error,
// the journal's error. Every flow has ended or been recorded interrupted
// before it returns.
Task<Result<void>> run(RelayParams params);

// Client to stack: receives datagrams in bursts, drops those the policy
// refuses, counts the rest, reassembles fragments and puts whole packets into
// the stack, in the order they came. The
// input is shared with run(), which keeps the stack alive until every task is
// joined: otherwise the end of this task would end the stack, and with it the
// flow loops, in a race with the reason it ended.
Task<Result<void>> forward_from_peer(std::shared_ptr<ice::IceConn> conn, uint32_t client,
                                     std::shared_ptr<ice::TrafficCounters> counters,
                                     std::shared_ptr<const LocalAddresses> local,
                                     std::shared_ptr<netstack::StackInput> input);

// Stack to client: every packet the stack emits, fragmented to the MTU, sent
// in bursts of what the stack has ready. Success once the stack is gone.
Task<Result<void>> forward_to_peer(std::shared_ptr<ice::IceConn> conn, std::shared_ptr<ice::TrafficCounters> counters,
                                   uint16_t mtu, netstack::StackOutput output);

}  // namespace zandro::proxy
