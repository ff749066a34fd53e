#pragma once

// The state of one side of the engine (VPN client or exit peer) as local
// clients see it, and the pair of both that the local service reports.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/config.h"
#include "base/error.h"
#include "base/result.h"
#include "json/value.h"

namespace zandro::api {

// The phases the engine writes. Readers accept any text: the desktop adds
// "unavailable" of its own.
namespace phase {
inline constexpr std::string_view starting = "starting";
inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view retrying = "retrying";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view listening = "listening";
inline constexpr std::string_view stopping = "stopping";
inline constexpr std::string_view stopped = "stopped";
inline constexpr std::string_view error = "error";
}  // namespace phase

// The most a status record's `message` takes as a JSON string, quotes
// included. Messages are error chains, which can quote the broker or a peer;
// bounded, both sides' messages leave the rest of a control frame to the
// routing list (see the service's status room).
inline constexpr size_t max_message_json_size = 1024;

// What a status record shows for `error`: its whole chain, outermost first,
// joined by ": ", in valid UTF-8 and cut to max_message_json_size. The error
// itself stays whole wherever else it goes.
std::string status_message(const Error& error);

struct Status {
  std::string phase;
  std::string message;
  std::optional<Mode> mode;
  std::optional<std::string> localIp;
  std::optional<std::string> peer;
  uint64_t peers = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t connectionAttempt = 0;
  uint64_t connectionAttemptLimit = 0;
  std::optional<RoutingConfig> routing;

  // The record every status value starts from: "stopped", everything empty.
  static Status stopped();

  void serialize(std::string& out) const;
  static Result<Status> deserialize(const json::Value& v);
};

struct ServiceStatus {
  Status sharing = Status::stopped();
  Status vpn = Status::stopped();

  void serialize(std::string& out) const;
  static Result<ServiceStatus> deserialize(const json::Value& v);
};

}  // namespace zandro::api
