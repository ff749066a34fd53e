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
  // The same as work to run on the blocking pool; the work holds the session.
  std::function<Result<AuditFlow>()> start_work(std::string protocol, SocketAddress source, SocketAddress destination);

  // The write path of every record; a failure cancels the journal's failure
  // token before it is returned.
  Result<void> record(std::string_view event, const Fields& event_keys);

  const AuditJournal& journal() const { return *journal_; }

 private:
  friend class AuditFlow;

  Result<void> append_event(std::string_view event, const Fields& event_keys);
  Result<uint64_t> write_event(std::string_view event, const Fields& event_keys);

  std::shared_ptr<AuditJournal> journal_;
  const Fields base_;
  const std::chrono::steady_clock::time_point started_;

  std::mutex lock_;  // taken before the journal's lock, never after it
  uint64_t sequence_ = 0;

  std::mutex flows_lock_;  // never held together with another lock
  std::set<std::string> active_flows_;
};

class AuditFlow {
 public:
  AuditFlow(AuditFlow&& other) noexcept;
  AuditFlow& operator=(AuditFlow&&) = delete;
  AuditFlow(const AuditFlow&) = delete;
  // An unfinished flow records its end as "interrupted".
  ~AuditFlow();

  // flow_end; only once it is written does the flow count as ended.
  Result<void> finish(std::string_view outcome);

  // Records as work to run elsewhere, on the blocking pool, so that the wait
  // for the disk holds no worker thread: one more record of the flow
  // (flow_connected, "connected" from the relays), or its flow_end. The work
  // holds what it writes, not the flow, which may be gone by the time it
  // runs; after end_work() the flow counts as ended, so that dropping it
  // records nothing more.
  std::function<Result<void>()> record_work(std::string_view event, std::string_view outcome) const;
  std::function<Result<void>()> end_work(std::string_view outcome);

  const std::string& flow_id() const { return flow_id_; }
  const std::shared_ptr<FlowCounters>& counters() const { return counters_; }
  // The exit peer's own outbound endpoint, once the relay has connected it.
  void set_egress_local(SocketAddress address) { egress_local_ = address; }

 private:
  friend class AuditSession;

  AuditFlow(std::shared_ptr<AuditSession> session, std::string protocol, SocketAddress source,
            SocketAddress destination, std::string started_at);
  Fields keys(std::string_view outcome) const;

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
};

}  // namespace zandro::audit
