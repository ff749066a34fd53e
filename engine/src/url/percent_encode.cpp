#include "url/percent_encode.h"

#include "url/ascii.h"

namespace zandro::url {
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return c == '\'' || in_encode_set(c, EncodeSet::query);
    case EncodeSet::path: return c == '?' || c == '`' || c == '{' || c == '}' || in_encode_set(c, EncodeSet::query);
    case EncodeSet::userinfo:
      return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|' ||
             in_encode_set(c, EncodeSet::path);
  }
  return true;
}

void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  out += '%';
  out += hex_digits[c >> 4];
  out += hex_digits[c & 0xf];
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace zandro::url
