#include "main/commands.h"
#include "main/entry.h"

extern const zandro::shell::AssetTable zandro_product_assets;

namespace zandro::desktop {

// The status watcher starts here once it exists; until then the page hears
// no events.
void setup(shell::Application&) {}

int main() {
  shell::Builder builder;
  builder.setup = setup;
  builder.invoke_handler = commands::invoke_handler;
  return run(zandro_product_assets, std::move(builder));
}

}  // namespace zandro::desktop

int main() {
  return zandro::desktop::main();
}
