#include "url/url.h"

#include <cstddef>
#include <limits>
#include <utility>

#include "base/utf8.h"
#include "url/ascii.h"
#include "url/host.h"
#include "url/percent_encode.h"

namespace zandro::url {
namespace {

constexpr int end_of_input = -1;

struct SpecialScheme {
  std::string_view name;
  std::optional<uint16_t> default_port;
};

constexpr SpecialScheme special_schemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}

// Dot segments, also in their percent-encoded spellings, which browsers treat
// the same so that "%2e%2e" cannot be used to step around path checks.
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// "C:" or the older spelling "C|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Leading and trailing controls and spaces are dropped, and tabs and newlines
// anywhere, so that URLs copied out of text or wrapped across lines still parse.
// Bytes are decoded first, as a browser would before parsing: a tab inside a
// broken UTF-8 sequence must not join its pieces.
std::string clean_input(std::string_view input) {
  const std::string decoded = replace_invalid_utf8(input);
  auto is_control_or_space = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  std::string_view s = decoded;
  while (!s.empty() && is_control_or_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_control_or_space(s.back())) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

Error no_scheme() {
  return Error("relative URL without a base");
}
Error empty_host() {
  return Error("empty host");
}
Error invalid_port() {
  return Error("invalid port number");
}

// Walks the input one byte at a time. Only ASCII bytes steer the states; the
// bytes of other characters are copied or percent-encoded one by one. A state
// may step back a byte to have the next state see it again.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  Result<Url> parse() {
    const auto end = static_cast<std::ptrdiff_t>(in_.size());
    for (;; ++p_) {
      TRY(step(p_ < end ? static_cast<unsigned char>(in_[p_]) : end_of_input));
      if (p_ >= end) break;
    }
    if (!password_.empty()) url_.password = std::move(password_);
    url_.path = std::move(path_);
    return std::move(url_);
  }

 private:
  enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  Result<void> step(int c) {
    switch (state_) {
      case State::scheme_start: return scheme_start(c);
      case State::scheme: return scheme(c);
      case State::special_authority_slashes: special_authority_slashes(c); break;
      case State::special_authority_ignore_slashes: special_authority_ignore_slashes(c); break;
      case State::path_or_authority: path_or_authority(c); break;
      case State::authority: return authority(c);
      case State::host: return host(c);
      case State::port: return port(c);
      case State::file: file(c); break;
      case State::file_slash: file_slash(c); break;
      case State::file_host: return file_host(c);
      case State::path_start: path_start(c); break;
      case State::path: path(c); break;
      case State::opaque_path: opaque_path(c); break;
      case State::query: query(c); break;
      case State::fragment: fragment(c); break;
    }
    return success();
  }

  bool next_is(char c) const { return p_ + 1 < static_cast<std::ptrdiff_t>(in_.size()) && in_[p_ + 1] == c; }
  bool is_file() const { return url_.scheme == "file"; }
  bool ends_authority(int c) const {
    return c == end_of_input || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }

  Result<void> scheme_start(int c) {
    if (!is_ascii_alpha(c)) return no_scheme();
    buffer_ += ascii_lower(c);
    state_ = State::scheme;
    return success();
  }

