/*
 * Starts a program through posix_spawn with chosen standard streams and follows it through a
 * pidfd, so that its end can be awaited on the event loop. Child::start checks the strings, wires
 * up the pipes and gives the Child this process's ends. wait() collects the status and sets
 * reaped_, which from then on keeps kill() and the destructor away from the process id.
 * reap_in_background() puts read_to_end() and wait() on a task that owns the child.
 */
#include "process/child.h"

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
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <string_view>

#include "async/runtime.h"

namespace zandro::process {

namespace {

using Descriptor = asio::posix::stream_descriptor;

constexpr const char* system_directories[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

struct Pipe {
  Fd read;
  Fd write;
};

// Every end is close-on-exec, so no other child started meanwhile inherits
// one and keeps the pipe open.
Result<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::system(errno);
  return Pipe{Fd(ends[0]), Fd(ends[1])};
}

// The caller's PATH could name any program; helper programs are looked up
// only where the system keeps its own.
Result<std::string> in_system_directories(const std::string& program) {
  // The directories are tried in order and the first hit wins. A directory can pass the X_OK check
  // too, hence the test for a regular file.
  for (const char* directory : system_directories) {
    std::string path = std::string(directory) + "/" + program;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return Error::system(ENOENT);
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view variable(*entry);
    // "LANG=C" gives the name "LANG"; an entry without an equals sign counts whole as its name. An
    // inherited entry that an override names is left out, so the old value does not stand beside
    // the new one.
    std::string_view name = variable.substr(0, variable.find('='));
    bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; });
    if (!replaced) out.emplace_back(variable);
  }
  for (const auto& [name, value] : overrides) out.push_back(std::string(name).append("=").append(value));
  return out;
}

// Builds the null-terminated pointer array that exec expects. The pointers lead into `strings`,
// which has to outlive the result and stay unchanged while it is in use.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A C string ends at its first NUL, so the rest of such an argument would be lost without notice
// on the way to the program.
Result<void> without_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) {
    return Error(std::string(what) + " contains a NUL character, which is not allowed");
  }
  return success();
}

// Blocks the thread until the child is gone, so both callers send SIGKILL first. An interrupted
// wait is repeated; any other failure ends the loop.
void reap_now(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Task<void> reap(Child child, Fd errors) {
  // Drained before the wait, because a child blocked on a full error pipe would never exit.
  // Keeping 0 bytes discards all that is read.
  auto draining = read_to_end(std::move(errors), 0);
  auto drained = co_await std::move(draining);
  (void)drained;
  auto ending = child.wait();
  auto ended = co_await std::move(ending);
  (void)ended;
}

}  // namespace

