#include "ice/signalling.h"

#include <array>

namespace zandro::ice {

namespace {

constexpr size_t max_credential = 256;

// Every White_Space code point of Unicode, UTF-8 encoded.
constexpr std::array<std::string_view, 25> white_space = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

size_t leading_space(std::string_view text) {
  for (std::string_view space : white_space) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

size_t trailing_space(std::string_view text) {
  for (std::string_view space : white_space) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

bool holds_space(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (leading_space(text.substr(i)) != 0) return true;
  }
  return false;
}

}  // namespace

std::string local_description(const IceAgent& agent) {
  Credentials local = agent.ice_agent->local_credentials();
  return "a=ice-ufrag:" + local.ufrag + "\r\na=ice-pwd:" + local.password + "\r\na=ice-options:trickle\r\n";
}

Result<Credentials> parse_remote_credentials(std::string_view description) {
  if (description.size() > max_remote_description) return Error("Remote SDP too large");
  std::string ufrag = TRY(sdp_attribute(description, "a=ice-ufrag:"));
  std::string password = TRY(sdp_attribute(description, "a=ice-pwd:"));
  return Credentials{std::move(ufrag), std::move(password)};
}

Result<std::string> sdp_attribute(std::string_view text, std::string_view prefix) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with(prefix)) continue;
    std::string_view value = line.substr(prefix.size());
    if (value.empty() || value.size() > max_credential || holds_space(value)) return Error("Invalid ICE credentials");
    return std::string(value);
  }
  return Error("Missing ICE credentials");
}

Error no_connection_error(uint64_t remote_candidates) {
  if (remote_candidates > 0) return Error("Could not establish an ICE connection to the peer");
  return Error("Peer did not provide any ICE candidates");
}

std::string_view trim(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string_view bare_candidate(std::string_view line) {
  std::string_view text = trim(line);
  while (text.starts_with("a=")) text.remove_prefix(2);
  while (text.starts_with("candidate:")) text.remove_prefix(10);
  return text;
}

}  // namespace zandro::ice
