/*
 * Turns session and flow events into numbered JSON lines and waits until the journal has synced
 * them. Events from both types go through AuditSession::record, where a failure cancels the
 * journal's failure token and so blocks later events. The async methods run the same synchronous
 * code on blocking threads, each holding an InFlight count, and async_end waits for that count to
 * reach zero so that session_end follows the work already begun. Each flow queues its asynchronous
 * records on a strand of its own, and its destructor writes an end if none was requested.
 */
#include "audit/session.h"

#include <boost/asio/strand.hpp>

#include "async/runtime.h"
#include "audit/directory.h"
#include "diagnostics/log.h"
#include "json/write.h"

namespace zandro::audit {

namespace {

constexpr std::string_view log_target = "zandro_engine::audit";

// Fields holds values already encoded as JSON, so plain text must pass through here first: ab
// becomes "ab" with its quotes.
std::string text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

std::string number(uint64_t n) {
  return std::to_string(n);
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto elapsed = std::chrono::steady_clock::now() - since;
  // A negative span cast to unsigned would become an enormous duration.
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::string format_endpoint(const SocketAddress& address) {
  std::string ip = net::format_ip(address.ip);
  if (address.ip.family == net::IpAddress::Family::v6) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(address.port);
}

// Values are appended as they are, without quoting or escaping. The closing "\n" is what
// parse_record takes as proof of a complete line.
std::string record_line(const Fields& fields) {
  std::string out;
  json::ObjectWriter w(out);
  for (const auto& [key, value] : fields) w.key(key) += value;
  w.end();
  out += '\n';
  return out;
}

// The base fields are repeated in each record of the session. The caller gets a session only once
// session_start is synced, so none goes on without a recorded start.
Result<std::shared_ptr<AuditSession>> AuditJournal::begin_session(const std::shared_ptr<AuditJournal>& journal,
                                                                  const api::RemotePeer& client) {
  Fields base{
      {"schema", number(1)},
      {"recording_id", text(random_hex_id())},
      {"node_id", text(journal->node_id())},
      {"session_id", text(client.uuid)},
      {"client_ip", text(client.origin_ip)},
      {"client_tunnel_ip", text(client.local_ip)},
      {"identity_source", text("broker_observation")},
      {"egress_public", "null"},
  };
  auto session = std::make_shared<AuditSession>(journal, std::move(base));
  TRY(session->record("session_start", {}));
  return session;
}

AuditSession::AuditSession(std::shared_ptr<AuditJournal> journal, Fields base)
    : journal_(std::move(journal)), base_(std::move(base)), started_(std::chrono::steady_clock::now()) {}

Result<void> AuditSession::connected(const std::optional<SocketAddress>& transport_peer) {
  return record("session_connected",
                {{"transport_peer", transport_peer ? text(format_endpoint(*transport_peer)) : std::string("null")}});
}

Result<void> AuditSession::heartbeat() {
  std::set<std::string> active;
  {
    // The set is copied so that flows_lock_ is free during the disk wait; starting and ending
    // flows need the same lock.
    std::lock_guard lock(flows_lock_);
    active = active_flows_;
  }
  std::string ids;
  json::write_list(ids, active, [](std::string& out, const std::string& id) { json::write_string(out, id); });
  return record("session_heartbeat", {{"active_flow_ids", ids}});
}

Result<void> AuditSession::end(std::string_view outcome) {
  return record("session_end", {{"outcome", text(outcome)}});
}

Result<AuditFlow> AuditSession::start_flow(std::string protocol, SocketAddress source, SocketAddress destination) {
  AuditFlow flow(shared_from_this(), std::move(protocol), source, destination,
                 format_timestamp(unix_ms(journal_->now())));
  // A flow whose start was not recorded is dropped here, which attempts its
  // end record as well.
  TRY(record("flow_start", flow.keys("attempting")));
  {
    std::lock_guard lock(flows_lock_);
    // The id is added only after flow_start is synced, so a heartbeat does not list a flow whose
    // start failed to be recorded.
    active_flows_.insert(flow.flow_id());
  }
  return flow;
}

// Stands for one piece of work. Copies of the shared_ptr count once, and the count falls when the
// last copy goes. Holding the session keeps its lock and signal alive through the destructor.
struct AuditSession::InFlight {
  explicit InFlight(std::shared_ptr<AuditSession> s) : session(std::move(s)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    bool last;
    {
      std::lock_guard lock(session->in_flight_lock_);
      last = --session->in_flight_ == 0;
    }
    if (last) session->all_written_.notify_all();
  }
  std::shared_ptr<AuditSession> session;
};

// Callers take the count before handing the work over, so work still waiting for a thread is
// already visible to records_written.
std::shared_ptr<AuditSession::InFlight> AuditSession::in_flight() {
  {
    std::lock_guard lock(in_flight_lock_);
    ++in_flight_;
  }
  return std::make_shared<InFlight>(shared_from_this());
}

Task<void> AuditSession::records_written() {
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(in_flight_lock_);
      if (in_flight_ == 0) co_return;
      // The generation is read under the lock that guards the count. The notification for reaching
      // zero must therefore come after it, and cannot slip by unnoticed between the unlock and the
      // wait.
      seen = all_written_.generation();
    }
    co_await all_written_.wait(seen);
  }
}

Task<Result<void>> AuditSession::async_connected(std::optional<SocketAddress> transport_peer) {
  // The closure owns both the session and the count, so they last as long as the work, whatever
  // happens to the waiting coroutine.
  auto writing = async::run_blocking(
      [self = shared_from_this(), counted = in_flight(), transport_peer] { return self->connected(transport_peer); });
  co_return co_await std::move(writing);
}

Task<Result<void>> AuditSession::async_heartbeat() {
  auto writing = async::run_blocking([self = shared_from_this(), counted = in_flight()] { return self->heartbeat(); });
  co_return co_await std::move(writing);
}

Task<Result<void>> AuditSession::async_end(std::string outcome) {
  // The wait comes before this call takes its own count; the other way round it would wait for
  // itself forever.
  auto earlier = records_written();
  co_await std::move(earlier);
  auto writing = async::run_blocking(
      [self = shared_from_this(), counted = in_flight(), outcome = std::move(outcome)] { return self->end(outcome); });
  co_return co_await std::move(writing);
}

Task<Result<AuditFlow>> AuditSession::async_start_flow(std::string protocol, SocketAddress source,
                                                       SocketAddress destination) {
  // A flow whose starter stopped waiting is dropped on the blocking thread,
  // where its end is written in place, while the work is still counted.
  auto starting =
      async::run_blocking([self = shared_from_this(), counted = in_flight(), protocol = std::move(protocol), source,
                           destination] { return self->start_flow(protocol, source, destination); });
  co_return co_await std::move(starting);
}

Result<void> AuditSession::record(std::string_view event, const Fields& event_keys) {
  auto written = append_event(event, event_keys);
  // The token belongs to the journal, so one failed record also stops the other sessions that
  // share it.
  if (!written) journal_->failure_.cancel();
  return written;
}

Result<void> AuditSession::append_event(std::string_view event, const Fields& event_keys) {
  if (journal_->failure_token().is_cancelled()) return Error("Audit storage is unavailable");
  // The session's records are numbered and written in order; the wait for
  // the disk is outside the lock, where it can be shared with other records.
  uint64_t ticket = TRY(write_event(event, event_keys));
  return journal_->sync_through(ticket);
}

// The lock covers both numbering and writing, so the session's lines reach the journal in sequence
// order. Later assignments win: event keys replace base fields, and the fields set here replace
// both.
Result<uint64_t> AuditSession::write_event(std::string_view event, const Fields& event_keys) {
  std::lock_guard lock(lock_);
  // One clock reading supplies the timestamp, unix_ms and the day passed to the journal, so a
  // record made at midnight cannot carry one day and be filed under another.
  int64_t now_ms = unix_ms(journal_->now());
  Fields fields = base_;
  for (const auto& [key, value] : event_keys) fields.insert_or_assign(key, value);
  fields.insert_or_assign("event", text(event));
  fields.insert_or_assign("timestamp", text(format_timestamp(now_ms)));
  fields.insert_or_assign("unix_ms", std::to_string(now_ms));
  fields.insert_or_assign("elapsed_ms", number(elapsed_ms(started_)));
  fields.insert_or_assign("sequence", number(sequence_ + 1));
  uint64_t ticket = TRY(journal_->write(date_of_unix_ms(now_ms), record_line(fields)));
  // The number is used up only by a successful write: from 4, a record is written as 5, and if
  // that fails the counter stays at 4.
  ++sequence_;
  return ticket;
}

AuditFlow::AuditFlow(std::shared_ptr<AuditSession> session, std::string protocol, SocketAddress source,
                     SocketAddress destination, std::string started_at)
    : session_(std::move(session)),
      flow_id_(random_hex_id()),
      protocol_(std::move(protocol)),
      started_at_(std::move(started_at)),
      started_(std::chrono::steady_clock::now()),
      source_(source),
      destination_(destination),
      counters_(std::make_shared<FlowCounters>()) {}

// Moving empties other.session_, which tells the old object's destructor that it has no end to
// write.
AuditFlow::AuditFlow(AuditFlow&& other) noexcept
    : session_(std::move(other.session_)),
      flow_id_(std::move(other.flow_id_)),
      protocol_(std::move(other.protocol_)),
      started_at_(std::move(other.started_at_)),
      started_(other.started_),
      source_(other.source_),
      destination_(other.destination_),
      egress_local_(other.egress_local_),
      counters_(std::move(other.counters_)),
      ended_(other.ended_),
      writer_(std::move(other.writer_)) {}

AuditFlow::~AuditFlow() {
  if (!session_ || ended_) return;
  // Writing the record allocates; a destructor must not throw.
  try {
    // Off the task threads the record is written in place and may block. On one, it is posted to
    // the flow's strand, behind records queued there earlier, and the closure copies what it needs
    // because the flow is about to vanish.
    if (!async::Runtime::on_task_thread()) {
      (void)finish("interrupted");
      return;
    }
    // Nobody waits for this one; the session's end does, through the count.
    asio::post(writer(), [end = end_work("interrupted"), counted = session_->in_flight()] { (void)end(); });
  } catch (...) {
    LOG_ERROR(log_target, "Could not persist flow end; end time is unknown");
  }
}

// A snapshot taken at the call: duration and byte counts are those of this moment, even if the
// line is written later. A moved-from flow has no counters, so this must not be called on one.
Fields AuditFlow::keys(std::string_view outcome) const {
  return {
      {"flow_id", text(flow_id_)},
      {"protocol", text(protocol_)},
      {"source", text(format_endpoint(source_))},
      {"destination", text(format_endpoint(destination_))},
      {"destination_ip", text(net::format_ip(destination_.ip))},
      {"destination_port", number(destination_.port)},
      {"egress_local", egress_local_ ? text(format_endpoint(*egress_local_)) : std::string("null")},
      {"started_at", text(started_at_)},
      {"duration_ms", number(elapsed_ms(started_))},
      {"bytes_sent", number(counters_->bytes_sent.load(std::memory_order_relaxed))},
      {"bytes_received", number(counters_->bytes_received.load(std::memory_order_relaxed))},
      {"outcome", text(outcome)},
  };
}

Result<void> AuditFlow::record(std::string_view event, std::string_view outcome) const {
  return session_->record(event, keys(outcome));
}

// Marks the flow ended at once, before anything is written, so the destructor adds no second end;
// the caller must therefore run the returned function. That function holds copies and can outlive
// the flow.
std::function<Result<void>()> AuditFlow::end_work(std::string_view outcome) {
  ended_ = true;
  auto write = [session = session_, id = flow_id_](const Fields& keys) -> Result<void> {
    TRY(session->record("flow_end", keys));
    std::lock_guard lock(session->flows_lock_);
    // Reached only when the end was recorded; after a failure the id stays in the active set.
    session->active_flows_.erase(id);
    return success();
  };
  std::optional<Fields> interrupted;
  // The fallback keys are built now because the flow may be gone when the work runs. An outcome
  // that is already "interrupted" gets no second attempt.
  if (outcome != "interrupted") interrupted = keys("interrupted");
  return [write, keys = keys(outcome), interrupted = std::move(interrupted)]() -> Result<void> {
    Result<void> written = write(keys);
    Result<void> last = written;
    // The end is still owed. By now the journal has failed and refuses this
    // as well, so the loss is logged: nothing later will record the flow.
    if (!written && interrupted) last = write(*interrupted);
    if (!last) {
      LOG_ERROR(log_target, "Could not persist flow end; end time is unknown", log::error("error", last.error()));
    }
    // The caller gets the result of the first attempt, so a failure shows even if the fallback was
    // written.
    return written;
  };
}

// Writes on the calling thread and waits for the disk, bypassing the strand.
Result<void> AuditFlow::finish(std::string_view outcome) {
  return end_work(outcome)();
}

// Made on first use, which needs a current runtime. A strand runs one handler at a time in the
// order posted, so one flow's records stay in order while other flows write in parallel.
const Executor& AuditFlow::writer() {
  if (!writer_) writer_ = asio::make_strand(async::Runtime::current().blocking_executor());
  return *writer_;
}

Task<Result<void>> AuditFlow::async_record(std::string event, std::string outcome) {
  auto writing =
      async::run_blocking_on(writer(), [session = session_, event = std::move(event), keys = keys(outcome),
                                        counted = session_->in_flight()] { return session->record(event, keys); });
  co_return co_await std::move(writing);
}

Task<Result<void>> AuditFlow::async_finish(std::string outcome) {
  // end_work sets ended_ before the wait begins, so a flow destroyed while the write is pending
  // stays silent. Using the same strand as async_record puts flow_end behind records queued
  // earlier.
  auto writing =
      async::run_blocking_on(writer(), [end = end_work(outcome), counted = session_->in_flight()] { return end(); });
  co_return co_await std::move(writing);
}

}  // namespace zandro::audit