Result<Child> Child::start(const ChildStart& start) {
  if (start.argv.empty()) return Error("No program to start");
  for (const std::string& argument : start.argv) TRY(without_nul(argument, "A program argument"));
  for (const auto& [name, value] : start.environment) TRY(without_nul(name + value, "An environment variable"));
  if (start.working_dir) TRY(without_nul(*start.working_dir, "The working directory"));

  std::string program = start.argv[0];
  if (start.search == ChildStart::Search::system_directories && program.find('/') == std::string::npos) {
    program = TRY(in_system_directories(program));
  }

  Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.get() < 0) return Error::system(errno);
  Pipe input;
  Pipe output;
  Pipe errors;
  if (start.pipe_input) input = TRY(make_pipe());
  if (start.capture_output) output = TRY(make_pipe());
  if (start.capture_errors) errors = TRY(make_pipe());

  std::vector<std::string> arguments = start.argv;
  std::vector<char*> argv = c_strings(arguments);
  std::vector<std::string> environment;
  if (!start.environment.empty()) environment = environment_with(start.environment);
  std::vector<char*> envp = c_strings(environment);

  // posix_spawn rather than fork: nothing of this multi-threaded process runs
  // in the child between its creation and the exec. dup2 clears close-on-exec
  // on the three standard streams only.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added: the copies onto 0, 1 and 2 come
  // before the closing of everything from 3 up, which would otherwise take their sources away.
  posix_spawn_file_actions_adddup2(&actions, start.pipe_input ? input.read.get() : null.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, start.capture_output ? output.write.get() : null.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, start.capture_errors ? errors.write.get() : null.get(), STDERR_FILENO);
  // Libraries (GTK, WebKit, GLib among them) open descriptors without
  // close-on-exec now and then.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (start.working_dir) posix_spawn_file_actions_addchdir_np(&actions, start.working_dir->c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, whereas a handled one returns to its default by
  // itself, so SIGPIPE is reset explicitly.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (start.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = 0;
  // Without overrides the child gets this process's environment as it is; envp then holds only the
  // terminating null, which would mean an empty environment.
  char** env = start.environment.empty() ? environ : envp.data();
  const bool search_path = start.search == ChildStart::Search::path;
  int spawned = search_path ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), env)
                            : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) return Error::system(spawned);

  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Without a pidfd the child's end could not be awaited, so it is killed and reaped here. The
  // error is saved first because those calls may change errno.
  if (pidfd.get() < 0) {
    int error = errno;
    ::kill(pid, SIGKILL);
    reap_now(pid);
    return Error::system(error);
  }
  // Only this process's ends go into the Child. A write end of an output pipe kept open here would
  // hold off the end of stream after the child exits.
  return Child(pid, std::move(pidfd), std::move(input.write), std::move(output.read), std::move(errors.read),
               start.kill_on_drop);
}

Child::Child(pid_t pid, Fd pidfd, Fd input, Fd output, Fd errors, bool kill_on_drop)
    : pid_(pid),
      kill_on_drop_(kill_on_drop),
      pidfd_(std::move(pidfd)),
      input_(std::move(input)),
      output_(std::move(output)),
      errors_(std::move(errors)) {}

// The moved-from object counts as reaped, so its destructor neither signals nor waits for the
// child that the new object now owns.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      kill_on_drop_(other.kill_on_drop_),
      pidfd_(std::move(other.pidfd_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)) {}

Child::~Child() {
  // Left unreaped: a caller stopped waiting (its task was cancelled, or the
  // runtime ended with the task). Killed, a child exits at once, so this wait
  // is short; let go, it runs on and its parent's exit hands it to init.
  if (reaped_ || pid_ <= 0 || !kill_on_drop_) return;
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
  // A pidfd turns readable when its process ends. WNOHANG keeps the worker thread free: after a
  // result of 0, or EINTR, nothing has been collected and the loop waits again.
  while (true) {
    auto [ec] = co_await exited.async_wait(Descriptor::wait_read, asio::as_tuple(use_task));
    if (ec) co_return to_error(ec);
    int status = 0;
    pid_t waited = ::waitpid(pid_, &status, WNOHANG);
    if (waited == pid_) {
      reaped_ = true;
      co_return status;
    }
    if (waited < 0 && errno != EINTR) {
      int error = errno;
      // ECHILD means there is no such child left to wait for, so the id is no longer this object's
      // to signal.
      if (error == ECHILD) reaped_ = true;
      co_return Error::system(error);
    }
  }
}

Task<Result<std::string>> read_to_end(Fd fd, size_t keep) {
  std::string collected;
  if (fd.get() < 0) co_return collected;
  Descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::array<char, 16384> chunk;
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(use_task));
    // Room left under the cap: with keep 10, 8 bytes collected and 5 read, room is 2 and 3 bytes
    // are dropped; later reads find room 0.
    size_t room = keep - std::min(keep, collected.size());
    collected.append(chunk.data(), std::min(n, room));
    if (ec == asio::error::eof) break;
    if (ec) co_return to_error(ec);
  }
  co_return collected;
}

void reap_in_background(Child child, Fd errors) {
  auto task = reap(std::move(child), std::move(errors));
  (void)async::spawn(std::move(task));
}

}  // namespace zandro::process
