#include "url/host.h"

#include "base/utf8.h"
#include "url/idna.h"
#include "url/ipv4.h"
#include "url/ipv6.h"
#include "url/percent_encode.h"

namespace zandro::url {
namespace {

// Characters that would change how a serialised URL splits into parts.
bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Domains additionally may not hold controls or "%", so that they need no
// escaping when serialised.
bool is_forbidden_domain_code_point(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u < 0x20 || u == 0x7f || c == '%';
}

bool has_forbidden_domain_code_point(std::string_view s) {
  for (char c : s) {
    if (is_forbidden_domain_code_point(c)) return true;
  }
  return false;
}

Error invalid_character() {
  return Error("invalid domain character");
}

Result<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (char c : input) {
    if (is_forbidden_host_code_point(c)) return invalid_character();
    percent_encode(out, static_cast<unsigned char>(c), EncodeSet::c0_control);
  }
  return out;
}

Result<std::string> parse_domain(std::string_view input) {
  std::string domain = replace_invalid_utf8(percent_decode(input));
  // A forbidden code point survives conversion to ASCII unchanged whenever that
  // conversion succeeds, so refusing it first gives the same outcome and the
  // more telling reason.
  if (has_forbidden_domain_code_point(domain)) return invalid_character();
  std::string ascii = TRY(domain_to_ascii(domain));
  // Mapping can produce one, e.g. from a full-width solidus.
  if (has_forbidden_domain_code_point(ascii)) return invalid_character();
  if (ends_in_number(ascii)) return serialize_ipv4(TRY(parse_ipv4(ascii)));
  return ascii;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return Error("invalid IPv6 address");
    return "[" + serialize_ipv6(TRY(parse_ipv6(input.substr(1, input.size() - 2)))) + "]";
  }
  if (!special) return parse_opaque_host(input);
  return parse_domain(input);
}

}  // namespace zandro::url
