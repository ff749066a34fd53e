/*
 * Feeds dialog responses straight into the chooser's answer function and reads what the waiting
 * command would receive, so no window is needed. The last test goes through the dispatcher instead
 * and expects the settings error to come back before a dialog is opened.
 */
#include "commands/application_chooser.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>

#include "async/runtime.h"
#include "command_call.h"
#include "commands/applications.h"
#include "commands/settings_file.h"
#include "fake_service.h"

namespace zandro::applications {
namespace {

// What the waiting command receives for one response of the dialog.
std::optional<ChooserAnswer> respond(int response_id, const char* file_name, bool respond_twice = false) {
  auto [sender, receiver] = async::make_oneshot<ChooserAnswer>();
  {
    // The handler data owns the sender and is destroyed before the receiver is read, so the answer
    // has to outlive it in the channel.
    ChooserHandlerData data{std::move(sender)};
    answer_chooser(data, response_id, file_name);
    if (respond_twice) answer_chooser(data, GTK_RESPONSE_ACCEPT, "/second");
  }
  async::Runtime runtime;
  return runtime.block_on(receiver.receive());
}

TEST(ChooserResponse, AnswersOnceWithThePathOrNothing) {
  auto accepted = respond(GTK_RESPONSE_ACCEPT, "/opt/tools/run");
  ASSERT_TRUE(accepted && accepted->path);
  EXPECT_EQ(*accepted->path, "/opt/tools/run");

  // A file name is bytes and need not be UTF-8: the lone E9 becomes U+FFFD, which is EF BF BD.
  auto not_utf8 = respond(GTK_RESPONSE_ACCEPT, "/opt/caf\xE9/run");
  ASSERT_TRUE(not_utf8 && not_utf8->path);
  EXPECT_EQ(*not_utf8->path, "/opt/caf\xEF\xBF\xBD/run");

  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT, GTK_RESPONSE_NONE}) {
    auto none = respond(response, nullptr);
    // An answer holding neither path nor error means that nothing was chosen, which differs from
    // getting no answer.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->path || none->error);
  }
  auto without_file = respond(GTK_RESPONSE_ACCEPT, nullptr);
  ASSERT_TRUE(without_file.has_value());
  EXPECT_FALSE(without_file->path);

  // A second response finds the sender gone and changes nothing.
  auto twice = respond(GTK_RESPONSE_CANCEL, nullptr, true);
  ASSERT_TRUE(twice.has_value());
  EXPECT_FALSE(twice->path);
}

TEST(ChooseApplication, ShowsNoDialogWithoutReadableSettings) {
  testutil::TemporaryDirectory dir;
  // Set before the settings path is asked for, so the broken file lands in the temporary
  // directory.
  testutil::ScopedVariable config("XDG_CONFIG_HOME", dir.path());
  auto file = settings::path().value();
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  std::ofstream(file) << "{ not json";
  async::Runtime runtime;
  shell::Dispatcher dispatcher;
  add_application_commands(dispatcher);
  // No GTK main loop runs here: a dialog would never answer.
  std::string reply = testutil::call_command(dispatcher, "choose_application", "{}");
  EXPECT_TRUE(reply.starts_with(R"({"error":"Cannot read settings.json: )")) << reply;
}

}  // namespace
}  // namespace zandro::applications
