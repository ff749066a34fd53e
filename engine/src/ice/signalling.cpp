#include "ice/signalling.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "base/utf8.h"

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

namespace {

std::string lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<std::string> agent_candidate_text(std::string_view bare) {
  // foundation, component, transport, priority, address, port, "typ", type,
  // then extension pairs.
  std::vector<std::string> words;
  for (size_t start = 0; start < bare.size();) {
    size_t end = bare.find(' ', start);
    if (end == std::string_view::npos) end = bare.size();
    if (end > start) words.emplace_back(bare.substr(start, end - start));
    start = end + 1;
  }
  auto invalid = [&] { return Error("Invalid ICE candidate: a=candidate:" + excerpt(bare)); };
  if (words.size() < 8) return invalid();
  const std::string& priority = words[3];
  if (priority.empty() || priority.size() > 10 ||
      !std::all_of(priority.begin(), priority.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoull(priority) > UINT32_MAX) {
    return invalid();
  }
  words[2] = lower(words[2]) == "udp" ? "UDP" : words[2];
  words[6] = lower(words[6]);
  words[7] = lower(words[7]);
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

std::string_view bare_candidate(std::string_view line) {
  std::string_view text = trim(line);
  while (text.starts_with("a=")) text.remove_prefix(2);
  while (text.starts_with("candidate:")) text.remove_prefix(10);
  return text;
}

}  // namespace zandro::ice
