#include "apps/child_process.h"

#include "base/fd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <ctime>

namespace zandro::apps {

namespace {

using Descriptor = asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

constexpr const char* system_directories[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

struct Pipe {
  Fd read;
  Fd write;
};

// Every descriptor is close-on-exec, so no other child started meanwhile
// inherits a pipe end and keeps it open.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::system(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The caller's PATH could name any program; the helper programs are looked up
// only where the system keeps its own.
Result<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  for (const char* directory : system_directories) {
    std::string path = directory;
    path += "/";
    path += program;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return Error::system(ENOENT);
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    std::string_view name = variable.substr(0, variable.find('='));
    bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; });
    if (!replaced) out.emplace_back(variable);
  }
  for (const auto& [name, value] : overrides) out.push_back(std::string(name).append("=").append(value));
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which ends the whole
// process unless it ignores the signal. The signal is held back on this thread
// during the write and discarded if the write raised it.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t sigpipe, previous, pending;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigpending(&pending);
  bool already_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);
  ssize_t written = ::write(fd, data, size);
  int error = errno;
  if (written < 0 && error == EPIPE && !already_pending) {
    timespec no_wait{};
    sigtimedwait(&sigpipe, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

}  // namespace

struct ChildProcess::State {
  State(const Executor& executor, pid_t pid, int pidfd, Fd input_end, Fd output_end, Fd errors_end)
      : pid(pid),
        exited(executor, pidfd),
        input(executor),
        output(executor, output_end.release()),
        errors(executor, errors_end.release()) {
    if (input_end.get() >= 0) {
      input.assign(input_end.release());
      input.non_blocking(true);
    }
  }

  // A child still unreaped here was left by a caller that stopped waiting
  // (its task was cancelled). Killed, it exits at once, so this wait is short.
  ~State() {
    if (reaped) return;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid;
  // Also set when the child turned out to be reaped elsewhere: its process id
  // may then belong to another process and must not be signalled.
  bool reaped = false;
  Descriptor exited;  // the child's pidfd, readable once it has exited
  Descriptor input;
  Descriptor output;
  Descriptor errors;
};

namespace {

using State = ChildProcess::State;

Task<Result<std::string>> read_all(Descriptor& stream) {
  std::string collected;
  std::array<char, 16384> chunk;
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(use_task));
    collected.append(chunk.data(), n);
    if (ec == asio::error::eof) co_return collected;
    if (ec) co_return to_error(ec);
  }
}

Task<Result<int>> wait_exit(State& state) {
  while (true) {
    auto [ec] = co_await state.exited.async_wait(Descriptor::wait_read, asio::as_tuple(use_task));
    if (ec) co_return to_error(ec);
    int status = 0;
    pid_t waited = ::waitpid(state.pid, &status, WNOHANG);
    if (waited == state.pid) {
      state.reaped = true;
      co_return status;
    }
    if (waited < 0 && errno != EINTR) {
      int error = errno;
      if (error == ECHILD) state.reaped = true;
      co_return Error::system(error);
    }
  }
}

Task<Result<ProgramExit>> collect(State& state) {
  auto [output, errors] = co_await (read_all(state.output) && read_all(state.errors));
  if (!output.ok()) co_return std::move(output).error();
  if (!errors.ok()) co_return std::move(errors).error();
  auto status = co_await wait_exit(state);
  if (!status.ok()) co_return std::move(status).error();
  co_return ProgramExit{*status, std::move(*output), std::move(*errors)};
}

// Never ends with an exit: it writes the input, then lets the time run out.
Task<Result<ProgramExit>> feed_then_expire(State& state, std::optional<std::string> input,
                                           std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(state.exited.get_executor(), limit);
  if (input) {
    size_t written = 0;
    while (written < input->size()) {
      ssize_t n = write_without_sigpipe(state.input.native_handle(), input->data() + written, input->size() - written);
      int error = errno;
      if (n >= 0) {
        written += static_cast<size_t>(n);
      } else if (error == EAGAIN || error == EWOULDBLOCK) {
        auto writable =
            co_await (state.input.async_wait(Descriptor::wait_write, use_task) || timer.async_wait(use_task));
        if (writable.index() == 1) co_return Error::timed_out();
      } else if (error != EINTR) {
        co_return Error::system(error);
      }
    }
  }
  if (state.input.is_open()) state.input.close();
  timer.expires_after(limit);
  co_await timer.async_wait(use_task);
  co_return Error::timed_out();
}

}  // namespace

bool ProgramExit::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

Result<ChildProcess> ChildProcess::start(const Executor& executor, const ProgramRun& run) {
  std::string path = TRY(find_program(run.program));

  Pipe input;
  if (run.with_input) {
    input = TRY(make_pipe());
  } else {
    input.read = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (input.read.get() < 0) return Error::system(errno);
  }
  Pipe output = TRY(make_pipe());
  Pipe errors = TRY(make_pipe());

  std::vector<std::string> argument_strings{run.program};
  argument_strings.insert(argument_strings.end(), run.arguments.begin(), run.arguments.end());
  std::vector<std::string> environment_strings = environment_with(run.environment);
  std::vector<char*> argv = c_strings(argument_strings);
  std::vector<char*> envp = c_strings(environment_strings);

  // posix_spawn rather than fork: nothing of this multi-threaded process runs
  // in the child between its creation and the exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.write.get(), STDERR_FILENO);
  // Descriptors opened elsewhere without close-on-exec stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The engine ignores SIGPIPE and may block signals on its threads; the child
  // starts with default dispositions and nothing blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, sigpipe;
  sigemptyset(&none);
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &sigpipe);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return Error::system(spawned);

  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Error::system(error);
  }
  return ChildProcess(std::make_unique<State>(executor, pid, pidfd, std::move(input.write), std::move(output.read),
                                              std::move(errors.read)));
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Task<Result<ProgramExit>> ChildProcess::finish(std::optional<std::string> input,
                                               std::chrono::steady_clock::duration limit) {
  State& state = *state_;
  auto outcome = co_await (collect(state) || feed_then_expire(state, std::move(input), limit));
  Result<ProgramExit> result = outcome.index() == 0 ? std::move(std::get<0>(outcome)) : std::move(std::get<1>(outcome));
  if (!state.reaped) {
    // Overran its time, or its input could not be written.
    ::kill(state.pid, SIGKILL);
    auto reaped = co_await wait_exit(state);
    (void)reaped;  // a wait that fails leaves the reaping to the destructor
  }
  co_return result;
}

}  // namespace zandro::apps
