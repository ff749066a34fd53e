#pragma once

// A parser for absolute URLs that follows the WHATWG URL Standard: the broker
// URL rule depends on its canonical host and scheme serialisation (LOCALHOST,
// 127.1 and [0:0:0:0:0:0:0:1] all serialise as loopback hosts).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zandro::url {

struct Url {
  std::string scheme;                   // lower-case, without the ":"
  std::string username;                 // percent-encoded, empty when absent
  std::optional<std::string> password;  // percent-encoded; present only when non-empty
  std::optional<std::string> host;      // serialised host; absent for URLs without one
  std::optional<uint16_t> port;         // absent when omitted or the scheme's default
  std::string path;                     // serialised path ("/a/b", or an opaque path)
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The URL's serialisation (the "href").
  std::string href() const;
};

// Parses an absolute URL (there is no base URL). The failure texts are:
// "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base", "URLs more than 4 GB are not supported".
Result<Url> parse(std::string_view input);

}  // namespace zandro::url
