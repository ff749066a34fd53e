#include <string>

#include "url/url.h"

namespace zandro::url {

std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (!username.empty() || password) {
      out += username;
      if (password) out += ':' + *password;
      out += '@';
    }
    out += *host;
    if (port) out += ':' + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Without it the first path segment would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

}  // namespace zandro::url
