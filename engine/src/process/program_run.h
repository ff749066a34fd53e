#pragma once

// A short-lived helper program run to its end as a child process: its input
// is written through a pipe, its output and error streams are collected, and
// its exit is awaited within a time limit without blocking a worker thread.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/asio.h"
#include "base/result.h"
#include "process/child.h"

namespace zandro::process {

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

// Starts the program, both output streams captured; the operating system's
// error when it cannot. A child dropped before finish() has reaped it is
// killed and reaped.
Result<Child> start_program(const ProgramRun& run);

// Writes `input` (when the run has one) and closes it, then waits at most
// `limit` for the program to exit while both output streams are collected.
// Writing is bounded by `limit` as well. A program that overruns is killed
// and reaped, and the result is Error::timed_out(). The caller keeps `child`
// for the whole wait.
Task<Result<ProgramExit>> finish(Child& child, std::optional<std::string> input,
                                 std::chrono::steady_clock::duration limit);

}  // namespace zandro::process
