// The application launcher of the engine program against a stand-in for the
// local service, and the wording of a program's end.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "base/error.h"
#include "child_process.h"
#include "fake_service.h"
#include "ipc/client.h"
#include "main/error_report.h"
#include "main/launcher.h"
#include "temp_dir.h"

namespace zandro::main {
namespace {

using testutil::ChildOptions;
using testutil::ChildProcess;
using testutil::FakeService;

const ipc::Response accepted{ipc::Response::Accepted{}};

std::string prepare_app_line() {
  std::string line;
  ipc::Request{ipc::Request::PrepareApp{}}.serialize(line);
  return line + "\n";
}

std::vector<std::string> launcher_arguments(const std::string& socket, const std::vector<std::string>& program) {
  std::vector<std::string> arguments{"--launch-app", "--socket", socket, "--"};
  arguments.insert(arguments.end(), program.begin(), program.end());
  return arguments;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program is a shell that first writes its own process id to `pid_file`.
std::vector<std::string> shell_program(const std::string& pid_file, const std::string& script) {
  return {"sh", "-c", "echo $$ > \"$0\"; " + script, pid_file};
}

std::string hand_off_line(const std::string& pid_file) {
  std::string pid = file_text(pid_file);
  if (!pid.empty() && pid.back() == '\n') pid.pop_back();
  return "{\"started\":" + pid + "}\n";
}

TEST(Launcher, ReportsTheProgramAndHowItEnded) {
  const struct {
    const char* script;
    int launcher_code;
    std::string err;
  } cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", 1, "Error: The selected program exited with exit status: 3\n"},
      {"kill -KILL $$", 1, "Error: The selected program exited with signal: 9 (SIGKILL)\n"},
      // The engine ignores SIGPIPE; the program must get the default action.
      {"kill -PIPE $$", 1, "Error: The selected program exited with signal: 13 (SIGPIPE)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    testutil::TempDir dir;
    FakeService service(dir.file("control.sock"), accepted);
    std::string pid_file = dir.file("pid");
    ChildProcess launcher(ZANDRO_ENGINE_SCRIPTED_PATH,
                          launcher_arguments(dir.file("control.sock"), shell_program(pid_file, c.script)));
    auto exit = launcher.wait();
    EXPECT_EQ(exit.code(), c.launcher_code);
    EXPECT_EQ(exit.out, hand_off_line(pid_file));
    EXPECT_EQ(exit.err, c.err);
    EXPECT_EQ(service.requests(), std::vector<std::string>{prepare_app_line()});
  }
}

TEST(Launcher, StartsNothingUnlessTheServicePrepared) {
  const struct {
    const char* name;
    ipc::Response reply;
    std::vector<std::string> program;
    size_t requests;
    Error expected;
  } cases[] = {
      {"no program", accepted, {}, 0, Error("Choose a program to launch")},
      {"error reply",
       ipc::Response{ipc::Response::Error{"The VPN is not connected in application mode"}},
       {"true"},
       1,
       Error("The VPN is not connected in application mode")},
      {"status reply",
       ipc::Response{ipc::Response::Status{}},
       {"true"},
       1,
       Error("Service did not prepare application routing")},
      {"program not found",
       accepted,
       {"zandro-test-no-such-program"},
       1,
       Error("Could not start the selected program", Error::system(ENOENT))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    FakeService service(dir.file("control.sock"), c.reply);
    ChildProcess launcher(ZANDRO_ENGINE_SCRIPTED_PATH, launcher_arguments(dir.file("control.sock"), c.program));
    auto exit = launcher.wait();
    EXPECT_EQ(exit.code(), 1);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, format_error_report(c.expected));
    EXPECT_EQ(service.requests().size(), c.requests);
  }
}

TEST(Launcher, NamesTheSocketItCannotReach) {
  testutil::TempDir dir;
  std::string socket = dir.file("control.sock");
  ChildProcess launcher(ZANDRO_ENGINE_SCRIPTED_PATH, launcher_arguments(socket, {"true"}));
  auto exit = launcher.wait();
  EXPECT_EQ(exit.code(), 1);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err,
            format_error_report(Error("Cannot reach the Zandro service at " + socket, Error::system(ENOENT))));
}

TEST(Launcher, ProgramStreamsAreTheNullDevice) {
  testutil::TempDir dir;
  FakeService service(dir.file("control.sock"), accepted);
  std::string pid_file = dir.file("pid");
  std::string script =
      "echo noise; echo noise >&2; "
      "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1; done";
  ChildProcess launcher(ZANDRO_ENGINE_SCRIPTED_PATH,
                        launcher_arguments(dir.file("control.sock"), shell_program(pid_file, script)));
  auto exit = launcher.wait();
  EXPECT_EQ(exit.code(), 0) << exit.err;
  EXPECT_EQ(exit.out, hand_off_line(pid_file));
  EXPECT_EQ(exit.err, "");
}

TEST(Launcher, PassesArgumentsByteForByte) {
  testutil::TempDir dir;
  FakeService service(dir.file("control.sock"), accepted);
  const std::string argument = "\xff\xfe not UTF-8 \xc3";
  std::string copy = dir.file("argument");
  ChildProcess launcher(
      ZANDRO_ENGINE_SCRIPTED_PATH,
      launcher_arguments(dir.file("control.sock"), {"sh", "-c", "printf %s \"$1\" > \"$0\"", copy, argument}));
  auto exit = launcher.wait();
  EXPECT_EQ(exit.code(), 0) << exit.err;
  EXPECT_EQ(file_text(copy), argument);
}

TEST(Launcher, LeavesTheProgramRunningWhenTheHandOffFails) {
  testutil::TempDir dir;
  FakeService service(dir.file("control.sock"), accepted);
  std::string pid_file = dir.file("pid");
  ChildProcess launcher(ZANDRO_ENGINE_SCRIPTED_PATH,
                        launcher_arguments(dir.file("control.sock"), shell_program(pid_file, "exec sleep 60")),
                        ChildOptions{.output_closed = true});
  auto exit = launcher.wait();
  EXPECT_EQ(exit.code(), 1);
  EXPECT_EQ(exit.err, format_error_report(Error("Could not report the started program", Error::system(EPIPE))));

  // The program writes its id on its own time; it has not been waited for.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (file_text(pid_file).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_t program = std::atoi(file_text(pid_file).c_str());
  ASSERT_GT(program, 0);
  EXPECT_EQ(::kill(program, SIGKILL), 0) << "the program is no longer running";
}

TEST(Launcher, ExchangeWithSilentServiceEndsAtItsLimit) {
  testutil::TempDir dir;
  FakeService service(dir.file("control.sock"), std::nullopt);
  async::Runtime runtime;
  auto outcome = runtime.block_on(ipc::request_within(std::chrono::milliseconds(100), dir.file("control.sock"),
                                                      ipc::Request{ipc::Request::PrepareApp{}}));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message(), "Zandro service did not respond in time");
}

TEST(WaitStatus, ReadsAsPeopleExpect) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {W_EXITCODE(3, 0), "exit status: 3"},
      {W_EXITCODE(255, 0), "exit status: 255"},
      {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
      {W_EXITCODE(0, SIGTERM), "signal: 15 (SIGTERM)"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)"},
      {W_EXITCODE(0, SIGSYS), "signal: 31 (SIGSYS)"},
      // Real-time signals have no name of their own.
      {W_EXITCODE(0, 40), "signal: 40"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_wait_status(c.status), c.text) << c.status;
  }
}

}  // namespace
}  // namespace zandro::main
