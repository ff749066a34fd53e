#include "commands/applications.h"
#include "commands/status_watcher.h"
#include "main/commands.h"
#include "shell/entry.h"

extern const zandro::shell::AssetTable zandro_product_assets;

namespace zandro::desktop {

// The status watcher runs for the life of the window; the executable chooser
// is parented to the main window.
void setup(shell::Application& application) {
  applications::set_main_window_lookup([&application] { return application.window("main"); });
  service::start_status_watcher(application);
}

int main() {
  shell::Builder builder;
  builder.setup = setup;
  builder.invoke_handler = commands::invoke_handler;
  return shell::run(zandro_product_assets, std::move(builder));
}

}  // namespace zandro::desktop

int main() {
  return zandro::desktop::main();
}
