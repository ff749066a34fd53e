#pragma once

// Runs a program as a child with a pipe on each of its standard input and
// output, its standard error collected in a file. Every wait has a generous
// limit, so a misbehaving child fails the test instead of hanging it, and a
// child still running at the end is killed and reaped.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandro::testutil {

struct ChildOptions {
  // NAME=value entries added to (or replacing those of) this process's environment.
  std::vector<std::string> environment = {};
  // Standard input from this file instead of a pipe.
  std::optional<std::string> input_file = std::nullopt;
  // Standard output is a pipe nobody reads from: every write to it fails.
  bool output_closed = false;
};

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments, ChildOptions options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  void write_input(std::string_view bytes);
  void close_input();
  // Stops reading the child's standard output: its later writes fail.
  void close_output();
  void send_signal(int signal);

  // The next line of standard output, line feed included; nothing once the
  // output has ended (or the limit passed, which fails the test).
  std::optional<std::string> read_line();
  // Reads lines until one contains `text`; false if the output ends first.
  bool skip_to_line_containing(std::string_view text);

  struct Exit {
    int wait_status = 0;
    std::string out;  // what read_line had not taken yet
    std::string err;

    // The exit code, or -1 when the child did not exit normally.
    int code() const;
  };
  // Waits for the child to end and its standard output to close.
  Exit wait();

 private:
  // Appends what standard output delivers within `timeout_ms`; false at its end.
  bool read_more(int timeout_ms);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int input_ = -1;
  int output_ = -1;
  int error_file_ = -1;
  std::string pending_;
};

}  // namespace zandro::testutil
