#pragma once

// The host step of the URL parser (see url/url.h): domains, IPv4 and IPv6
// addresses and opaque hosts, each checked and written in canonical form, as
// a browser would.

#include <string>
#include <string_view>

#include "base/result.h"

namespace zandro::url {

// Parses the host part of an authority and returns it serialised: "[...]" for
// IPv6, dotted decimal for IPv4, otherwise the lower-case ASCII domain.
// Non-special schemes have opaque hosts, which are only checked and
// percent-encoded. An empty host is the caller's concern.
Result<std::string> parse_host(std::string_view input, bool special);

}  // namespace zandro::url
