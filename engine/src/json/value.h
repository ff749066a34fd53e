#pragma once

// A parsed JSON document as plain values, kept as written (number texts,
// member order, repeated keys), so that the readers in json/read.h decide what
// is valid. A value owns its whole tree; copy or move it freely.

#include <cstdint>
#include <string>
#include <vector>

namespace zandro::json {

// Where a value ended in the text it was parsed from: 1-based line, and the
// column of its last byte. Line 0 means the value was not parsed from text.
struct Pos {
  uint32_t line = 0;
  uint32_t column = 0;
};

enum class Kind : uint8_t { null, boolean, number, string, array, object };

// Numbers keep their text and lexical class, so readers can refuse 1e3 or 1.5
// where an integer is wanted instead of silently converting.
enum class NumberClass : uint8_t { unsigned_integer, negative_integer, fraction_or_exponent };

struct Member;

// A parsed JSON value. Objects keep their members in document order, repeated
// keys included: whether a repeated key is an error is the record reader's call.
struct Value {
  Kind kind = Kind::null;
  bool boolean = false;
  NumberClass number_class = NumberClass::unsigned_integer;
  std::string text;  // a string's contents, or a number's source text
  std::vector<Value> items;
  std::vector<Member> members;
  Pos pos;

  static Value string(std::string s);
  static Value unsigned_number(uint64_t n);
};

struct Member {
  std::string key;
  Pos key_pos;
  Value value;
};

}  // namespace zandro::json
