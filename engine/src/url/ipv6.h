#pragma once

// IPv6 hosts as the URL parser reads and writes them (see url/url.h).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zandro::url {

using Ipv6Address = std::array<uint16_t, 8>;

// The text between the brackets: hex pieces, at most one "::", optionally a
// dotted-decimal IPv4 tail. Fails with "invalid IPv6 address".
Result<Ipv6Address> parse_ipv6(std::string_view text);

// Lower-case hex pieces with the first longest run of two or more zero pieces
// as "::"; an IPv4 tail is written as hex pieces too. Without brackets.
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace zandro::url
