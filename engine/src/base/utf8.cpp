#include "base/utf8.h"

namespace zandro {

std::string replace_invalid_utf8(std::string_view s) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto lead = static_cast<unsigned char>(s[i]);
    size_t needed = 0;
    // The range the first continuation byte must fall in excludes overlong
    // forms, surrogates and code points above U+10FFFF.
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead < 0x80) {
      out += s[i++];
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    size_t seen = 0;
    while (seen < needed && i + 1 + seen < s.size()) {
      auto c = static_cast<unsigned char>(s[i + 1 + seen]);
      if (c < lower || c > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++seen;
    }
    if (seen == needed) {
      out.append(s.substr(i, needed + 1));
    } else {
      // The offending byte is not consumed: it may begin the next sequence.
      out += replacement;
    }
    i += seen + 1;
  }
  return out;
}

std::string excerpt(std::string_view text, size_t max_bytes) {
  static constexpr std::string_view ellipsis = "\xE2\x80\xA6";
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes > ellipsis.size() ? max_bytes - ellipsis.size() : 0;
  // A character has at most three continuation bytes; a longer run is not
  // UTF-8 anyway, and the cut stays where it is.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  std::string out(text.substr(0, cut));
  if (max_bytes >= ellipsis.size()) out += ellipsis;
  return out;
}

}  // namespace zandro
