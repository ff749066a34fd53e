#pragma once

// Unicode-aware measures of the texts that commands check and cut: white
// space is Unicode's White_Space, lengths count scalar values, and a cut never
// lands inside a UTF-8 sequence. All of them expect valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace zandro::text {

bool is_white_space(char32_t c);

// Without Unicode white space at either end.
std::string_view trim(std::string_view s);

size_t scalar_count(std::string_view s);

// The first `limit` scalar values of `s`.
std::string_view first_scalars(std::string_view s, size_t limit);

// Decodes the scalar value that starts at `at`, moving `at` past it.
char32_t next_scalar(std::string_view s, size_t& at);

}  // namespace zandro::text
