#pragma once

// A short-lived helper program run as a child process: its input is written
// through a pipe, its output and error streams are collected, and its exit is
// awaited without blocking a worker thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/asio.h"
#include "base/result.h"

namespace zandro::apps {

struct ProgramRun {
  // A bare name is looked up in the system's own directories
  // (/usr/sbin:/usr/bin:/sbin:/bin), never in the caller's PATH.
  std::string program;
  std::vector<std::string> arguments;
  // Set on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // Standard input is a pipe when true, /dev/null otherwise.
  bool with_input = false;
};

struct ProgramExit {
  int wait_status = 0;
  std::string output;
  std::string errors;

  bool success() const;
};

class ChildProcess {
 public:
  // Starts the program; the operating system's error when it cannot.
  static Result<ChildProcess> start(const Executor& executor, const ProgramRun& run);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  // A child still running is killed and reaped.
  ~ChildProcess();

  // Writes `input` (when the run has one) and closes it, then waits at most
  // `limit` for the program to exit while both output streams are collected.
  // Writing is bounded by `limit` as well. A program that overruns is killed
  // and reaped, and the result is Error::timed_out().
  Task<Result<ProgramExit>> finish(std::optional<std::string> input, std::chrono::steady_clock::duration limit);

  struct State;  // defined with the code that drives it

 private:
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zandro::apps
