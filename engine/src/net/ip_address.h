#pragma once

// IP addresses as the audit records carry them: parsed only from the standard
// text forms, written in canonical form (RFC 5952 for IPv6).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandro::net {

struct IpAddress {
  enum class Family : uint8_t { v4, v6 };
  Family family = Family::v4;
  // IPv4 uses the first four bytes, in network order.
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4(uint32_t host_order);
  static IpAddress v6(const std::array<uint8_t, 16>& bytes);

  bool operator==(const IpAddress&) const = default;
};

// Accepts exactly one standard address text: IPv4 as four decimal octets of one
// to three digits, each at most 255 and without a leading zero (a lone "0" is
// fine); IPv6 in the forms of RFC 4291 section 2.2 (either letter case, at most
// one "::", an optional dotted IPv4 tail). No white space, brackets, zone index
// or prefix length.
std::optional<IpAddress> parse_ip(std::string_view text);

// IPv4 as dotted decimal; IPv6 per RFC 5952: lower-case groups without leading
// zeros, the longest run (first of equal runs) of two or more zero groups as
// "::", and IPv4-mapped addresses as "::ffff:a.b.c.d".
std::string format_ip(const IpAddress& address);

}  // namespace zandro::net
