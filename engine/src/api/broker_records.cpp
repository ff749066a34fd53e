#include "api/broker_records.h"

#include "json/read.h"

namespace zandro::api {

using json::Presence;

Result<IceServer> IceServer::deserialize(const json::Value& v) {
  IceServer s;
  TRY(json::read_record(v, "struct IceServer",
                        {
                            {"host", Presence::required, json::into(s.host, json::read_string)},
                            {"port", Presence::required, json::into(s.port, json::read_u16)},
                            {"username", Presence::defaulted, json::into(s.username, json::read_string)},
                            {"password", Presence::defaulted, json::into(s.password, json::read_string)},
                        },
                        json::UnknownKeys::skip));
  return s;
}

Result<AgentConfig> AgentConfig::deserialize(const json::Value& v) {
  AgentConfig c;
  TRY(json::read_record(v, "struct AgentConfig",
                        {
                            {"stun_server", Presence::required, json::into(c.stun_server, IceServer::deserialize)},
                            {"turn_server", Presence::required, json::into(c.turn_server, IceServer::deserialize)},
                        },
                        json::UnknownKeys::skip));
  return c;
}

Result<RemotePeer> RemotePeer::deserialize(const json::Value& v) {
  RemotePeer p;
  TRY(json::read_record(
      v, "struct RemotePeer",
      {
          {"local_description", Presence::required, json::into(p.local_description, json::read_string)},
          {"uuid", Presence::required, json::into(p.uuid, json::read_string)},
          {"ip", Presence::defaulted, json::into(p.ip, json::read_string)},
          {"origin_ip", Presence::defaulted, json::into(p.origin_ip, json::read_string)},
          {"local_ip", Presence::defaulted, json::into(p.local_ip, json::read_string)},
      },
      json::UnknownKeys::skip));
  return p;
}

Result<ClientResponse> ClientResponse::deserialize(const json::Value& v) {
  ClientResponse r;
  TRY(json::read_record(v, "struct ClientResponse",
                        {{"client", Presence::required, json::into(r.client, RemotePeer::deserialize)}},
                        json::UnknownKeys::skip));
  return r;
}

Result<ServerResponse> ServerResponse::deserialize(const json::Value& v) {
  ServerResponse r;
  TRY(json::read_record(v, "struct ServerResponse",
                        {{"server", Presence::required, json::into(r.server, RemotePeer::deserialize)}},
                        json::UnknownKeys::skip));
  return r;
}

Error invalid_broker_response(Error cause) {
  return Error("Invalid broker response", std::move(cause));
}

Error invalid_peer_ip_error(Error cause) {
  return Error("Broker returned an invalid peer IP", std::move(cause));
}

}  // namespace zandro::api
