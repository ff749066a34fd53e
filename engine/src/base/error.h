#pragma once

// The engine's error value: a sentence a user may read, the error that caused
// it, and for system errors the errno. Errors are immutable once made and
// cheap to copy (the cause is shared), so any thread may hold, copy and read
// one. Their texts reach logs and the page: never put a secret in one.

#include <memory>
#include <string>
#include <string_view>

namespace zandro {

// Errors are values: a user-facing sentence, optionally wrapped around the
// error that caused it. `kind` lets callers recognise the few errors they act
// on without comparing texts.
enum class ErrorKind {
  other,
  no_peers_available,
  timed_out,
  system,
  task_failed,  // a task ended by an exception or by being aborted
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);
  Error(std::string message, Error cause);

  // An operating-system error: the text of `code` (errno), with the code kept.
  static Error system(int code);
  static Error timed_out();
  // The broker has no untried exit peer for the requested country.
  static Error no_peers_available();

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  int os_code() const { return os_code_; }
  const Error* cause() const { return cause_.get(); }

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The whole chain, outermost first, joined by ": ".
  std::string chain() const;

 private:
  ErrorKind kind_ = ErrorKind::other;
  int os_code_ = 0;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace zandro
