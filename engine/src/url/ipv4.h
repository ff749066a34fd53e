#pragma once

// IPv4 hosts as the URL parser reads them (see url/url.h): every numeric form
// a browser accepts, so that "127.1" is known as loopback.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zandro::url {

// Whether a domain's last label (a single trailing dot aside) is a number, in
// which case the whole domain must be an IPv4 address.
bool ends_in_number(std::string_view domain);

// One to four dot-separated numbers, each decimal, octal ("0" prefix) or hex
// ("0x" prefix); the last fills all remaining bytes, so "127.1" is 127.0.0.1.
// Fails with "invalid IPv4 address".
Result<uint32_t> parse_ipv4(std::string_view domain);

std::string serialize_ipv4(uint32_t address);

}  // namespace zandro::url
