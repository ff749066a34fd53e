#pragma once

// The security policy of every HTTPS request either program makes, the broker
// client's and the desktop's problem-report upload alike, kept in one place so
// that the two cannot drift apart:
//  - trust: only the root bundle compiled into the program (the machine's
//    certificate store is never consulted), TLS 1.2 or newer, the peer's
//    certificate and host name verified, for the server and for a proxy;
//  - proxies: only the standard variables, read by ProxySettings;
//  - the user agent "Zandro/" and the version, 10 seconds to set up a
//    connection, the schemes http and https only, redirects never followed,
//    no signals.
// What differs between the callers (the time limit of a whole exchange, the
// headers, the body, pooling) each sets itself.

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace zandro::api {

inline constexpr long connect_time_limit_ms = 10'000;

// The proxy of each scheme and the exceptions, from the environment: HTTPS
// through HTTPS_PROXY, https_proxy or ALL_PROXY; HTTP through HTTP_PROXY or
// ALL_PROXY; exceptions from NO_PROXY or no_proxy. The first that is set and
// not empty counts. curl's own lookup reads other names as well, so the
// policy always sets the proxy options itself.
struct ProxySettings {
  std::string https;
  std::string http;
  std::string no_proxy;

  static ProxySettings from_environment();
  // Empty: no proxy.
  const std::string& for_scheme(std::string_view scheme) const { return scheme == "https" ? https : http; }
};

// libcurl's global set-up, run once before any handle exists (it is not
// thread-safe itself); its result on every call.
CURLcode initialise_curl();

// Sets the policy's options on `easy` for a request whose URL has `scheme`;
// the first option curl refuses ends it with that option's code.
CURLcode apply_https_policy(CURL* easy, std::string_view scheme, const ProxySettings& proxies);

}  // namespace zandro::api
