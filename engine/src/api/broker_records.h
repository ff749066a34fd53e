#pragma once

// What the broker's replies carry. Read from reply bodies only: unknown keys are
// skipped, repeated ones refused, and a text field that may be absent must be
// left out rather than set to null.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "json/value.h"

namespace zandro::api {

struct IceServer {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string password;

  static Result<IceServer> deserialize(const json::Value& v);
};

struct AgentConfig {
  IceServer stun_server;
  IceServer turn_server;

  static Result<AgentConfig> deserialize(const json::Value& v);
};

// The other side of a session as the broker describes it. The addresses are
// texts; whoever uses one parses and checks it.
struct RemotePeer {
  std::string local_description;
  std::string uuid;
  std::string ip;
  std::string origin_ip;
  std::string local_ip;

  static Result<RemotePeer> deserialize(const json::Value& v);
};

// Hands an exit peer its client.
struct ClientResponse {
  RemotePeer client;

  static Result<ClientResponse> deserialize(const json::Value& v);
};

// Hands a client its exit peer.
struct ServerResponse {
  RemotePeer server;

  static Result<ServerResponse> deserialize(const json::Value& v);
};

Error invalid_broker_response(Error cause);

// "Broker returned an invalid peer IP", over the reason the address was refused.
Error invalid_peer_ip_error(Error cause);

}  // namespace zandro::api
