#pragma once

// The control protocol's messages: one JSON object per line, tagged by
// "command" (requests) or "type" (responses), with at most one payload.

#include <string>
#include <string_view>
#include <variant>

#include "api/audit_query.h"
#include "api/config.h"
#include "api/status.h"
#include "base/result.h"

namespace zandro::ipc {

struct Request {
  struct Status {};
  struct Watch {};
  struct Diagnostics {};
  struct AuditQuery {
    api::Query query;
  };
  struct Connect {
    api::EngineConfig config;
  };
  struct ConnectSplit {
    api::EngineConfig config;
  };
  struct ConnectApps {
    api::EngineConfig config;
  };
  struct PrepareApp {};
  struct Disconnect {};

  std::variant<Status, Watch, Diagnostics, AuditQuery, Connect, ConnectSplit, ConnectApps, PrepareApp, Disconnect> kind;

  std::string_view tag() const;
  void serialize(std::string& out) const;
  // Reads one line, trailing line feed included.
  static Result<Request> parse(std::string_view line);
};

struct Response {
  struct Status {
    api::ServiceStatus status;
  };
  struct Accepted {};
  struct Diagnostics {
    std::string log;
  };
  struct AuditPage {
    api::Page page;
  };
  struct Error {
    std::string message;
  };

  std::variant<Status, Accepted, Diagnostics, AuditPage, Error> kind;

  std::string_view tag() const;
  void serialize(std::string& out) const;
  static Result<Response> parse(std::string_view line);
};

}  // namespace zandro::ipc
