#pragma once

#include <string>
#include <string_view>

namespace zandro {

// The text with each maximal ill-formed UTF-8 subsequence replaced by U+FFFD,
// which is how a browser decodes the same bytes.
std::string replace_invalid_utf8(std::string_view s);

}  // namespace zandro
