#pragma once

// Strict typed reading of parsed JSON values. Every reader in the project goes
// through these helpers so that refusals read the same everywhere:
//   missing field `mode`
//   duplicate field `x`
//   unknown field `x`, expected `mode` or `cidrs`
//   unknown variant `x`, expected one of `all`, `include`, `exclude`, `apps`
//   invalid type: string "80", expected u16
//   invalid value: integer `70000`, expected u16
// each followed by " at line L column C" when the value came from text. The
// texts they quote come from outside: each is cut to a few hundred bytes.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/parse.h"
#include "json/value.h"

namespace zandro::json {

Error error_at(const std::string& message, Pos pos);

// "invalid type: map, expected struct Status".
Error invalid_type(const Value& v, std::string_view expected);

Result<std::string> read_string(const Value& v);
Result<uint16_t> read_u16(const Value& v);
Result<uint64_t> read_u64(const Value& v);

template <class T>
using Reader = std::function<Result<T>(const Value&)>;

// null reads as absent; anything else goes to `read`.
template <class T, class F>
Result<std::optional<T>> read_optional(const Value& v, F read) {
  if (v.kind == Kind::null) return std::optional<T>();
  return std::optional<T>(TRY(read(v)));
}

template <class T, class F>
Result<std::vector<T>> read_list(const Value& v, F read) {
  if (v.kind != Kind::array) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) out.push_back(TRY(read(item)));
  return out;
}

Result<std::vector<std::string>> read_string_list(const Value& v);

// A unit-only enumeration: its text, or the one-key object form {"text":null}.
// Returns the index of the name in `names`. `type_name` is the enumeration's
// name as messages show it ("enum Mode").
Result<size_t> read_variant(const Value& v, std::string_view type_name, std::span<const std::string_view> names);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no fields" for none.
std::string expected_names(std::span<const std::string_view> names, std::string_view none);

enum class Presence : uint8_t {
  required,   // must be present in either form
  optional,   // may be left out of the object form; the array form holds null
  defaulted,  // may be left out of either form
};

enum class UnknownKeys : uint8_t { skip, refuse };

struct Field {
  std::string_view name;
  Presence presence;
  // Reads the value and stores it in the record being built.
  std::function<Result<void>(const Value&)> read;
};

// Reads a record given as an object (keys in any order) or as an array of its
// field values in field order. `expecting` names the record for type errors
// ("struct EngineConfig"). Fields that stay absent keep whatever the caller
// initialised them with.
Result<void> read_record(const Value& v, std::string_view expecting, std::span<Field> fields, UnknownKeys unknown);

inline Result<void> read_record(const Value& v, std::string_view expecting, std::initializer_list<Field> fields,
                                UnknownKeys unknown) {
  std::vector<Field> list(fields);
  return read_record(v, expecting, std::span<Field>(list), unknown);
}

// A field reader that stores what `read` returns into `target`.
template <class T, class F>
std::function<Result<void>(const Value&)> into(T& target, F read) {
  return [&target, read](const Value& v) -> Result<void> {
    target = TRY(read(v));
    return success();
  };
}

// A reader for which null means absent.
template <class F>
auto nullable(F read) {
  using T = std::decay_t<decltype(read(std::declval<const Value&>()).value())>;
  return [read](const Value& v) { return read_optional<T>(v, read); };
}

// Parses text and reads it with `read`; any failure carries its position.
template <class F>
auto from_text(std::string_view text, F read) -> decltype(read(std::declval<const Value&>())) {
  Value v = TRY(parse(text));
  return read(v);
}

}  // namespace zandro::json
