/*
 * Runs a helper to its end as a race between two coroutines. start_program() turns the request
 * into a Child with both output streams piped. finish() then sets collect(), which reads those
 * streams and waits for the exit, against feed_then_expire(), which writes the input and runs down
 * the clock. Failures travel as Result values, so whichever side returns first decides the
 * outcome, and a child not yet reaped is then killed and waited for.
 */
#include "process/program_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <limits>

namespace zandro::process {

namespace {

using Descriptor = asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

// Writing to a pipe whose reader is gone raises SIGPIPE, which ends the whole
// process unless it ignores the signal. The signal is held back on this thread
// during the write and discarded if the write raised it.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t sigpipe, previous, pending;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigpending(&pending);
  // A SIGPIPE pending from before does not belong to this write, so it is left in place.
  bool already_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
  ssize_t written = ::write(fd, data, size);
  int error = errno;
  if (written < 0 && error == EPIPE && !already_pending) {
    // The signal has to be taken off before the old mask returns, or it could be delivered then.
    // The zero timeout makes this a poll.
    timespec no_wait{};
    sigtimedwait(&sigpipe, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

Task<Result<ProgramExit>> collect(Child& child, Fd output, Fd errors) {
  constexpr size_t everything = std::numeric_limits<size_t>::max();
  // Both streams are read at the same time, since a program blocked on one full pipe would never
  // get to close the other.
  auto both = read_to_end(std::move(output), everything) && read_to_end(std::move(errors), everything);
  auto [out, err] = co_await std::move(both);
  if (!out.ok()) co_return std::move(out).error();
  if (!err.ok()) co_return std::move(err).error();
  auto waiting = child.wait();
  auto status = co_await std::move(waiting);
  if (!status.ok()) co_return std::move(status).error();
  co_return ProgramExit{*status, std::move(*out), std::move(*err)};
}

// Never ends with an exit: it writes the input, then lets the time run out.
Task<Result<ProgramExit>> feed_then_expire(Fd input_end, std::optional<std::string> input,
                                           std::chrono::steady_clock::duration limit) {
  Executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  Descriptor stream(executor);
  if (input_end.get() >= 0) {
    stream.assign(input_end.release());
    // A full pipe then yields EAGAIN instead of blocking the worker thread, and the loop below
    // waits for room or for the timer.
    stream.non_blocking(true);
  }
  if (input) {
    size_t written = 0;
    while (written < input->size()) {
      ssize_t n = write_without_sigpipe(stream.native_handle(), input->data() + written, input->size() - written);
      int error = errno;
      if (n >= 0) {
        // A write may take only part of the input: of 100000 bytes, a first write of 65536 leaves
        // 34464 for the next.
        written += static_cast<size_t>(n);
      } else if (error == EAGAIN || error == EWOULDBLOCK) {
        auto writable = stream.async_wait(Descriptor::wait_write, use_task) || timer.async_wait(use_task);
        auto which = co_await std::move(writable);
        if (which.index() == 1) co_return Error::timed_out();
      } else if (error != EINTR) {
        co_return Error::system(error);
      }
    }
  }
  // Closing gives the program its end of input; one that reads to the end would otherwise run
  // until the limit.
  if (stream.is_open()) stream.close();
  // The clock starts afresh for the exit: with a limit of 10 s and 3 s spent writing, time runs
  // out after 13 s.
  timer.expires_after(limit);
  auto expiring = timer.async_wait(use_task);
  co_await std::move(expiring);
  co_return Error::timed_out();
}

}  // namespace

bool ProgramExit::success() const {
  // A program ended by a signal has no exit code, so WIFEXITED is tested first.
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<Child> start_program(const ProgramRun& run) {
  ChildStart start;
  start.argv.push_back(run.program);
  start.argv.insert(start.argv.end(), run.arguments.begin(), run.arguments.end());
  start.search = ChildStart::Search::system_directories;
  start.environment = run.environment;
  start.pipe_input = run.with_input;
  start.capture_output = true;
  start.capture_errors = true;
  start.kill_on_drop = true;
  return Child::start(start);
}

Task<Result<ProgramExit>> finish(Child& child, std::optional<std::string> input,
                                 std::chrono::steady_clock::duration limit) {
  auto collecting = collect(child, child.take_output(), child.take_errors());
  auto feeding = feed_then_expire(child.take_input(), std::move(input), limit);
  auto first = std::move(collecting) || std::move(feeding);
  auto outcome = co_await std::move(first);
  Result<ProgramExit> result = outcome.index() == 0 ? std::move(std::get<0>(outcome)) : std::move(std::get<1>(outcome));
  if (!child.reaped()) {
    // Overran its time, or its input could not be written.
    child.kill(SIGKILL);
    auto reaping = child.wait();
    auto reaped = co_await std::move(reaping);
    (void)reaped;  // a wait that fails leaves the reaping to the child's drop
  }
  co_return result;
}

}  // namespace zandro::process
