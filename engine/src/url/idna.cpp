#include "url/idna.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "url/ascii.h"

namespace zandro::url {
namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool starts_with_ace_prefix(std::string_view label) {
  static constexpr std::string_view ace_prefix = "xn--";
  if (label.size() < ace_prefix.size()) return false;
  for (size_t i = 0; i < ace_prefix.size(); ++i) {
    if (ascii_lower(label[i]) != ace_prefix[i]) return false;
  }
  return true;
}

Error invalid() {
  return Error("invalid international domain name");
}

Result<std::string> label_to_ascii(std::string_view label) {
  // An ASCII label only needs lower-casing; libidn2 would also refuse hyphens
  // at its ends or more than 63 characters, which browsers accept.
  if (is_ascii(label) && !starts_with_ace_prefix(label)) {
    std::string out(label);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  // libidn2 reads a C string; a NUL inside a label is refused by the caller.
  std::string input(label);
  char* raw = nullptr;
  int rc = idn2_to_ascii_8z(input.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, decltype(&std::free)> output(raw, &std::free);
  if (rc != IDN2_OK) return invalid();
  return std::string(output.get());
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
  // Labels are converted one at a time so that libidn2's limits on the length
  // of a whole name (which URLs do not have) cannot apply.
  std::string out;
  for (size_t start = 0;;) {
    size_t dot = domain.find('.', start);
    out += TRY(label_to_ascii(domain.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  if (out.empty()) return invalid();
  return out;
}

}  // namespace zandro::url
