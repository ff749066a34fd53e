#include "ipc/messages.h"

#include <array>

#include "json/read.h"
#include "json/write.h"

namespace zandro::ipc {

namespace {

constexpr std::array<std::string_view, 9> request_tags = {
    "status",       "watch",       "diagnostics", "auditQuery", "connect",
    "connectSplit", "connectApps", "prepareApp",  "disconnect",
};
constexpr std::array<std::string_view, 5> response_tags = {"status", "accepted", "diagnostics", "auditPage", "error"};

// The envelope of a message object: which kind its tag names, and its payload
// (the member under the kind's payload key, if the kind has one).
struct Envelope {
  size_t kind = 0;
  const json::Value* payload = nullptr;
};

// `payload_keys[i]` is the payload key of kind i, or empty for kinds without
// one. `strict` refuses keys beside the tag and the payload (requests do).
Result<Envelope> read_envelope(const json::Value& v, std::string_view tag_key, std::span<const std::string_view> tags,
                               std::span<const std::string_view> payload_keys, bool strict,
                               std::string_view expecting) {
  if (v.kind != json::Kind::object) return json::invalid_type(v, expecting);
  const json::Member* tag = nullptr;
  for (const json::Member& m : v.members) {
    if (m.key != tag_key) continue;
    if (tag) return json::error_at("duplicate field `" + m.key + "`", m.key_pos);
    tag = &m;
  }
  if (!tag) return json::error_at("missing field `" + std::string(tag_key) + "`", v.pos);
  Envelope e;
  e.kind = TRY(json::read_variant(tag->value, "variant identifier", tags));
  std::string_view payload_key = payload_keys[e.kind];
  if (payload_key.empty()) return e;
  for (const json::Member& m : v.members) {
    if (&m == tag) continue;
    if (m.key == payload_key) {
      if (e.payload) return json::error_at("duplicate field `" + m.key + "`", m.key_pos);
      e.payload = &m.value;
    } else if (strict) {
      return json::error_at("unknown field `" + m.key + "`, expected `" + std::string(payload_key) + "`", m.key_pos);
    }
  }
  if (!e.payload) return json::error_at("missing field `" + std::string(payload_key) + "`", v.pos);
  return e;
}

template <class Message>
std::string_view tag_of(const Message& m, std::span<const std::string_view> tags) {
  return tags[m.kind.index()];
}

}  // namespace

std::string_view Request::tag() const {
  return tag_of(*this, request_tags);
}

void Request::serialize(std::string& out) const {
  json::ObjectWriter w(out);
  json::write_string(w.key("command"), tag());
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, AuditQuery>) {
          k.query.serialize(w.key("query"));
        } else if constexpr (requires { k.config; }) {
          k.config.serialize(w.key("config"));
        }
      },
      kind);
  w.end();
}

Result<Request> Request::parse(std::string_view line) {
  static constexpr std::array<std::string_view, 9> payload_keys = {"",       "",       "", "query", "config",
                                                                   "config", "config", "", ""};
  json::Value v = TRY(json::parse(line));
  Envelope e = TRY(read_envelope(v, "command", request_tags, payload_keys, true, "internally tagged enum Request"));
  switch (e.kind) {
    case 0: return Request{Status{}};
    case 1: return Request{Watch{}};
    case 2: return Request{Diagnostics{}};
    case 3: return Request{AuditQuery{TRY(api::Query::deserialize(*e.payload))}};
    case 4: return Request{Connect{TRY(api::EngineConfig::deserialize(*e.payload))}};
    case 5: return Request{ConnectSplit{TRY(api::EngineConfig::deserialize(*e.payload))}};
    case 6: return Request{ConnectApps{TRY(api::EngineConfig::deserialize(*e.payload))}};
    case 7: return Request{PrepareApp{}};
    default: return Request{Disconnect{}};
  }
}

std::string_view Response::tag() const {
  return tag_of(*this, response_tags);
}

void Response::serialize(std::string& out) const {
  json::ObjectWriter w(out);
  json::write_string(w.key("type"), tag());
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Status>) {
          k.status.serialize(w.key("status"));
        } else if constexpr (std::is_same_v<K, Diagnostics>) {
          json::write_string(w.key("log"), k.log);
        } else if constexpr (std::is_same_v<K, AuditPage>) {
          k.page.serialize(w.key("page"));
        } else if constexpr (std::is_same_v<K, Error>) {
          json::write_string(w.key("message"), k.message);
        }
      },
      kind);
  w.end();
}

Result<Response> Response::parse(std::string_view line) {
  static constexpr std::array<std::string_view, 5> payload_keys = {"status", "", "log", "page", "message"};
  json::Value v = TRY(json::parse(line));
  Envelope e = TRY(read_envelope(v, "type", response_tags, payload_keys, false, "internally tagged enum Response"));
  switch (e.kind) {
    case 0: return Response{Status{TRY(api::ServiceStatus::deserialize(*e.payload))}};
    case 1: return Response{Accepted{}};
    case 2: return Response{Diagnostics{TRY(json::read_string(*e.payload))}};
    case 3: return Response{AuditPage{TRY(api::Page::deserialize(*e.payload))}};
    default: return Response{Error{TRY(json::read_string(*e.payload))}};
  }
}

}  // namespace zandro::ipc
