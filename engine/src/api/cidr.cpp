#include <array>

#include "api/config.h"
#include "base/utf8.h"

namespace zandro::api {

namespace {

// The Unicode White_Space characters other than ASCII ones, as UTF-8.
constexpr std::array<std::string_view, 18> unicode_spaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
};
constexpr std::string_view ideographic_space = "\u3000";

size_t space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.starts_with(ideographic_space)) return ideographic_space.size();
  for (std::string_view u : unicode_spaces) {
    if (s.starts_with(u)) return u.size();
  }
  return 0;
}

size_t space_suffix(std::string_view s) {
  if (s.empty()) return 0;
  char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.ends_with(ideographic_space)) return ideographic_space.size();
  for (std::string_view u : unicode_spaces) {
    if (s.ends_with(u)) return u.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = space_prefix(s)) s.remove_prefix(n);
  while (size_t n = space_suffix(s)) s.remove_suffix(n);
  return s;
}

// Reads 1 to max_digits decimal digits with a value up to max.
bool read_decimal(std::string_view& s, size_t max_digits, unsigned max, unsigned& out) {
  size_t n = 0;
  unsigned value = 0;
  while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') value = value * 10 + (s[n++] - '0');
  if (n == 0 || value > max) return false;
  out = value;
  s.remove_prefix(n);
  return true;
}

bool parse_network(std::string_view s, Ipv4Network& out) {
  uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned octet;
    if (!read_decimal(s, 3, 255, octet)) return false;
    address = address << 8 | octet;
    char separator = i < 3 ? '.' : '/';
    if (s.empty() || s[0] != separator) return false;
    s.remove_prefix(1);
  }
  unsigned prefix;
  if (!read_decimal(s, 2, 32, prefix) || !s.empty()) return false;
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  out = {address & mask, static_cast<uint8_t>(prefix)};
  return true;
}

}  // namespace

Result<Ipv4Network> parse_cidr(std::string_view entry) {
  std::string_view trimmed = trim(entry);
  std::string text(trimmed);
  if (text.find('/') == std::string::npos) text += "/32";
  Ipv4Network network;
  if (!parse_network(text, network)) {
    return Error("Invalid IPv4 address or CIDR: " + excerpt(trimmed) +
                 ". Use an IP such as 203.0.113.7 or a range such as 203.0.113.0/24");
  }
  return network;
}

}  // namespace zandro::api
