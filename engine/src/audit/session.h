#pragma once

// The handles through which the exit peer records: one AuditSession per client
// session and one AuditFlow per relayed flow. Every record is durable before
// the call returns; the first record that cannot be written cancels the
// journal's failure token, which stops sharing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.h"
#include "async/notify.h"
#include "audit/journal.h"
#include "base/result.h"
#include "net/ip_address.h"

namespace zandro::audit {

struct SocketAddress {
  net::IpAddress ip;
  uint16_t port = 0;
};

// a.b.c.d:port, or [v6 address]:port.
std::string format_endpoint(const SocketAddress& address);

// A record's keys, each with its value as JSON text. The map keeps them in
// ascending byte order, which is the order the journal writes them in.
using Fields = std::map<std::string, std::string, std::less<>>;

// The journal line of a record: compact JSON object and "\n".
std::string record_line(const Fields& fields);

// One flow's byte counters: the relay adds, the journal reads.
struct FlowCounters {
  std::atomic<uint64_t> bytes_sent{0};
  std::atomic<uint64_t> bytes_received{0};
};

class AuditFlow;

// Records written in place wait for the disk. A thread that runs tasks must
// not (one held there holds up every task it would run next), so the
// runtime's tasks use the async_ operations: they write on the blocking pool
// and resume the task when the record is durable. A task that stops waiting
// leaves its record to be written all the same.
class AuditSession : public std::enable_shared_from_this<AuditSession> {
 public:
  AuditSession(std::shared_ptr<AuditJournal> journal, Fields base);

  // session_connected with the client's transport address (null when none).
  Result<void> connected(const std::optional<SocketAddress>& transport_peer);
  // session_heartbeat listing the flows started and not yet ended.
  Result<void> heartbeat();
  Result<void> end(std::string_view outcome);
  // Writes flow_start; the flow counts as active once that is recorded.
  Result<AuditFlow> start_flow(std::string protocol, SocketAddress source, SocketAddress destination);

  Task<Result<void>> async_connected(std::optional<SocketAddress> transport_peer);
  Task<Result<void>> async_heartbeat();
  // Waits for every record of the session handed to the blocking pool before
  // it, the flows' last ones included, so that session_end is the last.
  Task<Result<void>> async_end(std::string outcome);
  Task<Result<AuditFlow>> async_start_flow(std::string protocol, SocketAddress source, SocketAddress destination);
  // Resolves once every record handed to the blocking pool so far has been
  // written, or has failed: a relay that stopped its flows waits for their
  // ends this way before it returns.
  Task<void> records_written();

  // The write path of every record; a failure cancels the journal's failure
  // token before it is returned.
  Result<void> record(std::string_view event, const Fields& event_keys);

  const AuditJournal& journal() const { return *journal_; }

 private:
  friend class AuditFlow;

  // Counts a record handed to the blocking pool until its work is gone.
  struct InFlight;
  std::shared_ptr<InFlight> in_flight();

  Result<void> append_event(std::string_view event, const Fields& event_keys);
  Result<uint64_t> write_event(std::string_view event, const Fields& event_keys);

  std::shared_ptr<AuditJournal> journal_;
  const Fields base_;
  const std::chrono::steady_clock::time_point started_;

  std::mutex lock_;  // taken before the journal's lock, never after it
  uint64_t sequence_ = 0;

  std::mutex flows_lock_;  // never held together with another lock
  std::set<std::string> active_flows_;

  std::mutex in_flight_lock_;  // never held together with another lock
  size_t in_flight_ = 0;
  async::Notify all_written_;
};

class AuditFlow {
 public:
  AuditFlow(AuditFlow&& other) noexcept;
  AuditFlow& operator=(AuditFlow&&) = delete;
  AuditFlow(const AuditFlow&) = delete;
  // An unfinished flow records its end as "interrupted"; on a thread that runs
  // tasks, on the blocking pool behind the flow's earlier records.
  ~AuditFlow();

  // One more record of the flow (flow_connected, "connected" from the relays).
  Result<void> record(std::string_view event, std::string_view outcome) const;
  // flow_end. One that cannot be written is attempted once more as
  // "interrupted", and the failure of that is logged: either way the flow
  // counts as ended, and only a written end takes it off the active flows.
  Result<void> finish(std::string_view outcome);

  // The same on the blocking pool. A flow's records are written one at a time
  // in the order they were asked for, so that a flow_connected still on its
  // way when the relay is stopped lands before the flow_end that follows it.
  Task<Result<void>> async_record(std::string event, std::string outcome);
  Task<Result<void>> async_finish(std::string outcome);

  const std::string& flow_id() const { return flow_id_; }
  const std::shared_ptr<FlowCounters>& counters() const { return counters_; }
  // The exit peer's own outbound endpoint, once the relay has connected it.
  void set_egress_local(SocketAddress address) { egress_local_ = address; }

 private:
  friend class AuditSession;

  AuditFlow(std::shared_ptr<AuditSession> session, std::string protocol, SocketAddress source,
            SocketAddress destination, std::string started_at);
  Fields keys(std::string_view outcome) const;
  // The flow_end as work that holds what it writes, not the flow, which may
  // be gone by the time it runs; the flow counts as ended from now on.
  std::function<Result<void>()> end_work(std::string_view outcome);
  // The strand of the blocking pool that writes this flow's records in order.
  const Executor& writer();

  std::shared_ptr<AuditSession> session_;  // empty once moved from
  std::string flow_id_;
  std::string protocol_;
  std::string started_at_;
  std::chrono::steady_clock::time_point started_;
  SocketAddress source_;
  SocketAddress destination_;
  std::optional<SocketAddress> egress_local_;
  std::shared_ptr<FlowCounters> counters_;
  bool ended_ = false;
  std::optional<Executor> writer_;
};

}  // namespace zandro::audit
