#pragma once

// The records of the audit viewer's exchange: a search, a resumable position
// in one day's journal, and one page of results. They carry values unchanged;
// the journal checks what they mean.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "net/ip_address.h"

namespace zandro::api {

// Opaque to clients: taken from one page and handed back for the next.
struct Cursor {
  std::string date;
  uint64_t offset = 0;
  std::string head;

  void serialize(std::string& out) const;
  static Result<Cursor> deserialize(const json::Value& v);
};

struct Query {
  std::string date;
  std::optional<net::IpAddress> clientIp;
  std::optional<net::IpAddress> destinationIp;
  std::optional<uint16_t> port;
  std::optional<std::string> protocol;
  std::optional<std::string> sessionId;
  std::optional<Cursor> cursor;

  void serialize(std::string& out) const;
  static Result<Query> deserialize(const json::Value& v);
};

struct Page {
  std::vector<json::Value> records;  // each written with its keys sorted
  std::optional<Cursor> nextCursor;
  uint64_t skipped = 0;

  void serialize(std::string& out) const;
  static Result<Page> deserialize(const json::Value& v);
};

}  // namespace zandro::api
