// Foreground sessions of the engine program, run with scripted sessions: what
// reaches standard output and standard error, and what stops a session.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "api/status.h"
#include "base/error.h"
#include "child_process.h"
#include "json/read.h"
#include "main/error_report.h"
#include "temp_dir.h"

namespace zandro::main {
namespace {

using testutil::ChildOptions;
using testutil::ChildProcess;

const std::string client_config =
    R"({"mode":"client","country":"KR","mtu":1280,"apiUrl":"https://broker.example.net"})";

// The configuration followed by blanks up to `size` bytes.
std::string padded_config(size_t size) {
  std::string text = client_config;
  text.resize(size, ' ');
  return text;
}

std::string report(const Error& error) {
  return format_error_report(error);
}

// The phases of the status lines in `out`; each line must be a whole status.
std::vector<std::string> phases(const std::string& out) {
  std::vector<std::string> found;
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    auto status = json::from_text(out.substr(start, end - start), api::Status::deserialize);
    if (!status) {
      ADD_FAILURE() << "not a status line: " << out.substr(start, end - start);
      continue;
    }
    found.push_back(status->phase);
  }
  if (!out.empty() && out.back() != '\n') ADD_FAILURE() << "unfinished line: " << out;
  return found;
}

std::string last_phase(const std::string& out) {
  auto found = phases(out);
  return found.empty() ? "" : found.back();
}

TEST(StdioSession, RefusesConfigurationBeforeAnyStatus) {
  const std::string not_utf8 = R"({"mode":"client","country":"K)"
                               "\xff"
                               R"(R","mtu":1280,"apiUrl":"https://broker.example.net"})"
                               "\n";
  const std::string split_routing =
      R"({"mode":"client","country":"KR","mtu":1280,"apiUrl":"https://broker.example.net",)"
      R"("routing":{"mode":"include","cidrs":["10.0.0.0/8"]}})"
      "\n";
  const std::string missing = "Missing or oversized engine configuration";
  const struct {
    const char* name;
    std::string input;
    bool keep_input_open;
    Error expected;
  } cases[] = {
      {"empty input", "", false, Error(missing)},
      {"no line feed before the end", client_config, false, Error(missing)},
      // Input stays open: the limit alone must end the read.
      {"limit reached without line feed", padded_config(8192), true, Error(missing)},
      {"characters after the object", client_config + " x\n", false,
       Error("Invalid engine configuration",
             Error("trailing characters at line 1 column " + std::to_string(client_config.size() + 2)))},
      {"bytes that are not UTF-8", not_utf8, false, Error("Standard input is not valid UTF-8")},
      {"split routing without the service", split_routing, false,
       Error("Split tunneling requires the local service; use the desktop app to connect")},
      {"MTU out of range",
       R"({"mode":"client","country":"KR","mtu":100,"apiUrl":"https://broker.example.net"})"
       "\n",
       false, Error("MTU must be between 576 and 1400")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess engine(ZANDRO_ENGINE_SCRIPTED_PATH, {"--stdio"});
    engine.write_input(c.input);
    if (!c.keep_input_open) engine.close_input();
    auto exit = engine.wait();
    EXPECT_EQ(exit.code(), 1);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, report(c.expected));
  }
}

TEST(StdioSession, RunsUntilStandardInputOrSignalSaysStop) {
  enum class Then { write_line, close_input, terminate, nothing };
  const struct {
    const char* name;
    std::string input;
    Then then;
  } cases[] = {
      {"a further line", client_config + "\n", Then::write_line},
      {"end of input", client_config + "\n", Then::close_input},
      {"line ending in CRLF", client_config + "\r\n", Then::write_line},
      // The stop read is still pending when the session ends.
      {"SIGTERM with input open", client_config + "\n", Then::terminate},
      // Input stays open in these two: the stop comes from what was already read.
      {"stop line in the same write", client_config + "\nstop\n", Then::nothing},
      {"configuration line using up the limit", padded_config(8191) + "\n", Then::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess engine(ZANDRO_ENGINE_SCRIPTED_PATH, {"--stdio"});
    engine.write_input(c.input);
    if (c.then != Then::nothing) {
      ASSERT_TRUE(engine.skip_to_line_containing(R"("phase":"connected")"));
      if (c.then == Then::write_line) engine.write_input("\n");
      if (c.then == Then::close_input) engine.close_input();
      if (c.then == Then::terminate) engine.send_signal(SIGTERM);
    }
    auto exit = engine.wait();
    EXPECT_EQ(exit.code(), 0) << exit.err;
    EXPECT_EQ(last_phase(exit.out), "stopped");
  }
}

TEST(StdioSession, ReadsConfigurationFromRegularFile) {
  testutil::TempDir dir;
  std::ofstream(dir.file("config.json")) << client_config << "\n";
  ChildProcess engine(ZANDRO_ENGINE_SCRIPTED_PATH, {"--stdio"}, ChildOptions{.input_file = dir.file("config.json")});
  auto exit = engine.wait();
  EXPECT_EQ(exit.code(), 0) << exit.err;
  EXPECT_EQ(last_phase(exit.out), "stopped");
}

TEST(OptionSession, RefusesInvalidOptionsBeforeAnyStatus) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--client", "--mtu", "100"}, "MTU must be between 576 and 1400"},
      {{"--server", "--country", "kr"}, "Country must be a two-letter uppercase code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    ChildProcess engine(ZANDRO_ENGINE_SCRIPTED_PATH, c.arguments);
    auto exit = engine.wait();
    EXPECT_EQ(exit.code(), 1);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, report(Error(c.message)));
  }
}

TEST(OptionSession, SignalStopsSessionAfterItsLastStatus) {
  const struct {
    std::vector<std::string> arguments;
    const char* running;
    int signal;
  } cases[] = {
      {{"--client"}, R"("phase":"connected")", SIGTERM},
      {{"--server"}, R"("phase":"listening")", SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    ChildProcess engine(ZANDRO_ENGINE_SCRIPTED_PATH, c.arguments);
    ASSERT_TRUE(engine.skip_to_line_containing(c.running));
    engine.send_signal(c.signal);
    auto exit = engine.wait();
    EXPECT_EQ(exit.code(), 0) << exit.err;
    EXPECT_EQ(last_phase(exit.out), "stopped");
  }
}

TEST(OptionSession, FurtherSignalsWhileStoppingAreIgnored) {
  ChildProcess engine(ZANDRO_ENGINE_SCRIPTED_PATH, {"--client"},
                      ChildOptions{.environment = {"ZANDRO_TEST_CLIENT=slow-stop", "ZANDRO_TEST_STOP_MS=1000"}});
  ASSERT_TRUE(engine.skip_to_line_containing(R"("phase":"connected")"));
  engine.send_signal(SIGINT);
  ASSERT_TRUE(engine.skip_to_line_containing(R"("phase":"stopping")"));
  engine.send_signal(SIGINT);
  engine.send_signal(SIGTERM);
  auto exit = engine.wait();
  EXPECT_EQ(exit.code(), 0) << exit.err;
  EXPECT_EQ(last_phase(exit.out), "stopped");
}

TEST(OptionSession, GoesOnWhenStandardOutputIsGone) {
  ChildProcess engine(ZANDRO_ENGINE_SCRIPTED_PATH, {"--client"});
  ASSERT_TRUE(engine.skip_to_line_containing(R"("phase":"connected")"));
  // Every status line from here on fails to be written.
  engine.close_output();
  engine.send_signal(SIGTERM);
  auto exit = engine.wait();
  EXPECT_EQ(exit.code(), 0) << exit.err;
}

}  // namespace
}  // namespace zandro::main
