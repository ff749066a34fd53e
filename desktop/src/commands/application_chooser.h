#pragma once

// The native file chooser behind choose_application. GTK is touched only on
// the GTK main thread; the command's task waits for the one answer on a
// one-shot channel. One chooser at most is open in the whole application: the
// slot that holds it lives on the main thread, so it needs no lock.

#include <optional>
#include <string>

#include "async/oneshot.h"
#include "commands/language_catalog.h"

typedef struct _GtkNativeDialog GtkNativeDialog;  // NOLINT(bugprone-reserved-identifier)

namespace zandro::applications {

// A path, no path (cancelled, closed, accepted without a file), or an error.
struct ChooserAnswer {
  std::optional<std::string> path;
  std::optional<std::string> error;
};

using ChooserSender = async::OneshotSender<ChooserAnswer>;

// What the dialog's response handler holds; freed with the connection.
struct ChooserHandlerData {
  std::optional<ChooserSender> sender;
};

// Shows the dialog, or answers at once when one is open already. Main thread.
void open_chooser(const i18n::Chooser& texts, ChooserSender sender);

// The dialog's `response` handler.
void on_chooser_response(GtkNativeDialog* dialog, int response_id, ChooserHandlerData* data);

// The answer part of a response, without the dialog: sends at most once.
// `file_name` is the chooser's file name in the file system's bytes, or null.
void answer_chooser(ChooserHandlerData& data, int response_id, const char* file_name);

}  // namespace zandro::applications