  Result<void> scheme(int c) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += ascii_lower(c);
      return success();
    }
    if (c != ':') return no_scheme();
    url_.scheme = std::exchange(buffer_, {});
    for (const SpecialScheme& s : special_schemes) {
      if (s.name == url_.scheme) {
        special_ = true;
        default_port_ = s.default_port;
      }
    }
    if (is_file()) {
      state_ = State::file;
    } else if (special_) {
      state_ = State::special_authority_slashes;
    } else if (next_is('/')) {
      state_ = State::path_or_authority;
      ++p_;
    } else {
      state_ = State::opaque_path;
    }
    return success();
  }

  // Special schemes always have an authority, however many slashes (or
  // backslashes) precede it.
  void special_authority_slashes(int c) {
    if (c == '/' && next_is('/')) {
      ++p_;
    } else {
      --p_;
    }
    state_ = State::special_authority_ignore_slashes;
  }

  void special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::authority;
      --p_;
    }
  }

  void path_or_authority(int c) {
    if (c == '/') {
      state_ = State::authority;
    } else {
      state_ = State::path;
      --p_;
    }
  }

  // Collects userinfo up to the last "@"; earlier ones become part of it. When
  // the authority ends, goes back to its start to read the host.
  Result<void> authority(int c) {
    if (c == '@') {
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char b : buffer_) {
        if (b == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode(password_token_seen_ ? password_ : url_.username, b, EncodeSet::userinfo);
      }
      buffer_.clear();
    } else if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return empty_host();
      p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::host;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return success();
  }

  Result<void> host(int c) {
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return empty_host();
      url_.host = TRY(parse_host(buffer_, special_));
      buffer_.clear();
      state_ = State::port;
    } else if (ends_authority(c)) {
      --p_;
      if (special_ && buffer_.empty()) return empty_host();
      url_.host = TRY(parse_host(buffer_, special_));
      buffer_.clear();
      state_ = State::path_start;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return success();
  }

  Result<void> port(int c) {
    if (is_ascii_digit(c)) {
      buffer_ += static_cast<char>(c);
      return success();
    }
    if (!ends_authority(c)) return invalid_port();
    if (!buffer_.empty()) {
      uint32_t port = 0;
      for (char d : buffer_) {
        port = port * 10 + (d - '0');
        if (port > std::numeric_limits<uint16_t>::max()) return invalid_port();
      }
      if (port != default_port_) url_.port = static_cast<uint16_t>(port);
      buffer_.clear();
    }
    state_ = State::path_start;
    --p_;
    return success();
  }

  void file(int c) {
    url_.host = "";
    if (c == '/' || c == '\\') {
      state_ = State::file_slash;
    } else {
      state_ = State::path;
      --p_;
    }
  }

  void file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::file_host;
    } else {
      state_ = State::path;
      --p_;
    }
  }

  Result<void> file_host(int c) {
    if (c != end_of_input && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_ += static_cast<char>(c);
      return success();
    }
    --p_;
    if (is_windows_drive_letter(buffer_)) {
      // "file://C:/" names a drive, not a host: the buffer stays and becomes the
      // first path segment.
      state_ = State::path;
      return success();
    }
    if (!buffer_.empty()) {
      std::string host = TRY(parse_host(buffer_, true));
      url_.host = host == "localhost" ? "" : std::move(host);
      buffer_.clear();
    }
    state_ = State::path_start;
    return success();
  }

  // Moves on to the query or fragment when `c` starts one.
  bool enter_query_or_fragment(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    } else {
      return false;
    }
    return true;
  }

  void path_start(int c) {
    if (special_) {
      state_ = State::path;
      if (c != '/' && c != '\\') --p_;
    } else if (!enter_query_or_fragment(c) && c != end_of_input) {
      state_ = State::path;
      if (c != '/') --p_;
    }
  }

  void path(int c) {
    bool slash = c == '/' || (special_ && c == '\\');
    if (!slash && c != end_of_input && c != '?' && c != '#') {
      percent_encode(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
      return;
    }
    if (is_double_dot(buffer_)) {
      shorten_path();
      if (!slash) path_ += '/';
    } else if (is_single_dot(buffer_)) {
      if (!slash) path_ += '/';
    } else {
      if (is_file() && path_.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
      path_ += '/';
      path_ += buffer_;
    }
    buffer_.clear();
    enter_query_or_fragment(c);
  }

  // Drops the last segment, except that ".." never climbs above a file URL's drive.
  void shorten_path() {
    if (is_file() && path_.size() == 3 && is_ascii_alpha(path_[1]) && path_[2] == ':') return;
    size_t last_slash = path_.rfind('/');
    if (last_slash != std::string::npos) path_.resize(last_slash);
  }

  void opaque_path(int c) {
    if (!enter_query_or_fragment(c) && c != end_of_input) {
      percent_encode(path_, static_cast<unsigned char>(c), EncodeSet::c0_control);
    }
  }

  void query(int c) {
    if (c == '#') {
      url_.fragment.emplace();
      state_ = State::fragment;
    } else if (c != end_of_input) {
      percent_encode(*url_.query, static_cast<unsigned char>(c),
                     special_ ? EncodeSet::special_query : EncodeSet::query);
    }
  }

  void fragment(int c) {
    if (c != end_of_input) percent_encode(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
  }

  const std::string in_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::scheme_start;
  std::string buffer_;
  Url url_;
  std::string password_;
  // Serialised as "/segment/segment", or the opaque path itself.
  std::string path_;
  bool special_ = false;
  std::optional<uint16_t> default_port_;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;
};

}  // namespace

Result<Url> parse(std::string_view input) {
  // Refused before anything is copied; no genuine URL comes close.
  if (input.size() > std::numeric_limits<uint32_t>::max()) return Error("URLs more than 4 GB are not supported");
  return Parser(clean_input(input)).parse();
}

}  // namespace zandro::url
