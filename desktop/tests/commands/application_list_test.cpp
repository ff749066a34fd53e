#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "application_database.h"
#include "async/runtime.h"
#include "command_call.h"
#include "commands/application_launch.h"
#include "commands/applications.h"
#include "fake_service.h"

namespace zandro::applications {
namespace {

using testutil::entry;
using testutil::write_file;

TEST(InstalledApplications, KeepLaunchableEntriesSortedByLowerCaseName) {
  std::string bin =
      std::filesystem::path(testutil::application_database()).parent_path().parent_path().parent_path().string() +
      "/bin/";
  auto listed = list_installed();
  std::vector<std::string> names;
  names.reserve(listed.size());
  for (const auto& app : listed) names.push_back(app.name);
  ASSERT_EQ(listed.size(), 5u) << testing::PrintToString(names);
  // Alpha and alpha share a key and keep the database's order between them.
  EXPECT_TRUE((names[0] == "Alpha" && names[1] == "alpha") || (names[0] == "alpha" && names[1] == "Alpha"));
  EXPECT_EQ(names[2], "beta");
  EXPECT_EQ(names[3], "In dir");
  EXPECT_EQ(names[4],
            "\xC3\x89"
            "CLAIR");
  for (const auto& app : listed) {
    if (app.name == "Alpha") {
      EXPECT_EQ(app.id, "upper-alpha.desktop");
      EXPECT_EQ(app.executable, bin + "app");
      std::string json;
      app.serialize(json);
      EXPECT_EQ(json, R"({"id":"upper-alpha.desktop","name":"Alpha","executable":")" + bin + R"(app"})");
    }
  }
}

TEST(SortKey, UsesTheFullLowerCaseMappingWithoutTheLocale) {
  struct Case {
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"ABC", "abc"},
      {"\xC3\x89"
       "CLAIR",
       "\xC3\xA9"
       "clair"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                  // ΣΑ: not final
      {"\xCE\xA3", "\xCF\x83"},                                                  // alone: not final
      {"\xC4\xB0", "i\xCC\x87"},                                                 // İ: i and a combining dot
  };
  for (const auto& c : cases) EXPECT_EQ(sort_key(c.name), c.key) << c.name;
}

TEST(DesktopEntryCommand, ExpandsFieldCodesAndRefusesWhatItCannotRun) {
  testutil::TemporaryDirectory dir;
  struct Case {
    std::string keys;
    std::vector<std::string> argv;  // empty when refused
    std::string error;
  };
  const std::string file = dir.path() + "/case.desktop";
  // GIO loads an entry only when it finds its program: `true` is everywhere.
  const std::vector<Case> cases = {
      {"Exec=true %U\n", {"true"}, ""},
      {"Exec=true --name=%c\n", {"true", "--name=Case app"}, ""},
      {"Exec=true %%x\n", {"true", "%x"}, ""},
      {"Exec=true %k\n", {"true", file}, ""},
      {"Exec=true %i\nIcon=tool-icon\n", {"true", "--icon", "tool-icon"}, ""},
      {"Exec=true %i\n", {"true"}, ""},
      {"Exec=true \"\" 'two words'\n", {"true", "", "two words"}, ""},
      {"Exec=true --file=%f\n", {}, "Unsupported field code in the application launcher"},
      {"Exec=true x%i\n", {}, "Unsupported field code in the application launcher"},
      {"Exec=true 100%\n", {}, "Unsupported field code in the application launcher"},
      {"Exec=env FOO=1 flatpak run some-app\n", {}, std::string(unsupported_launcher_text)},
      {"Exec=true tools/snap\n", {}, std::string(unsupported_launcher_text)},
      {"Exec=true\nTerminal=true\n", {}, "Choose a graphical app or select an executable directly"},
      {"NoExec=1\n", {}, "This app has no executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    write_file(file, entry("Case app", c.keys));
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_NE(info, nullptr);
    auto command = desktop_entry_command(info);
    g_object_unref(info);
    if (!c.argv.empty()) {
      ASSERT_TRUE(command.ok()) << command.error().message();
      EXPECT_EQ(command->argv, c.argv);
      EXPECT_FALSE(command->working_dir.has_value());
    } else {
      ASSERT_FALSE(command.ok());
      if (!c.error.empty()) {
        EXPECT_EQ(command.error().message(), c.error);
      } else {
        EXPECT_FALSE(command.error().message().empty());
      }
    }
  }
  write_file(file, entry("Case app", "Exec=true\nPath=/srv/work\n"));
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  auto command = desktop_entry_command(info);
  g_object_unref(info);
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(command->working_dir, "/srv/work");
}

TEST(UnsupportedLauncher, LooksAtEveryElementByItsLastComponentAndSnapPaths) {
  struct Case {
    std::vector<std::string> argv;
    bool refused;
  };
  const Case cases[] = {
      {{"snap"}, true},
      {{"/usr/bin/flatpak", "run", "x"}, true},
      {{"env", "FOO=1", "bwrap"}, true},
      {{"tool", "gtk-launch/"}, true},  // trailing slashes do not count
      {{"tools/snap"}, true},
      {{"systemd-run"}, true},
      {{"/snap"}, true},
      {{"/snap/bin/tool"}, true},
      {{"//snap//bin/./tool"}, true},
      {{"/./var//lib/snapd/x"}, true},
      {{"/snapshot/tool"}, false},
      {{"snap/tool"}, false},
      {{"var/lib/snapd/x"}, false},  // relative
      {{"Snap"}, false},             // case-sensitive
      {{"tools/snap/.."}, false},
      {{"snap/."}, false},
      {{"/"}, false},
      {{"firefox", "--new-window"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unsupported_launcher(c.argv), c.refused) << testing::PrintToString(c.argv);
}

TEST(LaunchSelection, FindsInstalledAppsByIdentifierOnly) {
  std::string bin =
      std::filesystem::path(testutil::application_database()).parent_path().parent_path().parent_path().string() +
      "/bin/";
  auto found = resolve_selection("lower-alpha.desktop");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->argv, std::vector<std::string>{bin + "alpha-bin"});
  // Whether the entry is shown in menus is not asked again.
  auto hidden = resolve_selection("hidden.desktop");
  ASSERT_TRUE(hidden.ok());
  auto gone = resolve_selection("missing.desktop");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "The selected app is no longer installed");
  auto terminal = resolve_selection("terminal.desktop");
  ASSERT_FALSE(terminal.ok());
  EXPECT_EQ(terminal.error().message(), "Choose a graphical app or select an executable directly");
  auto cut = resolve_selection(std::string("lower-alpha.desktop\0x.desktop", 29));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "An app identifier cannot contain a NUL character");
}

}  // namespace
}  // namespace zandro::applications

