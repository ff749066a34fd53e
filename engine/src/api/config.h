#pragma once

// The configuration of one engine session, its JSON form and its validation.
// Plain values: nothing is checked on construction, validate() is the gate.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "url/url.h"

namespace zandro::api {

enum class Mode : uint8_t { client, server };

enum class RoutingMode : uint8_t { all, include, exclude, apps };

std::string_view to_text(Mode mode);
std::string_view to_text(RoutingMode mode);
Result<Mode> read_mode(const json::Value& v);

inline constexpr size_t max_cidrs = 128;

// One split-tunnel entry after parsing: host bits already cleared.
struct Ipv4Network {
  uint32_t address = 0;  // host byte order
  uint8_t prefix = 0;

  std::string to_string() const;
  bool operator==(const Ipv4Network&) const = default;
};

struct RoutingConfig {
  RoutingMode mode = RoutingMode::all;
  std::vector<std::string> cidrs;  // kept verbatim, as the user wrote them

  // The smallest list of CIDR blocks covering exactly the union of the entries,
  // in ascending order; empty for `all` and `apps`. Runs the list checks first.
  Result<std::vector<Ipv4Network>> ranges() const;

  void serialize(std::string& out) const;
  static Result<RoutingConfig> deserialize(const json::Value& v);

  bool operator==(const RoutingConfig&) const = default;
};

struct EngineConfig {
  Mode mode = Mode::client;
  std::string country;
  uint16_t mtu = 0;
  std::string apiUrl;
  RoutingConfig routing;

  // The first failure, in the order country, MTU, broker URL, routing list.
  Result<void> validate() const;

  void serialize(std::string& out) const;
  static Result<EngineConfig> deserialize(const json::Value& v);

  bool operator==(const EngineConfig&) const = default;
};

// The broker URL rule: https, or http on a loopback host; a host, and no user
// name, password, query or fragment.
Result<url::Url> validate_broker_url(std::string_view text);
Error invalid_broker_url(Error cause);

// One split-list entry: an IPv4 address (meaning /32) or a CIDR range.
Result<Ipv4Network> parse_cidr(std::string_view entry);

}  // namespace zandro::api
