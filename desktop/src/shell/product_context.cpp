#include "shell/product_context.h"

#include "base/version.h"

namespace zandro::context {

shell::Context generate(const shell::AssetTable& assets) {
  shell::Context context;
  context.identity = {
      .product_name = "Zandro",
      .version = product_version,
      .identifier = "net.quorin.zandro",
      .package_name = "zandro-desktop",
  };
  context.window = {
      .label = "main",
      .title = "Zandro",
      .width = 900,
      .height = 640,
      .min_width = 740,
      .min_height = 620,
  };
  // Commands and events travel through the web view's script messages, not
  // over any connection, so the page may connect nowhere.
  context.content_security_policy = {
      {"default-src", {"'self'"}}, {"script-src", {"'self'"}},  {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'"}},     {"connect-src", {"'none'"}}, {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},    {"frame-src", {"'none'"}},
  };
  context.assets = assets;
  return context;
}

}  // namespace zandro::context
