#include "main/session_tasks.h"

#include <stdio_ext.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <string>

#include "main/shutdown_signal.h"

namespace zandro::main {
namespace {

// Whole lines only, under stdout's own lock so nothing else written there can
// interleave. A failed write is dropped from the buffer, so the next line is
// not preceded by the rest of this one; the session goes on regardless.
void write_stdout_line(const std::string& line) {
  flockfile(stdout);
  bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  if (std::fflush(stdout) != 0 || !written) {
    __fpurge(stdout);
    clearerr(stdout);
  }
  funlockfile(stdout);
}

Task<void> stop_on_first_event(Task<void> signal, StdinReader input, bool stdio, async::CancellationToken token) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (stdio) {
    // Whatever the read brings, a line, the end of input or a failure, stops.
    auto further_input = input.read_line();
    co_await (std::move(signal) || std::move(further_input));
  } else {
    co_await std::move(signal);
  }
  token.cancel();
}

}  // namespace

Task<void> print_status_task(async::WatchReceiver<api::Status> status) {
  while (co_await status.changed()) {
    api::Status newest = status.borrow_and_update();
    std::string line;
    newest.serialize(line);
    line += '\n';
    write_stdout_line(line);
  }
}

Task<void> stop_session_task(StdinReader input, bool stdio, async::CancellationToken token) {
  return stop_on_first_event(shutdown_signal(), std::move(input), stdio, std::move(token));
}

}  // namespace zandro::main
