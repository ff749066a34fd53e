#pragma once

// The exit peer's offer loop. It offers one ICE agent at a time through the
// broker and serves each client the broker matches with it in a task of the
// client set, never more than max_client_sessions at once. A failed agent or
// listen call is retried after a pause for as long as the run lasts; the loop
// ends only when the run is cancelled or the journal can no longer record, so
// that no client is ever relayed without a record. It writes the sharing
// status's phase, message and peers, and nothing else.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "api/api.h"
#include "async/cancellation.h"
#include "async/task.h"
#include "audit/journal.h"
#include "base/result.h"
#include "netstack/memory_budget.h"
#include "proxy/flow_limits.h"
#include "proxy/local_addresses.h"
#include "runtime/audit_retention.h"
#include "runtime/serve_client.h"
#include "runtime/session.h"

namespace zandro::runtime {

inline constexpr size_t max_client_sessions = 10;
inline constexpr std::chrono::seconds sharing_retry_pause{10};
inline constexpr std::chrono::seconds turn_offer_renewal{600};

// The periods of one sharing run; tests shorten them so they need not wait.
struct SharingTimes {
  std::chrono::steady_clock::duration retry_pause = sharing_retry_pause;
  // An idle offer through a TURN server is renewed before its allocation can
  // go stale.
  std::chrono::steady_clock::duration turn_renewal = turn_offer_renewal;
  std::chrono::steady_clock::duration heartbeat = client_heartbeat_period;
  std::chrono::steady_clock::duration retention = audit_retention_period;
};

struct SharingParams {
  api::Api broker;
  uint16_t mtu = 0;
  StatusSender status;
  // The run's token: once cancelled, the loop ends with success.
  async::CancellationToken cancel;
  // Each session gets a clone; the loop itself neither watches nor cancels it.
  async::CancellationToken sharing;
  // The journal's failure token.
  async::CancellationToken failure;
  std::shared_ptr<audit::AuditJournal> journal;
  std::shared_ptr<proxy::FlowLimits> limits;
  std::shared_ptr<TrafficCounters> counters;
  std::shared_ptr<const proxy::LocalAddresses> local;
  SharingTimes times;
  // What the TCP connections of all sessions buffer beyond their starting
  // buffers; none: no bound but each connection's own.
  std::shared_ptr<netstack::MemoryBudget> budget = nullptr;
};

// Runs until cancelled (success), until the journal fails ("Audit storage
// unavailable", with "; sharing stopped" when noticed between offers), or
// until a client's audit session cannot be opened (that error). Sessions are
// started in `clients`, which the caller owns and drains afterwards: the loop
// never stops a session, it only collects those that have ended.
Task<Result<void>> run_sharing(SharingParams params, async::TaskSet& clients);

// The tunnel address a client chose, in host order, when it is one the exit
// peer accepts: at most 15 characters of strict dotted decimal (no leading
// zeros), inside 10.155.0.0/16, and not 10.155.0.1, the point-to-point peer
// of every client's TUN interface.
std::optional<uint32_t> parse_client_tunnel_address(std::string_view text);

}  // namespace zandro::runtime
