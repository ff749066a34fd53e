#include "main/args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zandro::main {
namespace {

std::variant<Args, CommandLineExit> parse(const std::vector<std::string>& arguments,
                                          const char* program = "zandro-engine") {
  std::vector<const char*> argv{program};
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(argv.size()) - 1, argv.data());
}

Args with(const std::function<void(Args&)>& change) {
  Args args;
  change(args);
  return args;
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

struct Accepted {
  std::vector<std::string> argv;
  Args expected;
};

TEST(CommandLine, AcceptsEveryRuleAllows) {
  const Accepted cases[] = {
      {{}, Args{}},
      {{"--client"}, with([](Args& a) { a.client = true; })},
      {{"--mtu", "100"}, with([](Args& a) { a.mtu = 100; })},
      {{"--mtu=1280"}, with([](Args& a) { a.mtu = 1280; })},
      {{"--mtu=0"}, with([](Args& a) { a.mtu = 0; })},
      {{"--mtu", "65535"}, with([](Args& a) { a.mtu = 65535; })},
      {{"--mtu", "01400"}, with([](Args& a) { a.mtu = 1400; })},
      {{"--country", "de"}, with([](Args& a) { a.country = "de"; })},
      {{"--country="}, with([](Args& a) { a.country = ""; })},
      {{"--api-url=https://b.example/?x=1"}, with([](Args& a) { a.api_url = "https://b.example/?x=1"; })},
      {{"--socket", "/tmp/\xff.sock"}, with([](Args& a) { a.socket = "/tmp/\xff.sock"; })},
      {{"--socket=-odd"}, with([](Args& a) { a.socket = "-odd"; })},
      {{"--socket", "-"}, with([](Args& a) { a.socket = "-"; })},
      {{"--launch-app", "--", "/usr/bin/env", "-i", "prog"}, with([](Args& a) {
         a.launch_app = true;
         a.app_command = {"/usr/bin/env", "-i", "prog"};
       })},
      {{"--", "--client", "--help", "-V", "\xff"}, with([](Args& a) {
         a.app_command = {"--client", "--help", "-V", "\xff"};
       })},
      {{"--", "a", "--", "b"}, with([](Args& a) {
         a.app_command = {"a", "--", "b"};
       })},
      {{"--"}, Args{}},
      {{"--stdio", "--", "prog"}, with([](Args& a) {
         a.stdio = true;
         a.app_command = {"prog"};
       })},
      {{"--server", "--socket", "/s", "--country", "DE", "--mtu", "1400", "--api-url", "https://x"}, with([](Args& a) {
         a.server = true;
         a.socket = "/s";
         a.country = "DE";
         a.mtu = 1400;
         a.api_url = "https://x";
       })},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    auto result = parse(c.argv);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << std::get<CommandLineExit>(result).text;
    EXPECT_TRUE(std::get<Args>(result) == c.expected);
  }
}

TEST(CommandLine, DefaultsWhenNothingIsGiven) {
  Args args = std::get<Args>(parse({}));
  EXPECT_FALSE(args.launch_app || args.stdio || args.daemon || args.client || args.server);
  EXPECT_TRUE(args.app_command.empty());
  EXPECT_EQ(args.socket, std::nullopt);
  EXPECT_EQ(args.country, "NN");
  EXPECT_EQ(args.mtu, 1350);
  EXPECT_EQ(args.api_url, "https://broker.zandro.net");
}

struct Refused {
  std::vector<std::string> argv;
  std::string error_line;
};

TEST(CommandLine, UsageErrorsExitWithStatusTwoOnStandardError) {
  const Refused cases[] = {
      {{"--country", "DE", "--country", "FR"},
       "error: the argument '--country <COUNTRY>' cannot be used multiple times"},
      {{"--client", "--client"}, "error: the argument '--client' cannot be used multiple times"},
      {{"--mtu=1", "--mtu=1"}, "error: the argument '--mtu <MTU>' cannot be used multiple times"},
      {{"--mtu=70000"}, "error: invalid value '70000' for '--mtu <MTU>': number too large to fit in target type"},
      {{"--mtu", "65536"}, "error: invalid value '65536' for '--mtu <MTU>': number too large to fit in target type"},
      {{"--mtu", "abc"}, "error: invalid value 'abc' for '--mtu <MTU>': invalid digit found in string"},
      {{"--mtu", "+100"}, "error: invalid value '+100' for '--mtu <MTU>': invalid digit found in string"},
      {{"--mtu", " 100"}, "error: invalid value ' 100' for '--mtu <MTU>': invalid digit found in string"},
      {{"--mtu", "0x10"}, "error: invalid value '0x10' for '--mtu <MTU>': invalid digit found in string"},
      {{"--mtu="}, "error: invalid value '' for '--mtu <MTU>': cannot parse integer from empty string"},
      {{"--mtu", "-1"}, "error: a value is required for '--mtu <MTU>' but none was supplied"},
      {{"--country", "D\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"--api-url=https://\xc3"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"--mtu", "1\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"--launch-app", "prog"}, "error: unexpected argument 'prog' found"},
      {{"-"}, "error: unexpected argument '-' found"},
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"--bogus=1"}, "error: unexpected argument '--bogus' found"},
      {{"--Client"}, "error: unexpected argument '--Client' found"},
      {{"--clie"}, "error: unexpected argument '--clie' found"},
      {{"-c"}, "error: unexpected argument '-c' found"},
      {{"-hV"}, "error: unexpected argument '-hV' found"},
      {{"--socket"}, "error: a value is required for '--socket <SOCKET>' but none was supplied"},
      {{"--socket", "--client"}, "error: a value is required for '--socket <SOCKET>' but none was supplied"},
      {{"--country", "--"}, "error: a value is required for '--country <COUNTRY>' but none was supplied"},
      {{"--client=yes"}, "error: unexpected value 'yes' for '--client' found; no more were expected"},
      {{"--help=all"}, "error: unexpected value 'all' for '--help' found; no more were expected"},
      // Parsing stops at the first fault, so a later help request does not win.
      {{"--bogus", "--help"}, "error: unexpected argument '--bogus' found"},
      {{"--client", "--server", "--stdio"}, "error: the argument '--client' cannot be used with '--server'"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    auto result = parse(c.argv);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(result));
    const auto& exit = std::get<CommandLineExit>(result);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.stream, CommandLineExit::Stream::err);
    EXPECT_EQ(first_line(exit.text), c.error_line);
  }
}

