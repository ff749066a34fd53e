/*
 * Tests launching from its single steps up to a whole run. The first group calls the parsing,
 * naming and lookup functions directly; the second drives the launch coroutine on a runtime, with
 * a made-up service status and with scripts in place of systemd-run and systemctl. The scripts
 * write what they were given into a temporary directory, and the tests read it once the launch has
 * ended. Scripts are found and steered through environment variables of the whole process, so
 * these must stay set until the launch returns.
 */
#include "commands/application_launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include "application_database.h"
#include "async/runtime.h"
#include "fake_service.h"

namespace zandro::applications {
namespace {

using testutil::ScopedVariable;
using testutil::TemporaryDirectory;
using testutil::write_file;

// A file that does not exist reads as empty, so a missing record shows up as a failed comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Records hold one argument per line, so an argument with a line break in it would come back as
// two.
std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A newly written file has no execute permission, and the launch refuses such files, so it is
// added here.
void write_script(const std::string& path, const std::string& text) {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// Without a mode the routing keeps its default, which stands for a service that reports none.
api::ServiceStatus vpn_status(std::string_view phase, std::optional<api::RoutingMode> mode) {
  api::ServiceStatus status;
  status.vpn.phase = phase;
  if (mode) status.vpn.routing = api::RoutingConfig{*mode, {}};
  return status;
}

// The status is taken by value so that it lives in the coroutine's frame; a reference could dangle
// by the time the task is awaited.
Task<Result<api::ServiceStatus>> answer_status(Result<api::ServiceStatus> status) {
  co_return status;
}

// A user session that is not there: systemd-run and systemctl on PATH are
// scripts that record how they were run. The systemd-run stand-in plays the
// launcher's part by FAKE_MODE: "ok" reports a started program, "silent"
// says something on its error stream and then waits, "none" only complains,
// and anything else is printed as the report line after a complaint.
class FakeSession {
 public:
  FakeSession() : path_("PATH", dir_.path() + "/bin:" + std::getenv("PATH")), record_("FAKE_RECORD", dir_.path()) {
    std::filesystem::create_directory(dir_.path() + "/bin");
    // Everything is recorded before the mode is looked at, so the records exist for failing modes
    // too. In "silent" the exec turns the shell itself into the sleep, leaving one process to end;
    // its 60 seconds far exceed the one second the launch waits.
    write_script(dir_.path() + "/bin/systemd-run", R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_RECORD/argv"
pwd > "$FAKE_RECORD/pwd"
ls /proc/self/fd > "$FAKE_RECORD/fds"
grep SigIgn /proc/self/status > "$FAKE_RECORD/sigign"
case "$FAKE_MODE" in
  ok) echo '{"started":4242}' ;;
  silent) echo "waiting for the service" >&2; exec sleep 60 ;;
  none) echo "launcher refused" >&2; exit 1 ;;
  *) echo "launcher refused" >&2; printf '%s\n' "$FAKE_MODE"; exit 1 ;;
esac
)");
    // Records its arguments in a file of its own, whose absence shows that no stop was asked for.
    write_script(dir_.path() + "/bin/systemctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FAKE_RECORD/systemctl\"\n");
  }

  LaunchSystem system(const api::ServiceStatus& status = vpn_status("connected", api::RoutingMode::apps)) const {
    return LaunchSystem{[status] { return answer_status(status); },
                        [] { return Result<std::string>(std::string("/opt/zandro/zandro-engine")); },
                        std::chrono::seconds(1)};
  }

  std::string recorded(const std::string& name) const { return dir_.path() + "/" + name; }
  const std::string& dir() const { return dir_.path(); }

 private:
  TemporaryDirectory dir_;
  ScopedVariable path_;
  ScopedVariable record_;
};

// Each launch gets its own runtime and is run to its end before the result is returned.
Result<void> run_launch(std::string selection, std::string arguments, LaunchSystem system) {
  async::Runtime runtime;
  return runtime.block_on(launch(std::move(selection), std::move(arguments), std::move(system)));
}

