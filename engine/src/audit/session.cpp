#include "audit/session.h"

#include "audit/directory.h"
#include "diagnostics/log.h"
#include "json/write.h"

namespace zandro::audit {

namespace {

constexpr std::string_view log_target = "zandro_engine::audit";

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
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::string format_endpoint(const SocketAddress& address) {
  std::string ip = net::format_ip(address.ip);
  if (address.ip.family == net::IpAddress::Family::v6) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(address.port);
}

std::string record_line(const Fields& fields) {
  std::string out;
  json::ObjectWriter w(out);
  for (const auto& [key, value] : fields) w.key(key) += value;
  w.end();
  out += '\n';
  return out;
}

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
    active_flows_.insert(flow.flow_id());
  }
  return flow;
}

std::function<Result<AuditFlow>()> AuditSession::start_work(std::string protocol, SocketAddress source,
                                                            SocketAddress destination) {
  return [session = shared_from_this(), protocol = std::move(protocol), source, destination] {
    return session->start_flow(protocol, source, destination);
  };
}

Result<void> AuditSession::record(std::string_view event, const Fields& event_keys) {
  auto written = append_event(event, event_keys);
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

Result<uint64_t> AuditSession::write_event(std::string_view event, const Fields& event_keys) {
  std::lock_guard lock(lock_);
  int64_t now_ms = unix_ms(journal_->now());
  Fields fields = base_;
  for (const auto& [key, value] : event_keys) fields.insert_or_assign(key, value);
  fields.insert_or_assign("event", text(event));
  fields.insert_or_assign("timestamp", text(format_timestamp(now_ms)));
  fields.insert_or_assign("unix_ms", std::to_string(now_ms));
  fields.insert_or_assign("elapsed_ms", number(elapsed_ms(started_)));
  fields.insert_or_assign("sequence", number(sequence_ + 1));
  uint64_t ticket = TRY(journal_->write(date_of_unix_ms(now_ms), record_line(fields)));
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
      ended_(other.ended_) {}

AuditFlow::~AuditFlow() {
  if (!session_ || ended_) return;
  // Writing the record allocates; a destructor must not throw.
  try {
    auto finished = finish("interrupted");
    if (!finished) {
      LOG_ERROR(log_target, "Could not persist flow end; end time is unknown", log::error("error", finished.error()));
    }
  } catch (...) {
    LOG_ERROR(log_target, "Could not persist flow end; end time is unknown");
  }
}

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

std::function<Result<void>()> AuditFlow::record_work(std::string_view event, std::string_view outcome) const {
  return
      [session = session_, event = std::string(event), keys = keys(outcome)] { return session->record(event, keys); };
}

std::function<Result<void>()> AuditFlow::end_work(std::string_view outcome) {
  ended_ = true;
  return [session = session_, keys = keys(outcome), id = flow_id_]() -> Result<void> {
    TRY(session->record("flow_end", keys));
    std::lock_guard lock(session->flows_lock_);
    session->active_flows_.erase(id);
    return success();
  };
}

Result<void> AuditFlow::finish(std::string_view outcome) {
  Result<void> finished = end_work(outcome)();
  // Unwritten, the end is still owed: dropping the flow tries once more.
  if (!finished) ended_ = false;
  return finished;
}

}  // namespace zandro::audit
