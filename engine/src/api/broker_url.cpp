#include "api/config.h"

namespace zandro::api {

Error invalid_broker_url(Error cause) {
  return Error("Invalid broker URL", std::move(cause));
}

Result<url::Url> validate_broker_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return invalid_broker_url(std::move(parsed).error());
  url::Url u = std::move(parsed).value();

  // The parser has already canonicalised the host, so LOCALHOST, 127.1 and
  // [0:0:0:0:0:0:0:1] all arrive here in one of these forms.
  bool loopback = u.host == "localhost" || u.host == "127.0.0.1" || u.host == "[::1]";
  if (u.scheme != "https" && !(u.scheme == "http" && loopback)) {
    return Error("The broker requires HTTPS (HTTP is allowed only on loopback for tests)");
  }
  if (!u.host || !u.username.empty() || u.password || u.query || u.fragment) return Error("Invalid broker URL");
  return u;
}

}  // namespace zandro::api