TEST(LaunchPieces, SelectionKindsComeFromTheTextAlone) {
  struct Case {
    const char* selection;
    SelectionKind kind;
  };
  // None of these files exists, so the answer cannot depend on the disk. A leading slash outweighs
  // the suffix, as in "/opt/app/run.desktop", and a slash further in rules out a desktop id, as in
  // "tools/example.desktop".
  const Case cases[] = {
      {"example.desktop", SelectionKind::desktop_id},
      {".desktop", SelectionKind::desktop_id},
      {"a.desktop", SelectionKind::desktop_id},
      {"tools/example.desktop", SelectionKind::other},
      {"example", SelectionKind::other},
      {"./bin/tool", SelectionKind::other},
      {"/opt/app/run.desktop", SelectionKind::executable_path},
      {"", SelectionKind::other},
  };
  for (const auto& c : cases) EXPECT_EQ(selection_kind(c.selection), c.kind) << c.selection;
}

TEST(LaunchPieces, ArgumentsSplitByShellQuoting) {
  struct Case {
    std::string arguments;
    std::vector<std::string> argv;  // empty when refused
  };
  // Quotes and backslashes group words, but nothing is expanded: $HOME, backticks and %u pass
  // through as typed. The wide space U+3000 counts as blank, so the second case adds no argument.
  // The length 3 keeps the NUL inside the last text.
  const Case cases[] = {
      {"", {"prog"}},
      {" \t\u3000 ", {"prog"}},
      {"--profile 'My Profile'", {"prog", "--profile", "My Profile"}},
      {"a\\ b \"c d\" $HOME `x`", {"prog", "a b", "c d", "$HOME", "`x`"}},
      {"--open=%u", {"prog", "--open=%u"}},
      {"'unbalanced", {}},
      {std::string("a\0b", 3), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    LaunchCommand command{{"prog"}, std::nullopt};
    auto appended = append_arguments(command, c.arguments);
    // An accepted command holds at least "prog", so an empty expected list can stand for a
    // refusal.
    if (c.argv.empty()) {
      ASSERT_FALSE(appended.ok());
      EXPECT_FALSE(appended.error().message().empty());
    } else {
      ASSERT_TRUE(appended.ok()) << appended.error().message();
      EXPECT_EQ(command.argv, c.argv);
    }
  }
}

TEST(LaunchPieces, ScopeNamesCarryThePidAndNanoseconds) {
  using namespace std::chrono;
  // 1,700,000,000 seconds and 5 nanoseconds give 1700000000000000005; the name would lose its last
  // digit if the time were rounded to microseconds.
  auto at = system_clock::time_point(duration_cast<system_clock::duration>(seconds(1'700'000'000) + nanoseconds(5)));
  EXPECT_EQ(scope_unit_name(4321, at).value(), "zandro-app-4321-1700000000000000005.scope");
  // One second before the epoch has no unsigned count, so naming fails instead of wrapping to a
  // huge number.
  auto before = scope_unit_name(1, system_clock::time_point(-seconds(1)));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().message(), "second time provided was later than self");
}

TEST(LaunchPieces, OnlyAnUnsignedStartedMemberIsAReport) {
  struct Case {
    const char* line;
    bool started;
  };
  // The number must be written as a plain unsigned integer that fits 64 bits: 18446744073709551615
  // is accepted and one more is not. 1.0 and 1e3 are whole in value but refused for their form.
  // Blanks around the object are allowed.
  const Case cases[] = {
      {"{\"started\":4242}\n", true},
      {" {\"started\":0} \n", true},
      {"{\"started\":18446744073709551615}", true},
      {"{\"started\":18446744073709551616}", false},
      {"{\"started\":null}\n", false},
      {"{\"started\":-1}\n", false},
      {"{\"started\":\"4242\"}\n", false},
      {"{\"started\":1.0}\n", false},
      {"{\"started\":1e3}\n", false},
      {"{\"pid\":4242}\n", false},
      {"[4242]\n", false},
      {"started 4242\n", false},
      {"", false},
      {"\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_started_report(c.line), c.started) << c.line;
}

TEST(LaunchPieces, FailureDetailIsCutByCharacters) {
  EXPECT_EQ(failure_detail(""), "");
  EXPECT_EQ(failure_detail("line one\nline two\n"), "line one\nline two\n");
  EXPECT_EQ(failure_detail("bad \xFF byte"), "bad \xEF\xBF\xBD byte");
  std::string long_text;
  for (int i = 0; i < 3000; ++i) long_text += "\xC3\xA9";  // two bytes each
  // The limit counts characters: of 3000 two-byte characters the first max_failure_detail remain,
  // which is twice as many bytes.
  EXPECT_EQ(failure_detail(long_text), long_text.substr(0, 2 * max_failure_detail));
  // A cut that falls inside a sequence keeps the whole character.
  std::string mixed = std::string(2047, 'a') + "\xF0\x9F\x98\x80" + "b";
  // After 2047 letters the four-byte character is number 2048 and stays whole, while the "b"
  // behind it is dropped.
  EXPECT_EQ(failure_detail(mixed), std::string(2047, 'a') + "\xF0\x9F\x98\x80");
}

TEST(LaunchPieces, TheLauncherIsFoundBesideTheProgramFirst) {
  TemporaryDirectory dir;
  std::string own = dir.path() + "/zandro-desktop";
  write_script(dir.path() + "/zandro-engine", "#!/bin/sh\n");
  EXPECT_EQ(locate_launcher_from(own).value(), dir.path() + "/zandro-engine");
  std::filesystem::remove(dir.path() + "/zandro-engine");
  std::filesystem::create_directory(dir.path() + "/zandro-engine");  // not a regular file
  auto elsewhere = locate_launcher_from(own);
  // With no usable launcher beside the program the search goes on to /usr/bin, so the expected
  // result depends on whether this machine has one installed there.
  if (std::filesystem::is_regular_file("/usr/bin/zandro-engine")) {
    EXPECT_EQ(elsewhere.value(), "/usr/bin/zandro-engine");
  } else {
    ASSERT_FALSE(elsewhere.ok());
    EXPECT_EQ(elsewhere.error().message(), "Install or build the updated Zandro engine to launch apps");
  }
  // A bare name has no directory to look beside, which is a different error from a launcher that
  // was not found.
  auto nowhere = locate_launcher_from("zandro-desktop");
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().message(), "Cannot locate the application launcher");
}

TEST(Launch, RefusesBadSelectionsBeforeAskingTheService) {
  TemporaryDirectory dir;
  write_script(dir.path() + "/tool", "#!/bin/sh\n");
  write_file(dir.path() + "/plain", "not a program");
  std::filesystem::create_directory(dir.path() + "/folder");
  write_script(dir.path() + "/snap", "#!/bin/sh\n");
  // The link's own name gives nothing away, so a refusal proves that the target's name is
  // examined.
  std::filesystem::create_symlink(dir.path() + "/snap", dir.path() + "/innocent");

  struct Case {
    std::string selection;
    std::string arguments;
    std::string error;
  };
  // The limit is 4096 bytes for selection and arguments alike: 4097 is too long, while 4096
  // letters pass that check and fail as neither id nor path. The blank arguments show that length
  // is measured before splitting. A word "snap" among the arguments is refused like a program of
  // that name. The length 12 carries the selection past its NUL.
  const std::vector<Case> cases = {
      {std::string(4097, '/'), "", "Application command is too long"},
      {"/bin/true", std::string(4097, ' '), "Application command is too long"},
      {std::string(4096, 'x'), "", "Choose an installed app or an executable file"},
      {"", "", "Choose an installed app or an executable file"},
      {"tools/example.desktop", "", "Choose an installed app or an executable file"},
      {"./bin/tool", "", "Choose an installed app or an executable file"},
      {std::string("/bin/true\0/x", 12), "", "file name contained an unexpected NUL byte"},
      {dir.path() + "/missing", "", "No such file or directory (os error 2)"},
      {dir.path() + "/folder", "", "Select an executable file"},
      {dir.path() + "/plain", "", "Select an executable file"},
      {dir.path() + "/innocent", "", std::string(unsupported_launcher_text)},
      {dir.path() + "/tool", "--mode snap", std::string(unsupported_launcher_text)},
      {dir.path() + "/tool", "'open", "Text ended before matching quote was found for '. (The text was “'open”)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection.substr(0, 80));
    bool asked = false;
    // The status would fail with a text of its own and sets the flag when asked, so both the
    // message and the flag show that the selection was refused first.
    LaunchSystem system{[&asked] {
                          asked = true;
                          return answer_status(Error("Cannot reach the Zandro service at /nowhere"));
                        },
                        [] { return Result<std::string>(Error("not reached")); }, std::chrono::seconds(1)};
    auto launched = run_launch(c.selection, c.arguments, system);
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().message(), c.error);
    EXPECT_FALSE(asked);
  }
}

TEST(Launch, NeedsTheVpnConnectedForApps) {
  FakeSession session;
  TemporaryDirectory dir;
  write_script(dir.path() + "/tool", "#!/bin/sh\n");
  const std::string refusal = "Connect the VPN with 'Only apps launched here' before launching an app";
  struct Case {
    Result<api::ServiceStatus> status;
    std::string error;
  };
  // Phase "connected" and mode apps are both required, and each of the first five cases breaks at
  // least one. A failure to get the status is passed on with its own text instead of the refusal.
  const std::vector<Case> cases = {
      {vpn_status("connected", api::RoutingMode::all), refusal},
      {vpn_status("connected", api::RoutingMode::include), refusal},
      {vpn_status("connecting", api::RoutingMode::apps), refusal},
      {vpn_status("connected", std::nullopt), refusal},
      {vpn_status("stopped", std::nullopt), refusal},
      {Error("Cannot reach the Zandro service at /run/zandro/control.sock", Error::system(ENOENT)),
       "Cannot reach the Zandro service at /run/zandro/control.sock"},
  };
  for (const auto& c : cases) {
    LaunchSystem system = session.system();
    system.service_status = [status = c.status] { return answer_status(status); };
    auto launched = run_launch(dir.path() + "/tool", "", system);
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error().message(), c.error);
  }
  // Checked once after all cases, since any one that got as far as systemd-run would have left
  // this file.
  EXPECT_FALSE(std::filesystem::exists(session.recorded("argv")));
}

TEST(Launch, HandsTheProgramToTheLauncherInAScopeOfTheVpnSlice) {
  FakeSession session;
  ScopedVariable mode("FAKE_MODE", "ok");
  ScopedVariable socket("ZANDRO_SOCKET", "/run/user/1000/zandro test.sock");
  TemporaryDirectory dir;
  write_script(dir.path() + "/tool", "#!/bin/sh\n");
  std::filesystem::create_symlink(dir.path() + "/tool", dir.path() + "/link");

  // The entry point ignores SIGPIPE, and descriptors opened without
  // close-on-exec turn up in any program; neither may reach the child.
  std::signal(SIGPIPE, SIG_IGN);
  // Numbered away from the descriptors the child opens itself.
  const int stray = 100;
  int opened = ::open("/dev/null", O_RDONLY);
  // dup2 leaves close-on-exec off on the copy, so descriptor 100 would reach the child unless the
  // launch keeps it out.
  ASSERT_EQ(::dup2(opened, stray), stray);
  ::close(opened);
  auto launched = run_launch(dir.path() + "/link", "--flag -- 'two words'", session.system());
  ::close(stray);
  ASSERT_TRUE(launched.ok()) << launched.error().message();

  auto argv = read_lines(session.recorded("argv"));
  // Five fixed options, --unit with its value, and the ten arguments compared below make 17. An
  // argument split at its space would change the count.
  ASSERT_EQ(argv.size(), 17u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
            (std::vector<std::string>{"--user", "--scope", "--slice=rirurived.slice", "--quiet", "--collect"}));
  EXPECT_EQ(argv[5], "--unit");
  // The time part differs on each run, so just the pid before it and the suffix after it are
  // compared.
  EXPECT_TRUE(argv[6].starts_with("zandro-app-" + std::to_string(::getpid()) + "-")) << argv[6];
  EXPECT_TRUE(argv[6].ends_with(".scope"));
  // The first "--" ends systemd-run's options, the second ends the launcher's, and the third is
  // the user's own and must survive. The link was selected, yet its target "tool" is passed on.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 7, argv.end()),
            (std::vector<std::string>{"--", "/opt/zandro/zandro-engine", "--socket", "/run/user/1000/zandro test.sock",
                                      "--launch-app", "--", dir.path() + "/tool", "--flag", "--", "two words"}));

  std::set<int> fds;
  for (const auto& line : read_lines(session.recorded("fds"))) fds.insert(std::stoi(line));
  EXPECT_FALSE(fds.contains(stray));
  // 0 to 2, and the directory ls reads.
  EXPECT_LE(fds.size(), 4u) << read_file(session.recorded("fds"));
  std::string ignored = read_file(session.recorded("sigign"));
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1; SIGPIPE is 13, so ignoring it
  // would show as 0x1000.
  unsigned long long mask = std::stoull(ignored.substr(ignored.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;
  // After a good report the scope must stay up, so no stop may have been sent.
  EXPECT_FALSE(std::filesystem::exists(session.recorded("systemctl")));
}

TEST(Launch, InstalledAppsStartInTheirEntrysDirectory) {
  // Built ahead of the launch, because the entry is looked up in it by its id.
  const std::string& applications = testutil::application_database();
  FakeSession session;
  ScopedVariable mode("FAKE_MODE", "ok");
  auto launched = run_launch("in-dir.desktop", "", session.system());
  ASSERT_TRUE(launched.ok()) << launched.error().message();
  // Cutting "/system/applications" off the database path leaves the root, which the entry names as
  // its Path.
  std::string root = applications.substr(0, applications.find("/system/applications"));
  EXPECT_EQ(read_file(session.recorded("pwd")), root + "\n");
  // No arguments were given, so the program itself comes last.
  EXPECT_TRUE(read_lines(session.recorded("argv")).back().ends_with("/bin/pwd-reporter"));
}

TEST(Launch, AnythingButAReportStopsTheScopeAndShowsTheLauncherErrors) {
  FakeSession session;
  TemporaryDirectory dir;
  write_script(dir.path() + "/tool", "#!/bin/sh\n");
  struct Case {
    const char* mode;
    const char* detail;
  };
  const Case cases[] = {
      {"{\"started\":null}", "launcher refused\n"},
      {"{\"started\":-1}", "launcher refused\n"},
      {"{\"started\":\"4242\"}", "launcher refused\n"},
      {"not json", "launcher refused\n"},
      {"none", "launcher refused\n"},
      // Says something, then never reports: the wait runs out.
      {"silent", "waiting for the service\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Removes the previous round's record, so the one read below proves a stop in this round. The
    // argv record needs no such care, as each run overwrites it.
    std::filesystem::remove(session.recorded("systemctl"));
    ScopedVariable mode("FAKE_MODE", c.mode);
    auto launched = run_launch(dir.path() + "/tool", "", session.system());
    ASSERT_FALSE(launched.ok());
    // The detail is what the launcher wrote to its error stream, line break included; the bad
    // report line from its output does not appear.
    EXPECT_EQ(launched.error().message(), std::string("Could not launch the app through the VPN. ") + c.detail);
    auto stop = read_lines(session.recorded("systemctl"));
    auto argv = read_lines(session.recorded("argv"));
    ASSERT_EQ(stop.size(), 3u);
    EXPECT_EQ(stop[0], "--user");
    EXPECT_EQ(stop[1], "stop");
    // Element 6 is the value after --unit, so the scope being stopped is the very one that was
    // started.
    EXPECT_EQ(stop[2], argv.at(6));
  }
}

TEST(Launch, WithoutSystemdRunAUserSessionIsAskedFor) {
  FakeSession session;
  std::filesystem::remove(session.dir() + "/bin/systemd-run");
  ScopedVariable path("PATH", session.dir() + "/bin");
  TemporaryDirectory dir;
  write_script(dir.path() + "/tool", "#!/bin/sh\n");
  auto launched = run_launch(dir.path() + "/tool", "", session.system());
  ASSERT_FALSE(launched.ok());
  EXPECT_EQ(launched.error().message(),
            "A systemd user session is required to launch apps: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zandro::applications
