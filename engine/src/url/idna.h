#pragma once

// International domain names for the URL parser (see url/url.h), through
// libidn2 with the browsers' mapping. Input must already be valid UTF-8.

#include <string>
#include <string_view>

#include "base/result.h"

namespace zandro::url {

// A domain (valid UTF-8) as lower-case ASCII: non-ASCII labels are mapped and
// normalised as browsers do ("ß" is kept, not turned into "ss") and
// Punycode-encoded; existing "xn--" labels are checked. Fails with
// "invalid international domain name".
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace zandro::url
