#pragma once

// Child processes of both programs: the engine's helper programs (nft), the
// desktop's launcher under systemd-run, systemctl and URL openers. A child
// gets exactly the standard streams it is given and no other descriptor of
// this process, which holds sockets, pipes and, in the desktop, the display
// connection; and it starts with default signal dispositions and nothing
// blocked, although both programs ignore SIGPIPE.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/asio.h"
#include "base/fd.h"
#include "base/result.h"

namespace zandro::process {

struct ChildStart {
  // The program and its arguments. A program whose name holds no slash is
  // looked up by `search`. No element may hold a NUL character.
  std::vector<std::string> argv;
  enum class Search : uint8_t {
    path,                // the caller's PATH
    system_directories,  // /usr/sbin, /usr/bin, /sbin, /bin only
  };
  Search search = Search::path;
  // Set on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> environment = {};
  std::optional<std::string> working_dir = std::nullopt;
  // Each standard stream is a pipe to this process when asked for, else
  // /dev/null.
  bool pipe_input = false;
  bool capture_output = false;
  bool capture_errors = false;
  // A session of its own, so that nothing of this process's terminal reaches it.
  bool new_session = false;
  // What dropping a child that was never reaped does: kill it and reap it
  // (for a short-lived helper whose caller stopped waiting), or let it go
  // unsignalled (for a program that is to outlive this process).
  bool kill_on_drop = false;
};

// A started child. Wait for it (wait()) or hand it to reap_in_background();
// dropping it unreaped kills it or lets it go, as its start asked.
class Child {
 public:
  // The operating system's error when the program cannot be started, or a
  // plain error for an argument with a NUL character.
  static Result<Child> start(const ChildStart& start);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // This process's ends of the pipes (close-on-exec); empty when there is no
  // pipe or it has been taken already.
  Fd take_input() { return std::move(input_); }
  Fd take_output() { return std::move(output_); }
  Fd take_errors() { return std::move(errors_); }

  // Signals the child unless it has been reaped (its id may be reused then).
  void kill(int signal) const;

  // The wait status once the child has ended, without holding a thread.
  Task<Result<int>> wait();

 private:
  Child(pid_t pid, Fd pidfd, Fd input, Fd output, Fd errors, bool kill_on_drop);

  pid_t pid_ = -1;
  // Also set when the child turned out to be reaped elsewhere: its process id
  // may then belong to another process and must not be signalled.
  bool reaped_ = false;
  bool kill_on_drop_ = false;
  Fd pidfd_;
  Fd input_;
  Fd output_;
  Fd errors_;
};

// Reads `fd` until the end of the stream, keeping at most `keep` bytes (the
// rest is read and dropped, so the writer never blocks on a full pipe).
Task<Result<std::string>> read_to_end(Fd fd, size_t keep);

// Waits for `child` on a task of its own, reading and dropping `errors`
// meanwhile; the exit status is not looked at. A runtime that ends first
// drops the task, and the child as its start asked.
void reap_in_background(Child child, Fd errors);

}  // namespace zandro::process
