// Runs the built zandro-engine program, to see exit statuses and which stream
// carries which text.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main/args.h"

namespace zandro::main {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_all(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  return text;
}

// Files rather than pipes, so neither stream can fill up and stall the child.
Outcome run_engine(const std::vector<std::string>& arguments) {
  std::vector<char*> argv{const_cast<char*>(ZANDRO_ENGINE_PATH)};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Full logging, so any line logged before the exit would show on stderr.
  std::string log_setting = "ZANDRO_LOG=trace";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(log_setting.data());
  env.push_back(nullptr);

  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(out), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
  pid_t pid;
  Outcome outcome;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = read_all(out);
  outcome.err = read_all(err);
  std::fclose(out);
  std::fclose(err);
  return outcome;
}

std::string usage_error(const std::string& message) {
  return "error: " + message +
         "\n\nUsage: zandro-engine [OPTIONS] [-- <APP_COMMAND>...]\n\nFor more information, try '--help'.\n";
}

TEST(EngineProgram, CommandLineOutcomes) {
  const char* self[] = {"zandro-engine", "--help", nullptr};
  const std::string help = std::get<CommandLineExit>(parse_command_line(2, self)).text;
  const struct {
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, "zandro-engine 2.0.0\n", ""},
      {{"--help"}, 0, help, ""},
      {{"--client", "--server"}, 2, "", usage_error("the argument '--client' cannot be used with '--server'")},
      {{"--stdio", "--client"}, 2, "", usage_error("the argument '--stdio' cannot be used with '--client'")},
      {{"--launch-app", "--daemon"}, 2, "", usage_error("the argument '--launch-app' cannot be used with '--daemon'")},
      {{"--", "prog"}, 1, "", "Error: A program is only accepted with --launch-app\n"},
      {{"--launch-app", "--"}, 1, "", "Error: Choose a program to launch\n"},
      {{"--mtu", "70000"},
       2,
       "",
       usage_error("invalid value '70000' for '--mtu <MTU>': number too large to fit in target type")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    Outcome outcome = run_engine(c.argv);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
  }
}

}  // namespace
}  // namespace zandro::main
