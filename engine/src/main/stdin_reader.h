#pragma once

// Lines from a controller on standard input, for foreground sessions. Input
// is untrusted: its whole size is bounded, it must be UTF-8, and a read never
// ties up a runtime worker. One reader per descriptor, used by one task.

#include <unistd.h>

#include <cstddef>
#include <string>

#include "async/asio.h"
#include "base/result.h"

namespace zandro::main {

// A buffered reader over standard input that takes at most `limit` bytes from
// it in all, so a controller cannot make the engine hold an unbounded line.
// Reads wait on the blocking pool, never on a runtime worker, and a read whose
// caller stops waiting is interrupted rather than left blocked.
class StdinReader {
 public:
  static constexpr size_t limit = 8192;

  explicit StdinReader(int fd = STDIN_FILENO) : fd_(fd) {}

  // The bytes up to and including the next line feed; fewer at the end of
  // input or when the limit runs out, and nothing once it has. Bytes that are
  // not valid UTF-8 are a failure.
  Task<Result<std::string>> read_line();

 private:
  int fd_;
  size_t unread_allowance_ = limit;
  std::string buffered_;
};

}  // namespace zandro::main
