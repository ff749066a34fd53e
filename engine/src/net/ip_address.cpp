#include "net/ip_address.h"

#include <charconv>
#include <vector>

namespace zandro::net {

IpAddress IpAddress::v4(uint32_t host_order) {
  IpAddress a;
  a.family = Family::v4;
  for (int i = 0; i < 4; ++i) a.bytes[i] = static_cast<uint8_t>(host_order >> (24 - 8 * i));
  return a;
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& bytes) {
  IpAddress a;
  a.family = Family::v6;
  a.bytes = bytes;
  return a;
}

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits on every separator, keeping empty pieces so that stray separators
// show up as empty parts the callers refuse.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool parse_octet(std::string_view text, uint8_t& out) {
  if (text.empty() || text.size() > 3) return false;
  // A leading zero reads as octal to some parsers; refusing it avoids ambiguity.
  if (text.size() > 1 && text[0] == '0') return false;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return false;
  out = static_cast<uint8_t>(value);
  return true;
}

bool parse_dotted(std::string_view text, uint8_t* out) {
  auto parts = split(text, '.');
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!parse_octet(parts[i], out[i])) return false;
  }
  return true;
}

bool parse_group(std::string_view text, uint16_t& out) {
  if (text.empty() || text.size() > 4) return false;
  unsigned value = 0;
  for (char c : text) {
    int d = hex_value(c);
    if (d < 0) return false;
    value = value * 16 + static_cast<unsigned>(d);
  }
  out = static_cast<uint16_t>(value);
  return true;
}

// Appends the groups of one side of a "::" (or of the whole address). Only the
// last side may end in a dotted IPv4 part, which supplies two groups.
bool parse_groups(std::string_view text, bool may_end_dotted, std::vector<uint16_t>& groups) {
  if (text.empty()) return true;
  auto parts = split(text, ':');
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    if (last && may_end_dotted && parts[i].find('.') != std::string_view::npos) {
      uint8_t v4[4];
      if (!parse_dotted(parts[i], v4)) return false;
      groups.push_back(static_cast<uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<uint16_t>(v4[2] << 8 | v4[3]));
      continue;
    }
    uint16_t group;
    if (!parse_group(parts[i], group)) return false;
    groups.push_back(group);
  }
  return true;
}

std::optional<IpAddress> parse_v6(std::string_view text) {
  std::vector<uint16_t> head, tail;
  size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    // Searching from gap + 1 also catches ":::".
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    if (!parse_groups(text.substr(0, gap), false, head)) return std::nullopt;
    if (!parse_groups(text.substr(gap + 2), true, tail)) return std::nullopt;
    // "::" has to stand for at least one zero group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  std::array<uint8_t, 16> bytes{};
  auto put = [&](size_t index, uint16_t group) {
    bytes[2 * index] = static_cast<uint8_t>(group >> 8);
    bytes[2 * index + 1] = static_cast<uint8_t>(group);
  };
  for (size_t i = 0; i < head.size(); ++i) put(i, head[i]);
  for (size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
  return IpAddress::v6(bytes);
}

void append_dotted(std::string& out, const uint8_t* octets) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(octets[i]);
  }
}

void append_hex(std::string& out, uint16_t group) {
  char buffer[4];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, group, 16).ptr;
  out.append(buffer, end);
}

std::string format_v6(const std::array<uint8_t, 16>& bytes) {
  std::string out;
  bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = bytes[i] == 0;
  if (mapped) {
    out = "::ffff:";
    append_dotted(out, &bytes[12]);
    return out;
  }

  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best_start = -1, best_length = 1;  // a lone zero group stays as "0"
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > best_length) {
      best_start = start;
      best_length = i - start;
    }
  }

  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (i > 0 && i != best_start + best_length) out += ':';
    append_hex(out, groups[i]);
  }
  return out;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parse_v6(text);
  IpAddress a;
  if (!parse_dotted(text, a.bytes.data())) return std::nullopt;
  return a;
}

std::string format_ip(const IpAddress& address) {
  if (address.family == IpAddress::Family::v6) return format_v6(address.bytes);
  std::string out;
  append_dotted(out, address.bytes.data());
  return out;
}

}  // namespace zandro::net
