#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <utility>

namespace zandro::testutil {
namespace {

using Clock = std::chrono::steady_clock;

// Far beyond what any child here needs; reaching it means the child hangs.
constexpr auto limit = std::chrono::seconds(30);

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  auto overridden = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string& e : extra) {
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) merged.emplace_back(*e);
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size());
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int ChildProcess::Exit::code() const {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           ChildOptions options) {
  // Writing to a child that has already ended must fail, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  error_file_ = ::memfd_create("child-stderr", MFD_CLOEXEC);
  EXPECT_GE(error_file_, 0);

  if (options.output_closed) {
    ::close(out[0]);
    out[0] = -1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input_file) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.input_file->c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error_file_, STDERR_FILENO);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_strings = merged_environment(options.environment);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> env = pointers(env_strings);
  int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(failed, 0) << "cannot start " << program;
  if (failed != 0) reaped_ = true;

  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int ignored;
    ::waitpid(pid_, &ignored, 0);
  }
  for (int fd : {input_, output_, error_file_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ChildProcess::write_input(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0) {
      ADD_FAILURE() << "cannot write to the child's standard input";
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ChildProcess::close_input() {
  ::close(input_);
  input_ = -1;
}

void ChildProcess::close_output() {
  ::close(output_);
  output_ = -1;
}

void ChildProcess::send_signal(int signal) {
  EXPECT_EQ(::kill(pid_, signal), 0);
}

bool ChildProcess::read_more(int timeout_ms) {
  pollfd fd{output_, POLLIN, 0};
  if (::poll(&fd, 1, timeout_ms) <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(output_, buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::read_line() {
  auto deadline = Clock::now() + limit;
  size_t end;
  while ((end = pending_.find('\n')) == std::string::npos) {
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "no complete line from the child; so far: " << pending_;
      return std::nullopt;
    }
    if (!read_more(remaining_ms(deadline))) {
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, {});
    }
  }
  std::string line = pending_.substr(0, end + 1);
  pending_.erase(0, end + 1);
  return line;
}

bool ChildProcess::skip_to_line_containing(std::string_view text) {
  while (auto line = read_line()) {
    if (line->find(text) != std::string::npos) return true;
  }
  return false;
}

ChildProcess::Exit ChildProcess::wait() {
  Exit exit;
  auto deadline = Clock::now() + limit;
  bool output_open = output_ >= 0;
  // Output is drained while waiting, so a child blocked on a full pipe ends.
  while (!reaped_) {
    if (::waitpid(pid_, &exit.wait_status, WNOHANG) == pid_) {
      reaped_ = true;
    } else if (Clock::now() >= deadline) {
      ADD_FAILURE() << "the child did not end";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &exit.wait_status, 0);
      reaped_ = true;
    } else if (output_open) {
      output_open = read_more(10);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  while (output_open && Clock::now() < deadline) output_open = read_more(remaining_ms(deadline));
  exit.out = std::exchange(pending_, {});

  ::lseek(error_file_, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(error_file_, buf, sizeof buf)) > 0;) exit.err.append(buf, static_cast<size_t>(n));
  return exit;
}

}  // namespace zandro::testutil