std::string conflict(const std::string& first, const std::string& second) {
  return "error: the argument '" + first + "' cannot be used with '" + second + "'";
}

TEST(CommandLine, AnyTwoRunModesAreAUsageErrorInEitherOrder) {
  const std::string modes[] = {"--launch-app", "--stdio", "--daemon", "--client", "--server"};
  for (const std::string& a : modes) {
    for (const std::string& b : modes) {
      if (a == b) continue;
      SCOPED_TRACE(testing::Message() << a << " " << b);
      auto result = parse({a, "--country", "DE", b});
      ASSERT_TRUE(std::holds_alternative<CommandLineExit>(result));
      const auto& exit = std::get<CommandLineExit>(result);
      EXPECT_EQ(exit.status, 2);
      EXPECT_EQ(first_line(exit.text), conflict(a, b));
    }
  }
}

TEST(CommandLine, UsageErrorNamesTheProgramFileAndPointsToHelp) {
  auto exit = std::get<CommandLineExit>(parse({"--client", "--server"}, "/opt/zandro/bin/zandro-engine-test"));
  EXPECT_EQ(exit.text,
            "error: the argument '--client' cannot be used with '--server'\n"
            "\n"
            "Usage: zandro-engine-test [OPTIONS] [-- <APP_COMMAND>...]\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(CommandLine, HelpListsTheOptionsInOrderWithTheirTexts) {
  const std::string help =
      "Zandro VPN engine: shares this machine as an exit peer and connects it to the VPN\n"
      "\n"
      "Usage: zandro-engine [OPTIONS] [-- <APP_COMMAND>...]\n"
      "\n"
      "Arguments:\n"
      "  [APP_COMMAND]...\n"
      "\n"
      "Options:\n"
      "      --launch-app         Internal unprivileged launcher: register this scope, then start a program\n"
      "      --stdio              Read one JSON EngineConfig followed by stop/EOF on stdin; emit JSON status on "
      "stdout\n"
      "      --daemon             Run the persistent local service (the default); share continuously and accept UI "
      "commands\n"
      "      --client             Run a single foreground VPN session instead of the service\n"
      "      --socket <SOCKET>    Override the local service socket path (also ZANDRO_SOCKET)\n"
      "      --server             Offer this machine as an exit peer (no TUN privileges required)\n"
      "      --country <COUNTRY>  [default: NN]\n"
      "      --mtu <MTU>          [default: 1350]\n"
      "      --api-url <API_URL>  [default: https://broker.zandro.net]\n"
      "  -h, --help               Print help\n"
      "  -V, --version            Print version\n";
  // Help ends parsing before the run modes are checked against each other.
  for (const auto& argv : {std::vector<std::string>{"-h"}, {"--help"}, {"--client", "--server", "--help"}}) {
    SCOPED_TRACE(testing::PrintToString(argv));
    auto exit = std::get<CommandLineExit>(parse(argv));
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.stream, CommandLineExit::Stream::out);
    EXPECT_EQ(exit.text, help);
  }
}

TEST(CommandLine, VersionIsTheProgramNameAndVersion) {
  for (const char* flag : {"-V", "--version"}) {
    auto exit = std::get<CommandLineExit>(parse({flag}, "renamed-engine"));
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.stream, CommandLineExit::Stream::out);
    EXPECT_EQ(exit.text, "zandro-engine 2.0.0\n");
  }
}

}  // namespace
}  // namespace zandro::main
