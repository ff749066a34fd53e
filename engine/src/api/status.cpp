#include "api/status.h"

#include "base/utf8.h"
#include "json/read.h"
#include "json/write.h"

namespace zandro::api {

namespace {

void write_optional_string(std::string& out, const std::optional<std::string>& s) {
  json::write_optional(out, s, [](std::string& o, const std::string& text) { json::write_string(o, text); });
}

}  // namespace

std::string status_message(const Error& error) {
  return json::fit_string(replace_invalid_utf8(error.chain()), max_message_json_size);
}

Status Status::stopped() {
  Status s;
  s.phase = phase::stopped;
  return s;
}

void Status::serialize(std::string& out) const {
  json::ObjectWriter w(out);
  json::write_string(w.key("phase"), phase);
  json::write_string(w.key("message"), message);
  json::write_optional(w.key("mode"), mode, [](std::string& o, Mode m) { json::write_string(o, to_text(m)); });
  write_optional_string(w.key("localIp"), localIp);
  write_optional_string(w.key("peer"), peer);
  json::write_u64(w.key("peers"), peers);
  json::write_u64(w.key("bytesSent"), bytesSent);
  json::write_u64(w.key("bytesReceived"), bytesReceived);
  json::write_u64(w.key("connectionAttempt"), connectionAttempt);
  json::write_u64(w.key("connectionAttemptLimit"), connectionAttemptLimit);
  json::write_optional(w.key("routing"), routing, [](std::string& o, const RoutingConfig& r) { r.serialize(o); });
  w.end();
}

Result<Status> Status::deserialize(const json::Value& v) {
  using json::Presence;
  Status s;
  TRY(json::read_record(
      v, "struct Status",
      {
          {"phase", Presence::required, json::into(s.phase, json::read_string)},
          {"message", Presence::required, json::into(s.message, json::read_string)},
          {"mode", Presence::optional, json::into(s.mode, json::nullable(read_mode))},
          {"localIp", Presence::optional, json::into(s.localIp, json::nullable(json::read_string))},
          {"peer", Presence::optional, json::into(s.peer, json::nullable(json::read_string))},
          {"peers", Presence::required, json::into(s.peers, json::read_u64)},
          {"bytesSent", Presence::required, json::into(s.bytesSent, json::read_u64)},
          {"bytesReceived", Presence::required, json::into(s.bytesReceived, json::read_u64)},
          {"connectionAttempt", Presence::defaulted, json::into(s.connectionAttempt, json::read_u64)},
          {"connectionAttemptLimit", Presence::defaulted, json::into(s.connectionAttemptLimit, json::read_u64)},
          {"routing", Presence::optional, json::into(s.routing, json::nullable(RoutingConfig::deserialize))},
      },
      json::UnknownKeys::skip));
  return s;
}

void ServiceStatus::serialize(std::string& out) const {
  json::ObjectWriter w(out);
  sharing.serialize(w.key("sharing"));
  vpn.serialize(w.key("vpn"));
  w.end();
}

Result<ServiceStatus> ServiceStatus::deserialize(const json::Value& v) {
  ServiceStatus s;
  TRY(json::read_record(v, "struct ServiceStatus",
                        {
                            {"sharing", json::Presence::required, json::into(s.sharing, Status::deserialize)},
                            {"vpn", json::Presence::required, json::into(s.vpn, Status::deserialize)},
                        },
                        json::UnknownKeys::skip));
  return s;
}

}  // namespace zandro::api