namespace zandro::applications {
namespace {

TEST(ApplicationCommands, AnswerThePageThroughTheTable) {
  std::string bin =
      std::filesystem::path(testutil::application_database()).parent_path().parent_path().parent_path().string() +
      "/bin/";
  async::Runtime runtime;
  shell::Dispatcher dispatcher;
  add_application_commands(dispatcher);
  std::string listed = testutil::call_command(dispatcher, "list_applications", R"({"ignored":1})");
  EXPECT_TRUE(listed.starts_with(R"({"ok":[{"id":")")) << listed;
  EXPECT_NE(listed.find(R"({"id":"beta.desktop","name":"beta","executable":")" + bin + R"(beta-bin"})"),
            std::string::npos)
      << listed;

  struct Case {
    const char* args;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"selection":5,"arguments":""})", "`selection` of command `launch_application`"},
      {R"({"selection":"x.desktop"})", "`arguments` of command `launch_application`"},
      {R"({"selection":"relative/tool","arguments":""})", "Choose an installed app or an executable file"},
  };
  for (const auto& c : cases) {
    std::string reply = testutil::call_command(dispatcher, "launch_application", c.args);
    EXPECT_TRUE(reply.starts_with(R"({"error":")")) << reply;
    EXPECT_NE(reply.find(c.error_part), std::string::npos) << reply;
  }
}

}  // namespace
}  // namespace zandro::applications
