/*
 * Lets the user pick a program in GTK's native file dialog and returns the chosen path to the page
 * as JSON. The command's coroutine loads the saved language, posts the opening of the dialog to
 * the GTK main thread and then waits on a one-shot channel. The sender travels into the dialog's
 * signal connection, and the response handler sends the answer, destroys the dialog and empties
 * the slot that permits only one dialog at a time. The parent window comes from a lookup that must
 * be installed beforehand for the dialog to have a parent.
 */
#include "commands/application_chooser.h"

#include <gtk/gtk.h>

#include <memory>

#include "base/utf8.h"
#include "commands/applications.h"
#include "commands/errors.h"
#include "commands/settings_file.h"
#include "json/write.h"
#include "shell/main_thread.h"

namespace zandro::applications {

namespace {

// Main thread only.
thread_local GtkFileChooserNative* open_dialog = nullptr;

// Holds an empty function until set_main_window_lookup is called; open_chooser tests for that and
// then shows the dialog without a parent.
std::function<GtkWindow*()>& window_lookup() {
  static std::function<GtkWindow*()> lookup;
  return lookup;
}

// GLib calls this when the signal connection goes away, which makes the connection the one owner
// of the data. The handlers must not delete it themselves.
void free_handler_data(gpointer data, GClosure*) {
  delete static_cast<ChooserHandlerData*>(data);
}

void response_trampoline(GtkNativeDialog* dialog, gint response_id, gpointer data) {
  on_chooser_response(dialog, response_id, static_cast<ChooserHandlerData*>(data));
}

Task<shell::Answer> choose_application(const shell::Call&) {
  auto [sender, receiver] = async::make_oneshot<ChooserAnswer>();
  auto saved = settings::load();
  if (!saved) co_return shell::Answer::error(errors::error_text(saved.error()));
  const i18n::Language* language = i18n::find_language(saved->language);
  if (language == nullptr) co_return shell::Answer::error("The saved language is not offered");

  // The work may be dropped unrun (the loop is gone); the sender goes with it
  // and the wait below ends with "channel closed".
  auto shared_sender = std::make_shared<ChooserSender>(std::move(sender));
  // The texts are copied into the closure because it runs later, on another thread than the one
  // that loaded them.
  shell::run_on_main([texts = language->chooser, shared_sender] { open_chooser(texts, std::move(*shared_sender)); });

  auto receiving = receiver.receive();
  std::optional<ChooserAnswer> answer = co_await std::move(receiving);
  // No answer means the sender was destroyed without sending. An answer with neither error nor
  // path is a cancelled choice and becomes JSON null, not an error.
  if (!answer) co_return shell::Answer::error("channel closed");
  if (answer->error) co_return shell::Answer::error(*answer->error);
  if (!answer->path) co_return shell::Answer::value("null");
  std::string out;
  json::write_string(out, *answer->path);
  co_return shell::Answer::value(std::move(out));
}

}  // namespace

void set_main_window_lookup(std::function<GtkWindow*()> lookup) {
  window_lookup() = std::move(lookup);
}

void open_chooser(const i18n::Chooser& texts, ChooserSender sender) {
  // The refused request is answered through its own sender, so the first dialog and its waiting
  // command are not disturbed.
  if (open_dialog != nullptr) {
    sender.send(ChooserAnswer{std::nullopt, "An application chooser is already open"});
    return;
  }
  GtkWindow* parent = window_lookup() ? window_lookup()() : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(texts.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                             texts.select.c_str(), texts.cancel.c_str());
  // Restricts the choice to local files, because the answer is a file system path and not a URI.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect_data(dialog, "response", G_CALLBACK(response_trampoline), new ChooserHandlerData{std::move(sender)},
                        free_handler_data, GConnectFlags{});
  // The slot takes its own reference before the creation reference is dropped below: the count
  // goes 1, 2, 1. Without it the unref would free the dialog while it is on screen.
  open_dialog = GTK_FILE_CHOOSER_NATIVE(g_object_ref(dialog));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  g_object_unref(dialog);
}

void answer_chooser(ChooserHandlerData& data, int response_id, const char* file_name) {
  if (!data.sender) return;
  ChooserAnswer answer;
  if (response_id == GTK_RESPONSE_ACCEPT && file_name != nullptr) answer.path = replace_invalid_utf8(file_name);
  // The sender is moved out and the slot emptied before sending, so a second response finds no
  // sender and returns at the top.
  ChooserSender sender = std::move(*data.sender);
  data.sender.reset();
  sender.send(std::move(answer));  // a command no longer waiting is no fault
}

void on_chooser_response(GtkNativeDialog* dialog, int response_id, ChooserHandlerData* data) {
  // The name must be read while the dialog still exists. It is a GLib allocation owned here;
  // g_free accepts the null of the other responses.
  char* file_name =
      response_id == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
  answer_chooser(*data, response_id, file_name);
  g_free(file_name);
  gtk_native_dialog_destroy(dialog);
  // The emission holds its own reference, so the dialog outlives this.
  if (open_dialog != nullptr) {
    // Clearing the slot is what allows the next open_chooser call to show a dialog.
    g_object_unref(open_dialog);
    open_dialog = nullptr;
  }
}

void add_chooser_command(shell::Dispatcher& dispatcher) {
  dispatcher.add_task("choose_application", choose_application);
}

void add_application_commands(shell::Dispatcher& dispatcher) {
  add_list_command(dispatcher);
  add_chooser_command(dispatcher);
  add_launch_command(dispatcher);
}

}  // namespace zandro::applications
