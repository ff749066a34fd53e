#pragma once

// Programs the desktop starts: the application launcher under systemd-run,
// systemctl, and the desktop URL openers. A child gets exactly the standard
// streams it is given and no other descriptor of this process, which holds
// sockets, the display connection and the web view's pipes; and it starts
// with default signal dispositions although the desktop ignores SIGPIPE.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "async/asio.h"
#include "base/fd.h"
#include "base/result.h"

namespace zandro::process {

struct ChildStart {
  // The first element is looked up through PATH when it holds no slash. No
  // element may hold a NUL character.
  std::vector<std::string> argv;
  std::optional<std::string> working_dir;
  // Standard input is always /dev/null; output and errors go to /dev/null
  // unless captured through a pipe.
  bool capture_output = false;
  bool capture_errors = false;
  // A session of its own, so that nothing of the desktop's terminal reaches it.
  bool new_session = false;
};

// A started child. It must be waited for (wait()) before it is dropped, or
// handed to reap_in_background(); otherwise it is killed and reaped when
// dropped.
class Child {
 public:
  // The operating system's error when the program cannot be started, or a
  // plain error for an argument with a NUL character.
  static Result<Child> start(const ChildStart& start);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The read ends of the captured streams (close-on-exec); empty when not
  // captured or already taken.
  Fd take_output() { return std::move(output_); }
  Fd take_errors() { return std::move(errors_); }

  // Signals the child unless it has been reaped (its id may be reused then).
  void kill(int signal) const;

  // The wait status once the child has ended, without holding a thread.
  Task<Result<int>> wait();

 private:
  Child(pid_t pid, Fd pidfd, Fd output, Fd errors);

  pid_t pid_ = -1;
  bool reaped_ = false;
  Fd pidfd_;
  Fd output_;
  Fd errors_;
};

// Reads `fd` until the end of the stream, keeping at most `keep` bytes (the
// rest is read and dropped, so the writer never blocks on a full pipe).
Task<Result<std::string>> read_to_end(Fd fd, size_t keep);

// Waits for `child` on a task of its own, reading and dropping its error
// stream meanwhile; the exit status is not looked at.
void reap_in_background(Child child, Fd errors);

}  // namespace zandro::process
