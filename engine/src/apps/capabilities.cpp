#include "apps/capabilities.h"

#include <linux/capability.h>

namespace zandro::apps {

namespace {

std::optional<uint64_t> parse_hex_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (value >> 60 != 0) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

std::optional<uint64_t> effective_capabilities(std::string_view status) {
  constexpr std::string_view prefix = "CapEff:\t";
  while (!status.empty()) {
    size_t end = status.find('\n');
    std::string_view line = status.substr(0, end);
    // Only a carriage return before a line feed belongs to the line ending.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(prefix)) return parse_hex_u64(line.substr(prefix.size()));
    if (end == std::string_view::npos) break;
    status.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool holds_net_admin(std::string_view status) {
  auto capabilities = effective_capabilities(status);
  return capabilities && (*capabilities >> CAP_NET_ADMIN & 1) != 0;
}

}  // namespace zandro::apps
