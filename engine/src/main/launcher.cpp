#include "main/launcher.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>
#include <variant>

#include "ipc/client.h"
#include "process/child.h"

namespace zandro::main {
namespace {

std::optional<std::string_view> signal_name(int signal) {
  switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGSTKFLT: return "SIGSTKFLT";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSYS: return "SIGSYS";
    default: return std::nullopt;
  }
}

Result<void> write_hand_off(pid_t pid) {
  std::string line = "{\"started\":" + std::to_string(pid) + "}\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return Error("Could not report the started program", Error::system(errno));
  }
  return success();
}

}  // namespace

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  // Otherwise a signal ended the program: waits here never report stops.
  int signal = WTERMSIG(status);
  std::string text = "signal: " + std::to_string(signal);
  if (auto name = signal_name(signal)) text += " (" + std::string(*name) + ")";
  if (WCOREDUMP(status)) text += " (core dumped)";
  return text;
}

Task<Result<void>> run_launcher(std::string socket_path, std::vector<std::string> program) {
  if (program.empty()) co_return Error("Choose a program to launch");
  // A set-user-id launcher would start the program with someone else's rights.
  if (::getuid() != ::geteuid()) co_return Error("Do not run the application launcher with elevated privileges");

  auto exchange = ipc::request(std::move(socket_path), ipc::Request{ipc::Request::PrepareApp{}});
  auto reply = co_await std::move(exchange);
  ipc::Response response = CO_TRY(std::move(reply));
  if (!std::holds_alternative<ipc::Response::Accepted>(response.kind)) {
    co_return Error("Service did not prepare application routing");
  }

  // The program gets /dev/null for its standard streams (the launcher's output
  // carries the hand-off) and none of the launcher's other descriptors.
  Result<process::Child> started = process::Child::start({.argv = std::move(program)});
  if (!started) co_return Error("Could not start the selected program", std::move(started).error());
  process::Child child = std::move(started).value();
  // Without the hand-off nobody learns the program's id, so the launcher ends
  // here and leaves the program running.
  CO_TRY(write_hand_off(child.pid()));

  auto waited = co_await child.wait();
  int status = CO_TRY(std::move(waited));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return success();
  co_return Error("The selected program exited with " + describe_wait_status(status));
}

}  // namespace zandro::main
