#include "shell/entry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "async/runtime.h"
#include "shell/product_context.h"

namespace zandro::shell {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "zandro-desktop: %s\n", message.c_str());
  std::abort();
}

// Building the context only allocates; should that fail, the program says so
// on one line and exits with status 101.
Context build_context(const AssetTable& assets) {
  try {
    return context::generate(assets);
  } catch (...) {
    std::fprintf(stderr, "zandro-desktop: the application context could not be created\n");
    std::exit(101);
  }
}

}  // namespace

int run(const AssetTable& assets, Builder builder) {
  // A peer that closes its end of a socket or pipe must end that write with
  // an error, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  Context context = build_context(assets);
  async::Runtime runtime;
  auto application = Application::build(std::move(builder), std::move(context));
  if (!application) fatal("Cannot run Zandro desktop: " + application.error().message());
  return (*application)->run();
}

}  // namespace zandro::shell
