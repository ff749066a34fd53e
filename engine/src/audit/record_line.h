#pragma once

// Reading journal lines back: a buffered reader over a file or bytes in
// memory, the viewer's line reader with its length limit, and the test of
// what counts as a record. Nothing here writes or takes the journal's lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace zandro::audit {

// A line, its "\n" included, may be at most this long for the viewer.
inline constexpr size_t max_line_bytes = 65536;

class BufferedReader {
 public:
  // Reads from the descriptor's current position, at most `limit` bytes in
  // all. The descriptor stays the caller's.
  BufferedReader(int fd, uint64_t limit);
  explicit BufferedReader(std::string_view bytes);

  // Appends the bytes up to and including the next "\n", but no more than
  // `max` bytes; returns how many were appended (0 at the end of the input).
  Result<size_t> read_line(std::string& out, size_t max);

 private:
  Result<bool> fill();

  int fd_ = -1;
  uint64_t remaining_ = 0;
  std::vector<char> buffer_;
  std::string_view pending_;
};

// Clears `line`, then reads up to and including the next "\n": the number of
// bytes consumed, 0 at the end of the input. A line longer than the viewer's
// limit fails the whole read.
Result<size_t> read_record_line(BufferedReader& reader, std::string& line);

// The line as a record, when it is one: a complete line ("\n" at the end)
// holding a JSON object with `timestamp` as RFC 3339 text, `event`,
// `recording_id` and `session_id` as text and `sequence` a whole number of at
// least 1.
std::optional<json::Value> parse_record(std::string_view line);

// The value of the object's member `key` (the last one when repeated).
const json::Value* member(const json::Value& object, std::string_view key);
// A JSON number that is a whole number in range.
std::optional<uint64_t> as_u64(const json::Value& v);
std::optional<int64_t> as_i64(const json::Value& v);

}  // namespace zandro::audit
