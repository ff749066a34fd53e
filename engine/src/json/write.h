#pragma once

// Compact JSON writing: no white space outside strings, keys in the order the
// caller writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace zandro::json {

// A JSON string: quotation mark and backslash escaped, \b \f \n \r \t as their
// short escapes, other control characters as \u00xx (lower-case hex); all other
// bytes, non-ASCII included, unchanged.
void write_string(std::string& out, std::string_view s);
// The bytes write_string writes for `s`, quotes included.
size_t string_size(std::string_view s);
// `s` when write_string would write at most `max_size` bytes for it (at least
// 5); else its longest prefix of whole UTF-8 characters that still fits once
// "…" is appended, with "…" appended.
std::string fit_string(std::string_view s, size_t max_size);
void write_u64(std::string& out, uint64_t n);
void write_null(std::string& out);

// The value with `write`, or null when there is none.
template <class T, class W>
void write_optional(std::string& out, const std::optional<T>& value, W write) {
  if (value) {
    write(out, *value);
  } else {
    write_null(out);
  }
}

// A JSON array of `items`, each written with `write`.
template <class List, class W>
void write_list(std::string& out, const List& items, W write) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write(out, item);
  }
  out += ']';
}

// Any parsed value, with the keys of every object in ascending byte order (a
// repeated key keeps its last value) and numbers as their source text.
void write_value(std::string& out, const Value& v);

// Writes "{" on construction; key() writes the separating comma and "key":
// and returns the buffer for the value; end() writes "}".
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  std::string& key(std::string_view k);
  void end() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace zandro::json
