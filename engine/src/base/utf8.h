#pragma once

// Text from outside as engine code may show it: whatever is not well-formed
// UTF-8 becomes U+FFFD, as a browser would show it, and a quote of it is cut
// short. Escaping for a log line or markup is still the caller's.

#include <cstddef>
#include <string>
#include <string_view>

namespace zandro {

// The text with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD,
// which is how a browser decodes the same bytes.
std::string replace_invalid_utf8(std::string_view s);

// How much of a text from outside (a peer, the broker, a local user) an
// error or log message quotes: enough to recognise it, too little to fill a
// log or a status with it.
inline constexpr size_t max_quoted_text = 256;

// At most `max_bytes` bytes of `text`: a longer one is cut before a whole
// character and ends with "…" (3 bytes), within the limit.
std::string excerpt(std::string_view text, size_t max_bytes = max_quoted_text);

}  // namespace zandro
