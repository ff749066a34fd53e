/*
 * Starts programs with posix_spawnp and follows each one through a pidfd, so that waiting for its
 * end does not block a thread. Child::start sets up the streams and the process, read_to_end
 * drains a captured stream, and wait() collects the exit status. The flag reaped_ ties wait(),
 * kill() and the destructor together: once the status is collected, the pid is neither signalled
 * nor waited for again.
 */
#include "commands/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>

#include "async/runtime.h"
#include "shell/call.h"

extern char** environ;

namespace zandro::process {

namespace {

using Descriptor = asio::posix::stream_descriptor;

struct Pipe {
  Fd read;
  Fd write;
};

// Close-on-exec is set as the pipe is created, so a program started by another thread meanwhile
// cannot inherit a write end and delay the reader's end of stream.
Result<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::system(errno);
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

void reap_now(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The stream is drained before the wait because a child that fills its error pipe would block in
// write and not exit. Owning the child here keeps it alive until its status is collected.
Task<void> reap(Child child, Fd errors) {
  auto drained = read_to_end(std::move(errors), 0);
  auto drained_result = co_await std::move(drained);
  (void)drained_result;
  auto ended = child.wait();
  auto status = co_await std::move(ended);
  (void)status;
}

}  // namespace

Result<Child> Child::start(const ChildStart& start) {
  if (start.argv.empty()) return Error("No program to start");
  for (const std::string& argument : start.argv) TRY(shell::c_text(argument, "A program argument"));
  if (start.working_dir) TRY(shell::c_text(*start.working_dir, "The working directory"));

  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.get() < 0) return Error::system(errno);
  Pipe output;
  Pipe errors;
  if (start.capture_output) output = TRY(make_pipe());
  if (start.capture_errors) errors = TRY(make_pipe());

  std::vector<char*> argv;
  argv.reserve(start.argv.size() + 1);
  for (const std::string& argument : start.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // posix_spawn rather than fork: nothing of this multi-threaded process runs
  // in the child between its creation and the exec. dup2 clears close-on-exec
  // on the three standard streams only.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they are added, so the copies onto 0, 1 and 2
  // must come before the close from 3 upwards, which would close their sources.
  posix_spawn_file_actions_adddup2(&actions, null.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, start.capture_output ? output.write.get() : null.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, start.capture_errors ? errors.write.get() : null.get(), STDERR_FILENO);
  // GTK, WebKit and GLib open descriptors without close-on-exec now and then.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (start.working_dir) posix_spawn_file_actions_addchdir_np(&actions, start.working_dir->c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t defaults;
  // A blocked signal stays blocked and an ignored one stays ignored across exec, so the child gets
  // an empty mask and the default SIGPIPE action explicitly.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (start.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (spawned != 0) return Error::system(spawned);

  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    // Without a pidfd wait() could not work, so the start is undone; errno is saved first because
    // kill and waitpid may overwrite it.
    int error = errno;
    ::kill(pid, SIGKILL);
    reap_now(pid);
    return Error::system(error);
  }
  return Child(pid, std::move(pidfd), std::move(output.read), std::move(errors.read));
}

Child::Child(pid_t pid, Fd pidfd, Fd output, Fd errors)
    : pid_(pid), pidfd_(std::move(pidfd)), output_(std::move(output)), errors_(std::move(errors)) {}

// The moved-from object is left with pid -1 and marked as reaped, so its destructor does not kill
// the child that now belongs to the new object.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      pidfd_(std::move(other.pidfd_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)) {}

Child::~Child() {
  // Only a caller that stopped waiting (its task was cancelled) leaves a child
  // here; killed, it ends at once, so this wait is short.
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap_now(pid_);
}

void Child::kill(int signal) const {
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal);
}

Task<Result<int>> Child::wait() {
  if (reaped_) co_return Error("The child process has already been waited for");
  // The descriptor object closes what it holds; the child keeps its own.
  int watched = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
  if (watched < 0) co_return Error::system(errno);
  Descriptor exited(co_await asio::this_coro::executor, watched);
  // A pidfd becomes readable when its process ends; that collects nothing, so waitpid below still
  // has to fetch the status.
  auto [ec] = co_await exited.async_wait(Descriptor::wait_read, asio::as_tuple(use_task));
  if (ec) co_return to_error(ec);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid_, &status, WNOHANG);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) co_return Error::system(errno);
  reaped_ = true;
  co_return status;
}

Task<Result<std::string>> read_to_end(Fd fd, size_t keep) {
  std::string collected;
  // A stream that was not captured has no descriptor and reads as empty text, not as an error.
  if (fd.get() < 0) co_return collected;
  Descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::array<char, 4096> chunk;
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(use_task));
    if (ec == asio::error::eof) break;
    if (ec) co_return to_error(ec);
    // Keeps the subtraction from going below zero. With keep 10 and 8 bytes collected, room is 2,
    // so a 5-byte chunk adds 2 bytes; after that room is 0 and chunks are read but dropped.
    size_t room = keep - std::min(keep, collected.size());
    collected.append(chunk.data(), std::min(n, room));
  }
  co_return collected;
}

void reap_in_background(Child child, Fd errors) {
  auto task = reap(std::move(child), std::move(errors));
  (void)async::spawn(std::move(task));
}

}  // namespace zandro::process
