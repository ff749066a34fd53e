#pragma once

// Parsing JSON text from files, the broker and local clients, all of it
// untrusted: nesting depth, UTF-8 and syntax are checked here, and a refusal
// names the line and column. The typed readers in json/read.h take it from
// there.

#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace zandro::json {

// Objects and arrays may nest at most this many levels, the outermost counting
// as the first.
inline constexpr int max_depth = 127;

// Parses one JSON value that fills the whole text, white space (space, tab,
// carriage return, line feed) allowed around it. Strings must be valid UTF-8.
// Failures read like "expected `:` at line 1 column 7".
Result<Value> parse(std::string_view text);

// " at line L column C" for a value parsed from text, nothing otherwise.
std::string position_suffix(Pos pos);

}  // namespace zandro::json
