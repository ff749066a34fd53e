#include "api/audit_query.h"

#include "json/read.h"
#include "json/write.h"

namespace zandro::api {

namespace {

Result<net::IpAddress> read_ip(const json::Value& v) {
  std::string text = TRY(json::read_string(v));
  auto ip = net::parse_ip(text);
  if (!ip) return json::error_at("invalid IP address syntax", v.pos);
  return *ip;
}

void write_cursor(std::string& out, const Cursor& c) {
  c.serialize(out);
}

}  // namespace

void Cursor::serialize(std::string& out) const {
  json::ObjectWriter w(out);
  json::write_string(w.key("date"), date);
  json::write_u64(w.key("offset"), offset);
  json::write_string(w.key("head"), head);
  w.end();
}

Result<Cursor> Cursor::deserialize(const json::Value& v) {
  using json::Presence;
  Cursor c;
  TRY(json::read_record(v, "struct Cursor",
                        {
                            {"date", Presence::required, json::into(c.date, json::read_string)},
                            {"offset", Presence::required, json::into(c.offset, json::read_u64)},
                            {"head", Presence::required, json::into(c.head, json::read_string)},
                        },
                        json::UnknownKeys::refuse));
  return c;
}

void Query::serialize(std::string& out) const {
  auto write_ip = [](std::string& o, const net::IpAddress& ip) { json::write_string(o, net::format_ip(ip)); };
  auto write_text = [](std::string& o, const std::string& s) { json::write_string(o, s); };
  auto write_port = [](std::string& o, uint16_t p) { json::write_u64(o, p); };
  json::ObjectWriter w(out);
  json::write_string(w.key("date"), date);
  json::write_optional(w.key("clientIp"), clientIp, write_ip);
  json::write_optional(w.key("destinationIp"), destinationIp, write_ip);
  json::write_optional(w.key("port"), port, write_port);
  json::write_optional(w.key("protocol"), protocol, write_text);
  json::write_optional(w.key("sessionId"), sessionId, write_text);
  json::write_optional(w.key("cursor"), cursor, write_cursor);
  w.end();
}

Result<Query> Query::deserialize(const json::Value& v) {
  using json::Presence;
  Query q;
  TRY(json::read_record(
      v, "struct Query",
      {
          {"date", Presence::required, json::into(q.date, json::read_string)},
          {"clientIp", Presence::optional, json::into(q.clientIp, json::nullable(read_ip))},
          {"destinationIp", Presence::optional, json::into(q.destinationIp, json::nullable(read_ip))},
          {"port", Presence::optional, json::into(q.port, json::nullable(json::read_u16))},
          {"protocol", Presence::optional, json::into(q.protocol, json::nullable(json::read_string))},
          {"sessionId", Presence::optional, json::into(q.sessionId, json::nullable(json::read_string))},
          {"cursor", Presence::optional, json::into(q.cursor, json::nullable(Cursor::deserialize))},
      },
      json::UnknownKeys::refuse));
  return q;
}

void Page::serialize(std::string& out) const {
  json::ObjectWriter w(out);
  json::write_list(w.key("records"), records, [](std::string& o, const json::Value& r) { json::write_value(o, r); });
  json::write_optional(w.key("nextCursor"), nextCursor, write_cursor);
  json::write_u64(w.key("skipped"), skipped);
  w.end();
}

Result<Page> Page::deserialize(const json::Value& v) {
  using json::Presence;
  Page p;
  auto read_records = [](const json::Value& f) -> Result<std::vector<json::Value>> {
    if (f.kind != json::Kind::array) return json::invalid_type(f, "a sequence");
    return f.items;
  };
  TRY(json::read_record(
      v, "struct Page",
      {
          {"records", Presence::required, json::into(p.records, read_records)},
          {"nextCursor", Presence::optional, json::into(p.nextCursor, json::nullable(Cursor::deserialize))},
          {"skipped", Presence::required, json::into(p.skipped, json::read_u64)},
      },
      json::UnknownKeys::skip));
  return p;
}

}  // namespace zandro::api
