#pragma once

// The application shell: one GTK window holding one web view that shows the
// page from our own URI scheme, served out of the context's asset table, and
// the bridge between that page and the application's commands.
//
// Everything here runs on the GTK main thread, except Handle::emit, which any
// thread may call.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/call.h"
#include "shell/context.h"

// GtkWindow without all of GTK in every includer.
typedef struct _GtkWindow GtkWindow;  // NOLINT(bugprone-reserved-identifier)

namespace zandro::shell {

class Application;
namespace detail {
struct ShellState;
}

// Set in the environment by tests that drive the window through WebDriver;
// without it the program refuses to be automated.
inline constexpr const char* automation_variable = "ZANDRO_DESKTOP_AUTOMATION";

struct Builder {
  // Called once, on the main thread, when the window exists.
  std::function<void(Application&)> setup;
  // Offered every call whose name is not a module command. Returns false,
  // leaving the call untouched, for a name it does not know; the shell then
  // answers with its not-found error. Otherwise it owns the call and answers it.
  std::function<bool(Call&)> invoke_handler;
  // Pages of other origins the window may show besides our own. The product
  // allows none; tests use it to load a foreign page and watch it be ignored.
  std::function<bool(std::string_view uri)> foreign_page_allowed;
};

// What tasks keep to reach the page; it outlives nothing: once the
// application is gone, emitting does nothing.
class Handle {
 public:
  // Sends `event` with its payload (compact JSON) to the page's listeners.
  void emit(std::string event, std::string payload_json) const;

 private:
  friend class Application;
  explicit Handle(std::weak_ptr<detail::ShellState> state) : state_(std::move(state)) {}
  std::weak_ptr<detail::ShellState> state_;
};

class Application {
 public:
  // Opens the display and prepares the web context. The window opens in run().
  static Result<std::unique_ptr<Application>> build(Builder builder, Context context);
  ~Application();

  // Opens the main window, calls the setup step and runs the GTK main loop
  // until the main window is closed; returns the exit status.
  int run();

  Handle handle() const;
  const Context& context() const;
  // The window with this label, or null.
  GtkWindow* window(std::string_view label) const;

 private:
  explicit Application(std::shared_ptr<detail::ShellState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ShellState> state_;
};

}  // namespace zandro::shell
